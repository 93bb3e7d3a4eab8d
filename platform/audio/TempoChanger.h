#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "platform/audio/PcmBuffer.h"

namespace velto::platform::audio {

// Changes the tempo of interleaved float audio and keeps its pitch (FFmpeg's atempo, a
// waveform-similarity overlap-add): rate 2 gives half as many frames, 0.5 twice as many. atempo
// blends well only within 0.5...2, so other rates run as a chain of stages within that range.
// State is kept between calls, so a stream changes block by block without seams. Not
// thread-safe; one changer per stream.
class TempoChanger {
public:
    // Throws AudioError(invalidArgument) for a rate that is not a positive finite number, or a
    // format the changer cannot take (rates are whole numbers of hertz).
    TempoChanger(double rate, AudioFormat format);
    ~TempoChanger();
    TempoChanger(TempoChanger&&) noexcept;
    TempoChanger& operator=(TempoChanger&&) noexcept;

    double rate() const { return rate_; }
    const AudioFormat& format() const { return format_; }

    // Hands over `frames` frames (format().channelCount samples each).
    void push(const float* interleaved, std::size_t frames);
    // The input has ended: what the changer still holds comes out of pull().
    void finish();

    enum class Output { appended, needsInput, ended };
    // Appends the next block of changed audio to `out` (appended); or there is none until more
    // is pushed (needsInput), or will be none (ended, after finish()). Throws
    // AudioError(decodeFailed) when the filter fails.
    Output pull(std::vector<float>& out);

    // All of `interleaved` at `rate`: exactly round(frames / rate) frames.
    static std::vector<float> changeAll(std::span<const float> interleaved, double rate,
                                        AudioFormat format);

private:
    struct State;
    double rate_;
    AudioFormat format_;
    std::unique_ptr<State> state_;
};

}  // namespace velto::platform::audio
