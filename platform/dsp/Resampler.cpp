/*
 * Converts a mono signal between sample rates by sliding a precomputed windowed-sinc table over
 * buffered input. The constructor builds the table; process() appends a block to history_,
 * emitWhile() produces each output whose full kernel span is stored, and trimHistory() discards
 * input that no later output reads. Positions come from the absolute output index, so block
 * boundaries neither shift samples nor build up rounding error. flush() supplies zeros past the
 * end for the last outputs, then resets the state for a new signal. Equal rates bypass the table
 * and the history altogether.
 */
#include "platform/dsp/Resampler.h"

#include "platform/dsp/Vector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velto::platform::dsp {

namespace {

constexpr int kZeroCrossings = 32;
constexpr double kRolloff = 0.945;
constexpr double kKaiserBeta = 9.0;
constexpr int kPhases = 256;

// Sums the power series of the modified Bessel function I0, deriving each term from the previous
// one, so no factorial is computed. It stops once a term no longer changes the sum in double
// precision, or after 63 terms.
double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    const double q = x * x / 4.0;
    for (int k = 1; k < 64; ++k) {
        term *= q / (static_cast<double>(k) * k);
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

}  // namespace

Resampler::Resampler(double inputRate, double outputRate) : inRate_(inputRate), outRate_(outputRate) {
    // Written as !(rate > 0) so that NaN, for which every comparison is false, is rejected along
    // with zero and negative rates.
    if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate))
        throw std::invalid_argument("sample rates must be positive");
    if (inputRate == outputRate) {
        passthrough_ = true;
        return;
    }
    // Cutoff in cycles per input sample, below the lower of the two Nyquist frequencies.
    const double fc = 0.5 * std::min(1.0, outputRate / inputRate) * kRolloff;
    // The window spans 32 zero crossings on each side, so it widens as the cutoff falls. For 48000
    // to 16000, fc is 0.1575, halfWidth about 101.6 and halfTaps_ 102, giving 204 taps per row;
    // when upsampling, halfTaps_ is 34.
    const double halfWidth = kZeroCrossings / (2.0 * fc);
    halfTaps_ = static_cast<int>(std::ceil(halfWidth));
    phases_ = kPhases;
    const int taps = 2 * halfTaps_;
    // The extra row, for a fraction of exactly 1, lets interpolate() blend row p with row p + 1
    // even for the last phase.
    table_.assign(static_cast<std::size_t>(phases_ + 1) * taps, 0.0f);
    const double i0Beta = besselI0(kKaiserBeta);
    for (int p = 0; p <= phases_; ++p) {
        const double frac = static_cast<double>(p) / phases_;
        double sum = 0;
        std::vector<double> row(taps);
        for (int j = 0; j < taps; ++j) {
            // Tap j weighs input base + (j - K + 1); its distance to the output position.
            const double t = frac - static_cast<double>(j - halfTaps_ + 1);
            double v = 0;
            if (std::abs(t) < halfWidth) {
                const double x = 2.0 * fc * t;
                const double sinc = x == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
                const double r = t / halfWidth;
                const double window = besselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
                v = 2.0 * fc * sinc * window;
            }
            row[j] = v;
            sum += v;
        }
        // Unit gain at DC for every phase, so a constant signal stays exactly constant.
        for (int j = 0; j < taps; ++j)
            table_[static_cast<std::size_t>(p) * taps + j] = static_cast<float>(sum != 0 ? row[j] / sum : 0);
    }
    // Must follow the computation of halfTaps_, which sets how many leading zeros the history
    // gets.
    reset();
}

void Resampler::reset() {
    inputCount_ = 0;
    nextOutput_ = 0;
    history_.assign(static_cast<std::size_t>(halfTaps_), 0.0f);  // the zeros before the signal
    historyStart_ = -halfTaps_;
}

std::size_t Resampler::outputCount(std::size_t n) const {
    if (passthrough_) return n;
    // Outputs n with n * in / out < N.
    const double exact = static_cast<double>(n) * outRate_ / inRate_;
    // The ceiling is only an estimate. The two loops settle it with positionOf(), the same
    // arithmetic that emitWhile() stops on, so the count matches what is really produced. Ten
    // samples from 48000 to 16000 give 4 outputs, at 0, 3, 6 and 9.
    auto count = static_cast<std::size_t>(std::ceil(exact - 1e-9));
    while (count > 0 && positionOf(static_cast<std::int64_t>(count - 1)) >= static_cast<double>(n)) --count;
    while (positionOf(static_cast<std::int64_t>(count)) < static_cast<double>(n)) ++count;
    return count;
}

double Resampler::positionOf(std::int64_t outputIndex) const {
    return static_cast<double>(outputIndex) * inRate_ / outRate_;
}

float Resampler::interpolate(double position) const {
    const auto base = static_cast<std::int64_t>(std::floor(position));
    const double frac = position - static_cast<double>(base);
    // Picks the two table rows around the fraction: 0.3 scales to 76.8, so row 76 is blended with
    // row 77 at weight 0.8.
    const double scaled = frac * phases_;
    auto p = static_cast<int>(scaled);
    if (p >= phases_) p = phases_ - 1;
    const float a = static_cast<float>(scaled - p);
    const int taps = 2 * halfTaps_;
    // Tap 0 reads input base - K + 1 and the last tap base + K. The caller must have made sure
    // that this whole range lies in history_.
    const float* x = history_.data() + (base - halfTaps_ + 1 - historyStart_);
    const float* row0 = table_.data() + static_cast<std::size_t>(p) * taps;
    const float s0 = dot(row0, x, static_cast<std::size_t>(taps));
    // Positions that fall exactly on a row need one dot product, as with 48000 to 16000, where
    // every position is a whole number.
    if (a == 0.0f) return s0;
    const float s1 = dot(row0 + taps, x, static_cast<std::size_t>(taps));
    return s0 + a * (s1 - s0);
}

void Resampler::emitWhile(bool flushing, std::vector<float>& out) {
    for (;;) {
        const double pos = positionOf(nextOutput_);
        if (pos >= static_cast<double>(inputCount_)) return;
        const auto base = static_cast<std::int64_t>(std::floor(pos));
        const std::int64_t lastNeeded = base + halfTaps_;
        const std::int64_t available = historyStart_ + static_cast<std::int64_t>(history_.size());
        // available is one past the last stored input index. While streaming, the output waits for
        // more input; when flushing, zeros stand in for the samples after the end. Those zeros are
        // not counted in inputCount_, so the loop still ends at the real signal length.
        if (lastNeeded >= available) {
            if (!flushing) return;
            history_.resize(static_cast<std::size_t>(lastNeeded + 1 - historyStart_), 0.0f);
        }
        out.push_back(interpolate(pos));
        ++nextOutput_;
    }
}

void Resampler::trimHistory() {
    const auto base = static_cast<std::int64_t>(std::floor(positionOf(nextOutput_)));
    // The oldest input the next output will read. It stays inside the buffer because halfTaps_
    // exceeds the input step between two outputs.
    const std::int64_t keepFrom = base - halfTaps_ + 1;
    const std::int64_t drop = keepFrom - historyStart_;
    // Move only once a good share of the buffer is dead, so trimming stays amortised.
    if (drop > 0 && static_cast<std::size_t>(drop) * 2 > history_.size()) {
        history_.erase(history_.begin(), history_.begin() + drop);
        historyStart_ = keepFrom;
    }
}

void Resampler::process(const float* in, std::size_t n, std::vector<float>& out) {
    if (n == 0) return;
    if (passthrough_) {
        out.insert(out.end(), in, in + n);
        return;
    }
    // Only the samples the history may need are stored; the last input sample of this block
    // stays reachable for the next block.
    history_.insert(history_.end(), in, in + n);
    inputCount_ += static_cast<std::int64_t>(n);
    out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(n) * outRate_ / inRate_) + 2);
    emitWhile(false, out);
    trimHistory();
}

void Resampler::flush(std::vector<float>& out) {
    if (passthrough_) return;
    emitWhile(true, out);
    // Needed because the history now holds padding zeros that would otherwise sit in front of the
    // next signal.
    reset();
}

std::vector<float> Resampler::resample(const float* in, std::size_t n, double inputRate, double outputRate) {
    Resampler r(inputRate, outputRate);
    std::vector<float> out;
    out.reserve(r.outputCount(n));
    r.process(in, n, out);
    r.flush(out);
    return out;
}

}  // namespace velto::platform::dsp
