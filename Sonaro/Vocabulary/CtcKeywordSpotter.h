#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Vocabulary/CtcModels.h"
#include "Sonaro/Vocabulary/CustomVocabularyContext.h"

namespace sonaro {

// The acoustic evidence of vocabulary boosting: frame-by-frame CTC log-probabilities of 16 kHz
// mono audio from the CTC models, and alignment scores of token sequences against them.
// Immutable; keeps nothing between calls. Calls block on the two model predictions.
struct CtcKeywordSpotter {
    using LogProbs = std::vector<std::vector<float>>;  // [frame][class]

    struct CtcLogProbResult {
        LogProbs logProbs;
        double frameDuration = 0;  // seconds per frame; 0 only without frames
        std::int64_t totalFrames = 0;
        std::int64_t audioSamplesUsed = 0;
    };

    struct KeywordDetection {
        CustomVocabularyTerm term;
        float score = 0;  // average log-probability per real token
        std::int64_t totalFrames = 0;
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
        double startTime = 0;
        double endTime = 0;
        friend bool operator==(const KeywordDetection&, const KeywordDetection&) = default;
    };

    struct SpotKeywordsResult {
        std::vector<KeywordDetection> detections;
        LogProbs logProbs;
        double frameDuration = 0;
        std::int64_t totalFrames = 0;
    };

    struct WindowScore {
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
        float score = 0;
    };

    AppLogger logger{"CtcKeywordSpotter"};
    CtcModels models;
    std::int64_t blankId = 0;
    std::int64_t sampleRate = 16000;
    std::int64_t maxModelSamples = 240000;     // one model pass (15 s)
    std::int64_t chunkOverlapSamples = 32000;  // overlap of consecutive windows (2 s)
    bool debugMode = false;
    float temperature = 1.0f;
    float blankBias = 0.0f;

    CtcKeywordSpotter(CtcModels models, std::int64_t blankId);

    // One model pass over at most maxModelSamples samples. Throws ASRError (processingFailed,
    // also when a model is missing) and the model layer's errors.
    CtcLogProbResult computeLogProbs(std::span<const float> samples) const;
    // Overlapping windows for audio of any length; the frames of each boundary are averaged.
    // Windows whose frames differ in class count are an error.
    CtcLogProbResult computeLogProbsChunked(std::span<const float> samples) const;

    // The log-probabilities of the whole input and, for every usable term, its detections.
    SpotKeywordsResult spotKeywordsWithLogProbs(std::span<const float> samples,
                                                const CustomVocabularyContext& vocabulary,
                                                std::optional<float> minScore = std::nullopt) const;

    // The best alignment score of `tokens` (-1 matches any frame) within frames
    // [startFrame, endFrame); -infinity when the window is too short.
    static WindowScore scoreTermInWindow(const LogProbs& logProbs,
                                         const std::vector<std::int64_t>& tokens,
                                         std::int64_t startFrame, std::int64_t endFrame);

    static std::vector<float> logSoftmax(std::span<const float> values, float temperature);

    // Detections of one token sequence: (score, span start, span end).
    struct Detection {
        float score = 0;
        std::int64_t startFrame = 0;
        std::int64_t endFrame = 0;
        friend bool operator==(const Detection&, const Detection&) = default;
    };
    static std::vector<Detection> findDetections(const LogProbs& logProbs,
                                                 const std::vector<std::int64_t>& tokens,
                                                 bool merge, float threshold);
    static std::vector<Detection> mergeDetections(std::vector<Detection> detections);
};

}  // namespace sonaro
