#include "Velto/Services/Realtime/RealtimeEchoLikeness.h"

#include <algorithm>
#include <cmath>

namespace velto {

namespace {
// Butterworth, 4th order, 1.6 kHz at 48 kHz, as two biquads: b0 (b1 = 2 b0, b2 = b0), a1, a2.
struct Section {
    double b0, a1, a2;
};
constexpr std::array<Section, 2> kSections = {{
    {0.009165618536209145, -1.6410697372354206, 0.6777322113802571},
    {0.010120934001981564, -1.8121154003511895, 0.8525991363591157},
}};
// Below this mean square at 4 kHz nothing is told apart from the noise of either stream.
constexpr double kQuietMeanSquare = 1e-8;
constexpr float kPreEmphasis = 0.9f;
}  // namespace

template <typename Out> void RealtimeEchoLikeness::Decimator::run(std::span<const float> in, Out&& out) {
    for (float sample : in) {
        double v = sample;
        for (std::size_t s = 0; s < kSections.size(); ++s) {
            const auto& c = kSections[s];
            const double y = c.b0 * v + z1[s];
            z1[s] = 2 * c.b0 * v - c.a1 * y + z2[s];
            z2[s] = c.b0 * v - c.a2 * y;
            v = y;
        }
        if (++phase == kDecimation) {
            phase = 0;
            const float now = static_cast<float>(v);
            out(now - kPreEmphasis * last);
            last = now;
        }
    }
}

void RealtimeEchoLikeness::Ring::push(float v) {
    data[next] = v;
    next = (next + 1) % data.size();
    filled = std::min(filled + 1, data.size());
}

void RealtimeEchoLikeness::Ring::latest(std::size_t n, std::vector<float>& out) const {
    n = std::min(n, filled);
    out.resize(n);
    const std::size_t size = data.size();
    for (std::size_t i = 0; i < n; ++i) out[i] = data[(next + size - n + i) % size];
}

RealtimeEchoLikeness::RealtimeEchoLikeness()
    : played_(kMaxLagSamples + kWindowSamples),
      heard_(kWindowSamples),
      fft_(kFftSize),
      padded_(kFftSize),
      correlation_(kFftSize),
      xBins_(fft_.binCount()),
      yBins_(fft_.binCount()) {}

void RealtimeEchoLikeness::played(std::span<const float> samples) {
    playedDecimator_.run(samples, [this](float v) { played_.push(v); });
}

void RealtimeEchoLikeness::heard(std::span<const float> samples) {
    heardDecimator_.run(samples, [this](float v) { heard_.push(v); });
}

RealtimeEchoLikeness::Result RealtimeEchoLikeness::likeness(std::size_t windowSamples) const {
    windowSamples = std::min(windowSamples, kWindowSamples);
    heard_.latest(windowSamples, y_);
    played_.latest(kMaxLagSamples + windowSamples, x_);
    const std::size_t n = y_.size();
    if (n == 0 || n < windowSamples || x_.size() < n) return {};
    double yy = 0;
    for (float v : y_) yy += double(v) * v;
    if (yy < kQuietMeanSquare * double(n)) return {};
    // Lag 0 is the latest window of what was played; each lag reaches one sample further back.
    // correlation_[k] = sum over i of y[i] x[k + i], k = lags - lag.
    const std::size_t lags = x_.size() - n;
    std::fill(padded_.begin(), padded_.end(), 0.0f);
    std::copy(x_.begin(), x_.end(), padded_.begin());
    fft_.forward(padded_.data(), xBins_.data());
    std::fill(padded_.begin(), padded_.end(), 0.0f);
    std::copy(y_.begin(), y_.end(), padded_.begin());
    fft_.forward(padded_.data(), yBins_.data());
    for (std::size_t k = 0; k < xBins_.size(); ++k) xBins_[k] *= std::conj(yBins_[k]);
    fft_.inverse(xBins_.data(), correlation_.data());
    double xx = 0;
    for (std::size_t i = lags; i < x_.size(); ++i) xx += double(x_[i]) * x_[i];
    double best = 0;
    std::size_t bestLag = 0;
    for (std::size_t lag = 0;; ++lag) {
        const std::size_t k = lags - lag;
        if (xx >= kQuietMeanSquare * double(n))
            if (const double r = std::abs(double(correlation_[k]) / kFftSize) / std::sqrt(xx * yy); r > best) {
                best = r;
                bestLag = lag;
            }
        if (lag == lags) break;
        // Slide one sample back: the window's newest leaves, one older comes in.
        xx += double(x_[k - 1]) * x_[k - 1] - double(x_[k + n - 1]) * x_[k + n - 1];
        xx = std::max(xx, 0.0);
    }
    return {static_cast<float>(std::min(best, 1.0)), static_cast<int>(bestLag * 1000 / kRate)};
}

}  // namespace velto
