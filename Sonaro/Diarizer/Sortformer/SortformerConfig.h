#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

    // A configuration over the fixed model geometry. The core is at least one frame, the speaker
    // cache keeps at least one frame per speaker besides its silence frames, and the update period
    // lies between the core and what the FIFO can hold plus one core.
    static SortformerConfig make(std::int64_t chunkLen, std::int64_t chunkLeftContext,
                                 std::int64_t chunkRightContext, std::int64_t fifoLen,
                                 std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                                 std::int64_t spkcacheSilFramesPerSpk, bool debugMode,
                                 float silenceThreshold, float predScoreThreshold,
                                 float scoresBoostLatest, float strongBoostRate,
                                 float weakBoostRate, float minPosScoresRate) {
        SortformerConfig c;
        c.chunkLen = chunkLen < 1 ? 1 : chunkLen;
        c.chunkLeftContext = chunkLeftContext;
        c.chunkRightContext = chunkRightContext;
        c.fifoLen = fifoLen;
        c.spkcacheSilFramesPerSpk = spkcacheSilFramesPerSpk;
        const std::int64_t leastCache = (spkcacheSilFramesPerSpk + 1) * 4;
        c.spkcacheLen = spkcacheLen > leastCache ? spkcacheLen : leastCache;
        const std::int64_t period =
            spkcacheUpdatePeriod < fifoLen + c.chunkLen ? spkcacheUpdatePeriod : fifoLen + c.chunkLen;
        c.spkcacheUpdatePeriod = period > c.chunkLen ? period : c.chunkLen;
        c.debugMode = debugMode;
        c.silenceThreshold = silenceThreshold;
        c.predScoreThreshold = predScoreThreshold;
        c.scoresBoostLatest = scoresBoostLatest;
        c.strongBoostRate = strongBoostRate;
        c.weakBoostRate = weakBoostRate;
        c.minPosScoresRate = minPosScoresRate;
        return c;
    }

    // Mel frames of one full model input chunk.
    std::int64_t chunkMelFrames() const {
        return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor;
    }
    // Mel frames of a chunk's core.
    std::int64_t coreMelFrames() const { return chunkLen * subsamplingFactor; }
    // Seconds per model frame (0.08 for every preset).
    float frameDurationSeconds() const {
        return static_cast<float>(melStride) * static_cast<float>(subsamplingFactor) /
               static_cast<float>(sampleRate);
    }
    // Same model input shapes: chunk span, FIFO and speaker-cache lengths.
    bool isCompatible(const SortformerConfig& other) const {
        return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen &&
               spkcacheLen == other.spkcacheLen;
    }

    // What is wrong with the first field outside its limits, said in a sentence; none when valid.
    // The limits are those make() clamps to, and the model's fixed geometry being positive.
    std::optional<std::string> validate() const;

    friend bool operator==(const SortformerConfig&, const SortformerConfig&) = default;
};

}  // namespace sonaro
