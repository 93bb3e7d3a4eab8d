#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Diarizer/Sortformer/SortformerConfig.h"
#include "runtime/KindError.h"

// Values of the Sortformer streaming diarizer. Arrays are flat and frame by frame: per-speaker
// predictions hold numSpeakers values per model frame, embeddings preEncoderDims values, mel
// features melFeatures values per mel frame.
namespace sonaro {

struct SortformerErrorCases;
using SortformerError = velto::rt::KindError<SortformerErrorCases>;
struct SortformerErrorCases {
    enum class Kind {
        modelLoadFailed,
        preprocessorFailed,
        inferenceFailed,
        invalidState,
        configurationError,
        insufficientChunkLength,
        insufficientPredsLength,
        notInitialized,
        invalidAudioData,
    };
    static SortformerError modelLoadFailed(std::string m) {
        return SortformerError(Kind::modelLoadFailed, std::move(m));
    }
    static SortformerError inferenceFailed(std::string m) {
        return SortformerError(Kind::inferenceFailed, std::move(m));
    }
    static SortformerError insufficientChunkLength(std::string m) {
        return SortformerError(Kind::insufficientChunkLength, std::move(m));
    }
    static SortformerError insufficientPredsLength(std::string m) {
        return SortformerError(Kind::insufficientPredsLength, std::move(m));
    }

    std::string describe(Kind kind) const;

    std::string message;
};

// Post-processing of the timeline, in model frames of 0.08 s.
struct SortformerPostProcessingConfig {
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    std::int64_t minFramesOn = 0;   // a segment of this many frames or fewer is dropped
    std::int64_t minFramesOff = 0;  // a pause of at most this many frames is joined
    std::optional<std::int64_t> maxStoredFrames;

    std::int64_t numSpeakers() const { return 4; }
    float frameDurationSeconds() const { return 0.08f; }

    static SortformerPostProcessingConfig defaultConfig() { return {}; }
    static SortformerPostProcessingConfig fromFrames(float onsetThreshold, float offsetThreshold,
                                                     std::int64_t onsetPadFrames,
                                                     std::int64_t offsetPadFrames,
                                                     std::int64_t minFramesOn,
                                                     std::int64_t minFramesOff,
                                                     std::optional<std::int64_t> maxStoredFrames);
    // Durations become (seconds / 0.08) frames, halves rounded away from zero.
    static SortformerPostProcessingConfig fromSeconds(float onsetThreshold, float offsetThreshold,
                                                      float onsetPadSeconds, float offsetPadSeconds,
                                                      float minDurationOn, float minDurationOff,
                                                      std::optional<std::int64_t> maxStoredFrames);

    float onsetPadSeconds() const { return static_cast<float>(onsetPadFrames) * frameDurationSeconds(); }
    float offsetPadSeconds() const { return static_cast<float>(offsetPadFrames) * frameDurationSeconds(); }
    float minDurationOn() const { return static_cast<float>(minFramesOn) * frameDurationSeconds(); }
    float minDurationOff() const { return static_cast<float>(minFramesOff) * frameDurationSeconds(); }
    void setOnsetPadSeconds(float s) { onsetPadFrames = framesFor(s); }
    void setOffsetPadSeconds(float s) { offsetPadFrames = framesFor(s); }
    void setMinDurationOn(float s) { minFramesOn = framesFor(s); }
    void setMinDurationOff(float s) { minFramesOff = framesFor(s); }

    static std::int64_t framesFor(float seconds);

    friend bool operator==(const SortformerPostProcessingConfig&,
                           const SortformerPostProcessingConfig&) = default;
};

// The memory of one stream: the speaker cache and the FIFO of recent frames.
struct SortformerStreamingState {
    SortformerStreamingState() = default;
    explicit SortformerStreamingState(const SortformerConfig& config);

    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;

    // Everything empty, the silence mean included.
    void cleanup();

    friend bool operator==(const SortformerStreamingState&, const SortformerStreamingState&) = default;
};

struct StreamingUpdateResult {
    std::vector<float> confirmed;  // the chunk's core frames
    std::vector<float> tentative;  // its right-context frames
    std::int64_t numSpeakers = 4;
    std::int64_t confirmedFrameCount() const {
        return static_cast<std::int64_t>(confirmed.size()) / numSpeakers;
    }
    std::int64_t tentativeFrameCount() const {
        return static_cast<std::int64_t>(tentative.size()) / numSpeakers;
    }
};

// What the diarizer hands out for one processed block of audio.
struct SortformerChunkResult {
    SortformerChunkResult() = default;
    SortformerChunkResult(std::int64_t startFrame, std::vector<float> speakerPredictions,
                          std::int64_t frameCount, std::vector<float> tentativePredictions,
                          std::int64_t tentativeFrameCount)
        : speakerPredictions(std::move(speakerPredictions)),
          frameCount(frameCount),
          startFrame(startFrame),
          tentativePredictions(std::move(tentativePredictions)),
          tentativeFrameCount(tentativeFrameCount) {}

    std::vector<float> speakerPredictions;
    std::int64_t frameCount = 0;
    std::int64_t startFrame = 0;
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount = 0;

    std::int64_t endFrame() const { return startFrame + frameCount; }
    // Frame counted from the block's first frame.
    std::optional<float> speakerProbability(std::int64_t speaker, std::int64_t frame,
                                            std::int64_t numSpeakers = 4) const;
    std::optional<float> tentativeSpeakerProbability(std::int64_t speaker, std::int64_t frame,
                                                     std::int64_t numSpeakers = 4) const;
};

// The log-mel features of a whole recording, handed out chunk by chunk (counts in mel frames).
class SortformerFeatureLoader {
public:
    struct Chunk {
        std::vector<float> features;
        std::int64_t length = 0;
        std::int64_t leftOffset = 0;
        std::int64_t rightOffset = 0;
    };

    SortformerFeatureLoader(const SortformerConfig& config, const std::vector<float>& samples);

    // The next chunk, or nothing once every mel frame was in a core. Chunks come with their
    // full right context while the recording has it; the last ones are padded with zeros.
    std::optional<Chunk> next();

    std::int64_t numChunks = 0;  // chunks with their full right context
    std::int64_t lc = 0;
    std::int64_t rc = 0;
    std::int64_t chunkLen = 0;
    std::int64_t melFeatures = 0;
    std::vector<float> featSeq;
    std::int64_t featLength = 0;
    std::int64_t featSeqLength = 0;
    std::int64_t startFeat = 0;
    std::int64_t endFeat = 0;
};

}  // namespace sonaro
