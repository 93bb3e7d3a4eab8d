#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Sonaro/Diarizer/Sortformer/SortformerTypes.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/ML/ANEMemoryOptimizer.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// The Sortformer main model with its six input buffers. A copy shares the loaded model (whose
// predictions are serialised) but gets input buffers of its own, so inferences on two copies
// never write into each other's inputs.
class SortformerModels {
public:
    struct MainModelOutput {
        std::vector<float> predictions;      // "speaker_preds"
        std::vector<float> chunkEmbeddings;  // "chunk_pre_encoder_embs_out"
        std::int64_t chunkLength = 0;        // "chunk_pre_encoder_lengths_out"[0]
    };

    // Throws DiarizerError (memoryAllocationFailed).
    SortformerModels(const SortformerConfig& config, std::shared_ptr<MLModel> mainModel,
                     double compilationDuration);
    SortformerModels(const SortformerModels& other);
    SortformerModels& operator=(const SortformerModels& other);
    SortformerModels(SortformerModels&&) noexcept = default;
    SortformerModels& operator=(SortformerModels&&) noexcept = default;

    // Loads the model bundle at `mainModelPath`. Throws MLModelError.
    static SortformerModels load(const SortformerConfig& config,
                                 const std::filesystem::path& mainModelPath);
    // The variant bundle matching `config` from the hub layout under `cacheDirectory` (default:
    // "Sonaro/Models" in the application-support folder), downloaded when missing. A copy that
    // fails to load as damaged is removed (only its own "sortformer" folder) and fetched once
    // more; other failures (network, an unsupported configuration) are thrown as they are.
    static SortformerModels loadFromHuggingFace(
        const SortformerConfig& config,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        MLComputeUnits computeUnits = MLComputeUnits::all,
        const DownloadUtils::ProgressHandler& progressHandler = {});
    static MLModelConfiguration defaultConfiguration();

    // One inference over a chunk of mel features and the current speaker cache and FIFO; every
    // input buffer is rewritten (valid part, zero tail). Throws SortformerError (inferenceFailed)
    // and the model's errors.
    MainModelOutput runMainModel(const std::vector<float>& chunk, std::int64_t chunkLength,
                                 const std::vector<float>& spkcache, std::int64_t spkcacheLength,
                                 const std::vector<float>& fifo, std::int64_t fifoLength);

    const std::shared_ptr<MLModel>& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }
    const SortformerConfig& config() const { return config_; }

    // The input buffers, for inspection.
    const MLMultiArray& chunkArray() const { return *chunkArray_; }
    const MLMultiArray& fifoArray() const { return *fifoArray_; }
    const MLMultiArray& spkcacheArray() const { return *spkcacheArray_; }

private:
    void allocateBuffers();

    SortformerConfig config_;
    std::shared_ptr<MLModel> mainModel_;
    double compilationDuration_ = 0;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<MLMultiArray> chunkArray_;
    std::shared_ptr<MLMultiArray> chunkLengthArray_;
    std::shared_ptr<MLMultiArray> fifoArray_;
    std::shared_ptr<MLMultiArray> fifoLengthArray_;
    std::shared_ptr<MLMultiArray> spkcacheArray_;
    std::shared_ptr<MLMultiArray> spkcacheLengthArray_;
};

}  // namespace sonaro
