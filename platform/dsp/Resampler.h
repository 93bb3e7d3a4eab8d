#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::platform::dsp {

// Band-limited sample-rate conversion of one channel with a Kaiser-windowed sinc kernel
// (stop band about 90 dB down, pass band flat to 94.5 % of the lower Nyquist frequency).
// Output sample n sits at input time n * inputRate / outputRate, so a whole signal of N
// samples gives ceil(N * outputRate / inputRate) samples with no delay. Streaming use: call
// process() for each block and flush() once at the end; the concatenated output equals the
// one-shot result. Equal rates pass samples through unchanged.
class Resampler {
public:
    Resampler(double inputRate, double outputRate);

    double inputRate() const { return inRate_; }
    double outputRate() const { return outRate_; }

    // Appends to `out` every output sample that the input so far determines.
    void process(const float* in, std::size_t n, std::vector<float>& out);
    // Appends the remaining samples, treating the signal as ended.
    void flush(std::vector<float>& out);
    // Forgets all input; the next process() starts a new signal.
    void reset();

    // Outputs a whole signal of `n` samples gives.
    std::size_t outputCount(std::size_t n) const;

    static std::vector<float> resample(const float* in, std::size_t n, double inputRate, double outputRate);

private:
    double positionOf(std::int64_t outputIndex) const;
    float interpolate(double position) const;
    void emitWhile(bool flushing, std::vector<float>& out);
    void trimHistory();

    double inRate_, outRate_;
    bool passthrough_ = false;
    int halfTaps_ = 0;        // K: taps on each side of the output position
    int phases_ = 0;          // table rows between two input samples
    std::vector<float> table_;  // (phases_ + 1) rows of 2K taps
    std::vector<float> history_;
    std::int64_t historyStart_ = 0;  // input index of history_[0] (negative: leading zeros)
    std::int64_t inputCount_ = 0;
    std::int64_t nextOutput_ = 0;
};

}  // namespace velto::platform::dsp
