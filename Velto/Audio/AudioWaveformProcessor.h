#pragma once

#include <memory>
#include <span>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "runtime/Clock.h"

namespace velto {

// Turns one captured buffer into `binCount` display levels (0.08 to 1.0) for the bar meter: the
// RMS of each slice of channel 0 through a soft limiter, smoothed with separate rise and fall
// rates, held at its peak for a moment, floored, and given a slow ripple while the input is
// quiet. Runs on the capture thread, one buffer at a time; not thread-safe.
class AudioWaveformProcessor {
public:
    explicit AudioWaveformProcessor(
        int binCount, std::shared_ptr<rt::Clock> clock = rt::ContinuousClock::shared());

    const int binCount;
    const float attackFactor = 0.4f;
    const float releaseFactor = 0.15f;
    const float referenceRMS = 0.12f;
    const float limiterKnee = 1.2f;
    const float minimumLevel = 0.08f;
    const float peakHoldTime = 0.15f;
    const float peakDecayRate = 0.92f;
    const float breathingAmplitude = 0.03f;
    const double breathingSpeed = 1.5;

    std::vector<double> process(const platform::audio::PcmBuffer& buffer);
    // The decay used when a buffer carries no samples.
    std::vector<double> idleLevels();
    void reset();

    const std::vector<float>& previousLevels() const { return previousLevels_; }
    const std::vector<float>& peakLevels() const { return peakLevels_; }
    const std::vector<float>& peakHoldCounters() const { return peakHoldCounters_; }
    double breathingPhase() const { return breathingPhase_; }
    rt::Instant lastProcessTime() const { return lastProcessTime_; }

private:
    float timeStep();
    double clampLevel(double value) const;

    std::shared_ptr<rt::Clock> clock_;
    std::vector<float> previousLevels_;
    std::vector<float> peakLevels_;
    std::vector<float> peakHoldCounters_;
    double breathingPhase_ = 0;
    rt::Instant lastProcessTime_;
};

// Raises quiet speech towards a target RMS with a gain between 1 and 6: fast attack, slow
// release, left alone at or below the noise floor. Runs on the capture thread; its owner resets
// `currentGain` and `smoothedRMS` at each recording start.
class AutoGainController {
public:
    const float targetRMS = 0.1f;
    const float minGain = 1.0f;
    const float maxGain = 6.0f;
    const float attackTime = 0.1f;
    const float releaseTime = 0.5f;
    const float noiseFloor = 0.005f;

    float currentGain = 1.0f;
    float smoothedRMS = 0.0f;

    // Takes the buffer's RMS and its sample rate; returns the gain to apply (1.0 to 6.0).
    float process(float rms, double sampleRate);
    void reset() {
        currentGain = 1.0f;
        smoothedRMS = 0.0f;
    }
};

// The root mean square of the samples (0 for none).
float rootMeanSquare(std::span<const float> samples);

}  // namespace velto
