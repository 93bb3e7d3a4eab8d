/*
 * Gives the audio and layer sizes of the recognisers, and converts a sample count to encoder
 * frames.
 */
#pragma once

#include <cmath>
#include <cstdint>

namespace sonaro {

// The fixed numbers of the Parakeet recognisers.
struct ASRConstants {
    static constexpr int sampleRate = 16000;
    static constexpr double maxModelDuration = 15.0;
    // 15 s at 16000 samples per second, written out rather than computed from the two.
    static constexpr int maxModelSamples = 240000;
    static constexpr int melHopSize = 160;
    static constexpr int encoderSubsampling = 8;
    static constexpr int encoderHiddenSize = 1024;
    static constexpr int decoderHiddenSize = 640;
    static constexpr int samplesPerEncoderFrame = melHopSize * encoderSubsampling;  // 1280, 80 ms

    // ceil(samples / 1280).
    static std::int64_t calculateEncoderFrames(std::int64_t samples) {
        // A partial frame counts as a whole one: 1280 samples give 1, 1281 give 2.
        return static_cast<std::int64_t>(
            std::ceil(static_cast<double>(samples) / static_cast<double>(samplesPerEncoderFrame)));
    }
};

}  // namespace sonaro
