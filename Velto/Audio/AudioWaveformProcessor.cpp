/*
 * Turns audio buffers into bar heights for a waveform, and separately works out a gain that steers
 * speech towards a target loudness. Each bar's loudness is compressed to below 1, smoothed over
 * time, held at its peak and given a slow sway when quiet. Levels, peaks, phase and time carry
 * over between calls, so buffers must arrive in order. The gain controller keeps its own smoothed
 * loudness and only returns the gain; it does not apply it.
 */
#include "Velto/Audio/AudioWaveformProcessor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velto {

float rootMeanSquare(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    double sum = 0;
    for (float s : samples) sum += static_cast<double>(s) * s;
    return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// The clock must not be null, as it is read here at once. A negative bin count becomes 0, and the
// results are then empty.
AudioWaveformProcessor::AudioWaveformProcessor(int bins, std::shared_ptr<rt::Clock> clock)
    : binCount(std::max(bins, 0)),
      clock_(std::move(clock)),
      previousLevels_(static_cast<std::size_t>(binCount), 0.0f),
      peakLevels_(static_cast<std::size_t>(binCount), 0.0f),
      peakHoldCounters_(static_cast<std::size_t>(binCount), 0.0f),
      lastProcessTime_(clock_->now()) {}

void AudioWaveformProcessor::reset() {
    previousLevels_.assign(static_cast<std::size_t>(binCount), 0.0f);
    peakLevels_.assign(static_cast<std::size_t>(binCount), 0.0f);
    peakHoldCounters_.assign(static_cast<std::size_t>(binCount), 0.0f);
    breathingPhase_ = 0;
    lastProcessTime_ = clock_->now();
}

float AudioWaveformProcessor::timeStep() {
    auto now = clock_->now();
    auto dt = static_cast<float>(rt::toSeconds(now - lastProcessTime_));
    lastProcessTime_ = now;
    constexpr double twoPi = 2 * std::numbers::pi;
    breathingPhase_ += static_cast<double>(dt) * breathingSpeed * twoPi;
    // One turn is enough even after a long pause: a larger phase gives the same sine.
    if (breathingPhase_ > twoPi) breathingPhase_ -= twoPi;
    return dt;
}

double AudioWaveformProcessor::clampLevel(double value) const {
    if (value <= minimumLevel) return minimumLevel;
    if (value > 1.0) return 1.0;
    return value;
}

std::vector<double> AudioWaveformProcessor::process(const platform::audio::PcmBuffer& buffer) {
    float dt = timeStep();
    const std::size_t n = buffer.frameLength();
    // idleLevels() steps the time again, but that step covers only the moment since the one above,
    // so the sway does not advance twice.
    if (buffer.channelCount() == 0 || n == 0) return idleLevels();

    const float* samples = buffer.channel(0);
    const auto bins = static_cast<std::size_t>(binCount);
    // Whole division: 1000 frames in 64 bins give 15 each, and the last 40 frames count only
    // towards overallRMS. With fewer frames than bins, each bin gets one frame and those past the
    // end stay at 0.
    std::size_t spb = bins > 0 ? n / bins : n;
    if (spb < 1) spb = 1;

    std::vector<float> raw(bins, 0.0f);
    for (std::size_t i = 0; i < bins; ++i) {
        std::size_t start = i * spb;
        std::size_t end = std::min(start + spb, n);
        if (start >= end) continue;
        float x = rootMeanSquare({samples + start, end - start}) / referenceRMS;
        // Soft limiting: silence gives 0, x equal to limiterKnee gives 0.5, and louder input nears
        // 1.
        raw[i] = x / (x + limiterKnee);
    }
    float overallRMS = rootMeanSquare({samples, n});

    for (std::size_t i = 0; i < bins; ++i) {
        float previous = previousLevels_[i];
        float level = raw[i] > previous ? previous * (1 - attackFactor) + raw[i] * attackFactor
                                        : previous * (1 - releaseFactor) + raw[i] * releaseFactor;
        previousLevels_[i] = level;
        if (level > peakLevels_[i]) {
            peakLevels_[i] = level;
            peakHoldCounters_[i] = peakHoldTime;
        } else if (peakHoldCounters_[i] > 0) {
            peakHoldCounters_[i] -= dt;
        } else {
            peakLevels_[i] *= peakDecayRate;
        }
        // The held peak is written back as the smoothed level, so the bar stays up during the hold
        // and the next call starts from it.
        if (peakLevels_[i] > previousLevels_[i]) previousLevels_[i] = peakLevels_[i];
    }

    std::vector<double> out(bins);
    for (std::size_t j = 0; j < bins; ++j) {
        double value = previousLevels_[j];
        // Neighbouring bars are 0.2 radians apart, which makes the sway travel along the row. The
        // negated test also treats a NaN loudness as quiet.
        if (!(overallRMS > 0.005f) || value < 0.16)
            value += std::sin(static_cast<double>(j) * 0.2 + breathingPhase_) * breathingAmplitude;
        out[j] = clampLevel(value);
    }
    return out;
}

std::vector<double> AudioWaveformProcessor::idleLevels() {
    timeStep();
    std::vector<double> out(previousLevels_.size());
    for (std::size_t i = 0; i < previousLevels_.size(); ++i) {
        previousLevels_[i] *= (1 - releaseFactor);
        double value =
            previousLevels_[i] +
            std::sin(static_cast<double>(i) * 0.2 + breathingPhase_) * breathingAmplitude;
        out[i] = clampLevel(value);
    }
    return out;
}

float AutoGainController::process(float rms, double sampleRate) {
    // At or below the noise floor nothing changes, so pauses do not push the gain up. A NaN
    // loudness also ends here.
    if (!(rms > noiseFloor)) return currentGain;
    // One tap buffer of the recorder, whatever the real buffer length.
    auto period = static_cast<float>(1024.0 / sampleRate);
    // Turns a time constant into the share of the way to go per buffer. At 48,000 Hz the period is
    // about 0.0213 s; a time constant of that length would give 1 - 1/e, about 0.63.
    float attack = 1 - std::exp(-period / attackTime);
    float release = 1 - std::exp(-period / releaseTime);
    smoothedRMS = smoothedRMS * (1 - attack) + rms * attack;
    float desired;
    // Keeps the division below away from values near zero.
    if (smoothedRMS <= 0.001f) {
        desired = maxGain;
    } else {
        desired = targetRMS / smoothedRMS;
        if (desired <= minGain)
            desired = minGain;
        else if (desired > maxGain)
            desired = maxGain;
    }
    // The gain follows at the attack rate while the input is above its average and at the release
    // rate otherwise.
    float c = rms > smoothedRMS ? attack : release;
    currentGain = currentGain * (1 - c) + desired * c;
    return currentGain;
}

}  // namespace velto
