/*
 * Each call to process turns one buffer into bar heights, using per-bar state kept between calls:
 * the smoothed level, the peak and the hold time left. It first calls advance, which moves the
 * ripple phase and yields the seconds for the hold countdown. Smoothing and peak decay step once
 * per call instead, so the call rate sets their speed.
 */
#include "Velto/Services/Realtime/RealtimeWaveformDisplayProcessor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velto {

RealtimeWaveformDisplayProcessor::RealtimeWaveformDisplayProcessor(int binCount, rt::Instant now)
    : binCount_(std::max(binCount, 1)), lastProcessTime_(now) {
    reset(now);
}

void RealtimeWaveformDisplayProcessor::reset(rt::Instant now) {
    auto n = static_cast<std::size_t>(binCount_);
    previousLevels_.assign(n, 0.0f);
    peakLevels_.assign(n, 0.0f);
    peakHoldCounters_.assign(n, 0.0f);
    breathingPhase_ = 0;
    lastProcessTime_ = now;
}

double RealtimeWaveformDisplayProcessor::advance(rt::Instant now) {
    auto dt = static_cast<float>(rt::toSeconds(now - lastProcessTime_));
    lastProcessTime_ = now;
    constexpr double twoPi = 2 * std::numbers::pi;
    breathingPhase_ += static_cast<double>(dt) * breathingSpeed * twoPi;
    if (breathingPhase_ > twoPi) breathingPhase_ -= twoPi;  // once, even after a long pause
    return dt;
}

std::vector<double> RealtimeWaveformDisplayProcessor::process(std::span<const float> samples,
                                                              rt::Instant now) {
    auto dt = static_cast<float>(advance(now));
    auto n = static_cast<std::size_t>(binCount_);
    std::vector<double> out(n);
    auto breathing = [this](std::size_t i) {
        return static_cast<float>(std::sin(static_cast<double>(i) * 0.2 + breathingPhase_)) *
               breathingAmplitude;
    };
    auto limit = [](float v) { return static_cast<double>(std::clamp(v, minimumLevel, 1.0f)); };
    if (samples.empty()) {
        for (std::size_t i = 0; i < n; ++i) {
            float v = previousLevels_[i] * (1 - releaseFactor);
            previousLevels_[i] = v;
            out[i] = limit(v + breathing(i));
        }
        return out;
    }
    // Rounds down: 100 samples over 32 bins give 3 each, and the last 4 count only in overall.
    // With fewer samples than bins, the later bins get target 0.
    std::size_t samplesPerBin = std::max<std::size_t>(1, samples.size() / n);
    float overall = rootMeanSquare(samples);
    for (std::size_t j = 0; j < n; ++j) {
        std::size_t begin = j * samplesPerBin;
        std::size_t end = std::min((j + 1) * samplesPerBin, samples.size());
        float target = 0;
        if (begin < end) {
            float x = rootMeanSquare(samples.subspan(begin, end - begin)) / referenceRMS;
            // Soft limit that stays below 1: an RMS of 0.12 gives x = 1 and a target of 1 / 2.2,
            // about 0.45.
            target = x / (x + limiterKnee);
        }
        float prev = previousLevels_[j];
        float v = prev < target ? prev * (1 - attackFactor) + target * attackFactor
                                : prev * (1 - releaseFactor) + target * releaseFactor;
        previousLevels_[j] = v;
        if (v > peakLevels_[j]) {
            peakLevels_[j] = v;
            peakHoldCounters_[j] = peakHoldTime;
        } else if (peakHoldCounters_[j] > 0) {
            peakHoldCounters_[j] -= dt;
        } else {
            peakLevels_[j] *= peakDecayRate;
        }
        // The peak feeds back into the smoothed level, so a falling bar stands still during the
        // hold. After it, a bar at 0.5 in silence goes to 0.46 (peak decay), not 0.425 (release).
        if (peakLevels_[j] > previousLevels_[j]) previousLevels_[j] = peakLevels_[j];
    }
    for (std::size_t i = 0; i < n; ++i) {
        float c = previousLevels_[i];
        // The ripple goes into the local copy only; stored in previousLevels_, it would build up
        // from call to call.
        if (overall <= 0.005f || c < 0.16f) c += breathing(i);
        out[i] = limit(c);
    }
    return out;
}

}  // namespace velto
