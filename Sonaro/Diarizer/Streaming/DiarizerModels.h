#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// The streaming diarizer's two models. Copies share the loaded models.
struct DiarizerModels {
    std::shared_ptr<MLModel> segmentationModel;  // "pyannote_segmentation.mlmodelc"
    std::shared_ptr<MLModel> embeddingModel;     // "wespeaker_v2.mlmodelc"
    double compilationDuration = 0;

    // Loads both bundles from the hub layout: the repository folder "speaker-diarization-coreml"
    // beside `directory` (default: defaultModelsDirectory()), downloading what is missing. A copy
    // that fails to load as damaged has that folder removed and is fetched once more; nothing
    // else is ever removed, and other failures (network, cancellation) are thrown as they are.
    // Throws the loader's errors and DiarizerError (modelDownloadFailed).
    static DiarizerModels download(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                   const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                   const DownloadUtils::ProgressHandler& progressHandler = {});
    static DiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadUtils::ProgressHandler& progressHandler = {}) {
        return download(directory ? directory : defaultModelsDirectory(), configuration, progressHandler);
    }
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                           const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                                           const DownloadUtils::ProgressHandler& progressHandler = {}) {
        return download(directory, configuration, progressHandler);
    }
    // Two model bundles already on disk. Throws the model layer's errors.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<MLModelConfiguration>& configuration = std::nullopt);

    // ".../Sonaro/Models/speaker-diarization-coreml" in the application-support folder. Throws
    // DiarizerError (processingFailed) when the system names no such folder.
    static std::filesystem::path defaultModelsDirectory();
    static MLModelConfiguration defaultConfiguration();
};

}  // namespace sonaro
