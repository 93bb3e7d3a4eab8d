#pragma once

#include <span>
#include <vector>

#include "Velto/Audio/AudioWaveformProcessor.h"
#include "runtime/Clock.h"

namespace velto {

// Turns each captured microphone buffer into the realtime panel's level bars: a fixed number
// of bins, smoothed with separate attack and release, a short peak hold, a floor of 0.08 and
// a slow sine ripple (the breathing) while the input is quiet or a bar is low. Time comes in
// with each call (the engine's clock). Not thread-safe: the engine calls it under its lock.
class RealtimeWaveformDisplayProcessor {
public:
    static constexpr float attackFactor = 0.4f;
    static constexpr float releaseFactor = 0.15f;
    static constexpr float referenceRMS = 0.12f;
    static constexpr float limiterKnee = 1.2f;
    static constexpr float minimumLevel = 0.08f;
    static constexpr float peakHoldTime = 0.15f;
    static constexpr float peakDecayRate = 0.92f;
    static constexpr float breathingAmplitude = 0.03f;
    static constexpr double breathingSpeed = 1.5;

    // binCount must be positive.
    RealtimeWaveformDisplayProcessor(int binCount, rt::Instant now);

    // binCount levels in 0.08...1. An empty buffer decays every bar by 15 %.
    std::vector<double> process(std::span<const float> samples, rt::Instant now);
    void reset(rt::Instant now);
    int binCount() const { return binCount_; }

private:
    double advance(rt::Instant now);  // dt in seconds; moves the breathing phase

    int binCount_;
    std::vector<float> previousLevels_;
    std::vector<float> peakLevels_;
    std::vector<float> peakHoldCounters_;
    double breathingPhase_ = 0;
    rt::Instant lastProcessTime_;
};

}  // namespace velto
