/*
 * Gets the streaming diarizer's segmentation and embedding models ready to run, either through the
 * shared model loader, which can fetch them, or straight from two bundles on disk. Both routes
 * fall back to the same default configuration and fill one DiarizerModels with the two models and
 * the seconds spent. On the loader route a model that is absent or null ends in an exception
 * rather than a half-filled result.
 */
#include "Sonaro/Diarizer/Streaming/DiarizerModels.h"

#include <chrono>

#include "Sonaro/Diarizer/DiarizerError.h"
#include "Sonaro/Diarizer/DiarizerModelLoading.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/ModelNames.h"

namespace sonaro {

namespace fs = std::filesystem;

fs::path DiarizerModels::defaultModelsDirectory() {
    auto support = userApplicationSupportDirectory();
    if (!support)
        throw DiarizerError::processingFailed("No application support folder for the models directory");
    return *support / "Sonaro" / "Models" / "speaker-diarization-coreml";
}

MLModelConfiguration DiarizerModels::defaultConfiguration() {
    return defaultDiarizerModelConfiguration();
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& directoryArgument,
                                        const std::optional<MLModelConfiguration>& configurationArgument,
                                        const DownloadUtils::ProgressHandler& progressHandler) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    // The default folder is looked up only when no directory is given, so a caller who names one
    // does not depend on the application support folder.
    const auto directory = directoryArgument ? *directoryArgument : defaultModelsDirectory();
    const auto configuration = configurationArgument.value_or(defaultConfiguration());
    const std::string segmentation(ModelNames::Diarizer::segmentationFile),
        embedding(ModelNames::Diarizer::embeddingFile);

    // Of the configuration, computeUnits is the part handed to the loader; the load() below passes
    // the whole object to MLModel.
    auto models = loadDiarizerModels(Repo::diarizer, {segmentation, embedding},
                                     modelsRootOf(directory), configuration.computeUnits,
                                     std::nullopt, progressHandler);
    DiarizerModels out;
    // Looks a model up by the same file name it was requested under, and treats a null entry like
    // a missing one.
    auto take = [&](const std::string& name) {
        auto it = models.find(name);
        if (it == models.end() || !it->second)
            throw DiarizerError(DiarizerError::Kind::modelDownloadFailed);
        return it->second;
    };
    out.segmentationModel = take(segmentation);
    out.embeddingModel = take(embedding);
    // The clock started before the loader ran, so this figure includes any download time as well
    // as loading.
    out.compilationDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel,
                                    const fs::path& localEmbeddingModel,
                                    const std::optional<MLModelConfiguration>& configurationArgument) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const auto configuration = configurationArgument.value_or(defaultConfiguration());
    const auto start = std::chrono::steady_clock::now();
    DiarizerModels out;
    out.segmentationModel = MLModel::load(localSegmentationModel, configuration);
    out.embeddingModel = MLModel::load(localEmbeddingModel, configuration);
    out.compilationDuration =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

}  // namespace sonaro
