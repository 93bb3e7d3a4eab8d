#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerModels.h"
#include "Sonaro/Diarizer/Offline/OfflineTypes.h"
#include "Sonaro/Diarizer/Offline/PLDATransform.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Audio/StreamingAudioSampleSource.h"
#include "Sonaro/Shared/ML/ANEMemoryOptimizer.h"
#include "Sonaro/Shared/ML/MLTypes.h"
#include "platform/ml/MLModelDescription.h"
#include "runtime/AsyncStream.h"

namespace sonaro {

// Second stage of offline diarization: for every decoded window, one speaker embedding per
// local speaker active enough in it (filter-bank front end, then the embedding model pooled by
// the speaker's frame weights), projected into the PLDA space.
class OfflineEmbeddingExtractor {
public:
    static constexpr float activityThreshold = 0.001f;
    static constexpr std::int64_t fallbackWeightFrameCount = 589;
    static constexpr int batchCap = 32;

    // Checks the two models' features and fixes the input shapes. A model that breaks the
    // contract is logged and thrown as OfflineDiarizationError (processingFailed) with the
    // same message.
    OfflineEmbeddingExtractor(std::shared_ptr<MLModel> fbankModel,
                              std::shared_ptr<MLModel> embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    // Embeddings of the windows taken from the stream, in production order. Throws the
    // stream's, the source's and the models' errors, OfflineDiarizationError and
    // CancellationError.
    std::vector<TimedEmbedding> extractEmbeddings(
        const StreamingAudioSampleSource& audioSource,
        const velto::rt::AsyncStream<SegmentationChunk>& stream) const;
    // The same over samples in memory and a complete segmentation.
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio,
                                                  const SegmentationOutput& segmentation) const;

    // The embedding task of one diarization: a fresh transform and extractor over the models;
    // returns the embeddings and the seconds the extraction took.
    static std::pair<std::vector<TimedEmbedding>, double> runEmbeddingStage(
        const OfflineDiarizerModels& models, const OfflineDiarizerConfig& config,
        const StreamingAudioSampleSource& audioSource,
        const velto::rt::AsyncStream<SegmentationChunk>& stream);

    // Model calls.
    void warmUp() const;
    std::vector<std::shared_ptr<MLMultiArray>> computeFbankBatch(
        const std::vector<std::shared_ptr<MLMultiArray>>& inputs) const;
    std::shared_ptr<MLMultiArray> computeFbank(const std::shared_ptr<MLMultiArray>& input) const;
    std::shared_ptr<MLMultiArray> makeWeightsArray(const std::vector<float>& weights) const;
    std::vector<float> computeEmbedding(const std::shared_ptr<MLMultiArray>& fbank,
                                        const std::shared_ptr<MLMultiArray>& weights) const;

    // Shapes read from a model's declared input.
    using Constraint = velto::platform::ml::MLMultiArrayConstraint;
    static std::int64_t preferredLastDimension(const Constraint& constraint, std::int64_t fallback);
    static std::int64_t constraintRank(const Constraint& constraint);
    static Shape resolveShape(const Constraint& constraint, const Shape& defaults);

    // Speaker masks of one window.
    struct WindowMasks {
        float minimumActivity = 1;
        std::vector<bool> overlapFrames;               // empty unless overlap is excluded
        std::vector<std::vector<float>> speakerMajor;  // S rows of F weights
    };
    struct SpeakerMask {
        std::vector<float> usedWeights;
        float activity = 0;
        bool fallback = false;
        int firstActiveFrame = 0;
        int lastActiveFrame = 0;
    };
    WindowMasks prepareWindow(const std::vector<std::vector<float>>& speakerWeights,
                              double frameDuration) const;
    // Nothing for a speaker without activity.
    std::optional<SpeakerMask> prepareSpeakerMask(const WindowMasks& window,
                                                  std::size_t speaker) const;

    const OfflineDiarizerConfig& config() const { return config_; }
    const Shape& fbankInputShape() const { return fbankInputShape_; }
    const Shape& weightInputShape() const { return weightInputShape_; }
    std::int64_t audioSampleCount() const { return audioSampleCount_; }
    std::int64_t weightFrameCount() const { return weightFrameCount_; }
    int modelBatchLimit() const { return modelBatchLimit_; }

    const std::string fbankInputName = "audio";
    const std::string fbankOutputName = "fbank_features";
    const std::string fbankFeatureName = "fbank_features";
    const std::string weightInputName = "weights";
    const std::string embeddingOutputName = "embedding";

private:
    // The state and steps of one extraction over a stream.
    struct Extraction;

    [[noreturn]] void contractBroken(const std::string& message) const;

    std::shared_ptr<MLModel> fbankModel_;
    std::shared_ptr<MLModel> embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_{"OfflineEmbedding"};
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    Shape fbankInputShape_;
    Shape weightInputShape_;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = fallbackWeightFrameCount;
    int modelBatchLimit_ = 1;
};

}  // namespace sonaro
