#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "platform/dsp/FFT.h"

namespace velto {

// How much of what the microphone heard of late is the assistant's own voice: the largest
// normalized correlation between the microphone's last 200 ms (or less) and what the device
// played at any lag up to 600 ms before (as far as the echo's delay is looked for). The echo follows what was
// played at some lag, whatever the path did to its delay; a voice in the room follows none of
// it. Both streams are low-passed and taken at 4 kHz, where speech has most of its energy and a
// lag search over every lag at once stays cheap, and pre-emphasized: flatter, the samples of a
// voice follow each other less, and two voices' chance likeness stays low. Fed in the order the
// blocks reached the engine's processing thread, as the echo's delay is. Not thread-safe.
class RealtimeEchoLikeness {
public:
    static constexpr int kInputRate = 48000;
    static constexpr int kDecimation = 12;  // to 4 kHz
    static constexpr int kRate = kInputRate / kDecimation;
    static constexpr std::size_t kWindowSamples = kRate * 200 / 1000;   // 200 ms
    static constexpr std::size_t kShortWindowSamples = kRate * 60 / 1000;  // 60 ms
    static constexpr std::size_t kMaxLagSamples = kRate * 600 / 1000;   // 600 ms

    RealtimeEchoLikeness();
    void played(std::span<const float> samples);
    void heard(std::span<const float> samples);
    struct Result {
        // From 0 (nothing of it follows what was played) to 1; 0 while too little was heard or
        // played to tell.
        float likeness = 0;
        int lagMs = 0;  // at which it follows best
    };
    // Over the microphone's last windowSamples (at most kWindowSamples): a short window follows
    // a voice that just began, a long one tells an echo come back more surely.
    Result likeness(std::size_t windowSamples = kWindowSamples) const;

private:
    // A 4th-order low-pass at 1.6 kHz (two biquads) and every kDecimation-th sample after it.
    struct Decimator {
        std::array<double, 2> z1{}, z2{};  // the state of each biquad
        int phase = 0;
        float last = 0;  // the last sample out, before its pre-emphasis
        template <typename Out> void run(std::span<const float> in, Out&& out);
    };
    // A ring of the latest samples, oldest overwritten.
    struct Ring {
        std::vector<float> data;
        std::size_t next = 0, filled = 0;
        explicit Ring(std::size_t size) : data(size) {}
        void push(float v);
        // The last n samples, oldest first, into out.
        void latest(std::size_t n, std::vector<float>& out) const;
    };
    Decimator playedDecimator_, heardDecimator_;
    Ring played_, heard_;
    // The correlation at every lag at once: an FFT long enough that none wraps around.
    static constexpr std::size_t kFftSize = 4096;
    static_assert(kFftSize >= kMaxLagSamples + kWindowSamples);
    mutable platform::dsp::RealFFT fft_;
    mutable std::vector<float> x_, y_, padded_, correlation_;
    mutable std::vector<std::complex<float>> xBins_, yBins_;
};

}  // namespace velto
