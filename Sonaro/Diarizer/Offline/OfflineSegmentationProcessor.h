#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Sonaro/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonaro/Diarizer/Offline/OfflineTypes.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Audio/StreamingAudioSampleSource.h"
#include "Sonaro/Shared/ML/ANEMemoryOptimizer.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Linear resampling of a per-frame weight list to another frame count.
struct ResamplingPlan {
    std::vector<int> lowerIndices;
    std::vector<int> upperIndices;
    std::vector<float> lowerWeights;
    std::vector<float> upperWeights;
    int maxIndex = 0;
    int count = 0;
};

// First stage of offline diarization: slides a window over the recording, runs the powerset
// segmentation model on batches of windows and decodes each window into normalised class
// log-probabilities and the activity of three local speakers.
class OfflineSegmentationProcessor {
public:
    static constexpr int localSpeakers = 3;
    static constexpr int maxBatchSize = 32;
    static constexpr std::array<float, 9> winningProbabilityThresholds{
        0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

    // Receives each decoded window in order; true means it takes no more.
    using ChunkHandler = std::function<bool(const SegmentationChunk&)>;

    // Counters of one run, for the logs.
    struct Statistics {
        std::vector<std::int64_t> classHistogram;
        std::vector<float> classProbabilitySum;
        std::int64_t speechFrames = 0;
        double winningSum = 0;
        float winningMin = 1.0f;
        float winningMax = 0.0f;
        double emptyClassSum = 0;
        std::array<std::int64_t, 9> thresholdCounts{};
        std::int64_t maskSpeechFrames = 0;
        std::chrono::nanoseconds prepareTime{0};
        std::chrono::nanoseconds predictionTime{0};
    };

    OfflineSegmentationProcessor();

    // The class table: class k to the local speakers active in it (every subset, empty first).
    const std::vector<std::vector<int>>& powerset() const { return powerset_; }

    // Throws OfflineDiarizationError (noSpeechDetected for empty audio, processingFailed for
    // an unusable model output), the source's and the model's errors, and CancellationError.
    SegmentationOutput segment(const StreamingAudioSampleSource& source,
                               const OfflineDiarizerConfig::Segmentation& config,
                               const MLModel& model, const ChunkHandler& onChunk = {});

    // Decodes one window of frames x classes scores (row-major): per frame the log-softmax of
    // the row and the clamped speaker marginals. Statistics are counted into `stats`. Throws
    // OfflineDiarizationError (processingFailed) for a row with a NaN or +infinity, or of
    // -infinity only.
    void decodeWindow(const float* scores, int frames, int classes, float onsetThreshold,
                      std::vector<std::vector<float>>& logProbs,
                      std::vector<std::vector<float>>& speakerWeights, Statistics& stats) const;

    // Both counts must be at least 1 (else an empty plan).
    static ResamplingPlan makeResamplingPlan(int sourceCount, int targetCount);
    // Empty for empty input or a plan that reads past the input.
    static std::vector<float> applyResamplingPlan(const std::vector<float>& values,
                                                  const ResamplingPlan& plan);

private:
    // One prediction on a silent window, so the first real batch does not pay the model's
    // start-up; a failure is only logged.
    void warmUp(const MLModel& model, std::int64_t windowSamples);
    // Decodes the windows of one batch (scores batch x frames x classes) into `output` and
    // hands each to `onChunk` until it takes no more.
    void decodeBatch(const std::vector<float>& values, std::int64_t frames, std::int64_t classes,
                     const std::vector<std::int64_t>& starts,
                     const OfflineDiarizerConfig::Segmentation& config, SegmentationOutput& output,
                     Statistics& stats, const ChunkHandler& onChunk, bool& receiverDone) const;
    // The run's histogram, speaker probability and timing lines.
    void logRunSummary(const Statistics& stats, const SegmentationOutput& output,
                       std::int64_t windowsSent) const;

    AppLogger logger_{"OfflineSegmentation"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    std::vector<std::vector<int>> powerset_;
    std::array<std::array<float, 8>, 3> speakerMapping_{};
};

// "[Profiling] <line>\n" to standard error; a failed write is logged as a warning.
void writeProfilingLine(const std::string& text, const AppLogger& fallbackLogger);

}  // namespace sonaro
