#pragma once

#include <cstdint>

namespace sonaro {

// The configuration of the Sortformer streaming diarizer and its three presets, each of which
// matches one compiled model variant. Model frames are `subsamplingFactor` mel frames long.
struct SortformerConfig {
    std::int64_t numSpeakers = 4;
    std::int64_t preEncoderDims = 512;
    std::int64_t subsamplingFactor = 8;
    std::int64_t chunkLen = 6;
    std::int64_t chunkLeftContext = 1;
    std::int64_t chunkRightContext = 7;
    std::int64_t fifoLen = 40;
    std::int64_t spkcacheLen = 188;
    std::int64_t spkcacheUpdatePeriod = 31;
    std::int64_t spkcacheSilFramesPerSpk = 3;
    bool debugMode = false;
    std::int64_t sampleRate = 16000;
    std::int64_t melWindow = 400;
    std::int64_t melStride = 160;
    std::int64_t melFeatures = 128;
    float silenceThreshold = 0.2f;
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t maxIndex = 99999;

    static SortformerConfig defaultConfig() { return {}; }
    static SortformerConfig nvidiaLowLatency() {
        SortformerConfig c;
        c.fifoLen = 188;
        c.spkcacheUpdatePeriod = 144;
        return c;
    }
    static SortformerConfig nvidiaHighLatency() {
        SortformerConfig c;
        c.chunkLen = 340;
        c.chunkRightContext = 40;
        c.spkcacheUpdatePeriod = 340;
        return c;
    }

    // Mel frames of one full model input chunk.
    std::int64_t chunkMelFrames() const {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;
};

}  // namespace sonaro
