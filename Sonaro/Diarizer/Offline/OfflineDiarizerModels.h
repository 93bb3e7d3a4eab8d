#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Everything the offline diarizer loads from disk: four compiled models and the PLDA psi
// vector. Copies share the loaded models.
struct OfflineDiarizerModels {
    std::shared_ptr<MLModel> segmentationModel;
    std::shared_ptr<MLModel> fbankModel;
    std::shared_ptr<MLModel> embeddingModel;
    std::shared_ptr<MLModel> pldaRhoModel;
    std::vector<double> pldaPsi;
    double compilationDuration = 0;

    // Downloads what is missing of the diarizer repository's offline files into `directory`
    // (default: defaultModelsDirectory()), loads the models and reads the PLDA parameters.
    // Throws the loader's errors, OfflineDiarizationError (modelNotLoaded, processingFailed),
    // file-system and JSON errors.
    static OfflineDiarizerModels load(
        const std::optional<std::filesystem::path>& directory = std::nullopt,
        const DownloadUtils::ProgressHandler& progressHandler = {});

    // "Sonaro/Models" in the user's application-support folder. Throws
    // OfflineDiarizationError (processingFailed) when the system names no such folder.
    static std::filesystem::path defaultModelsDirectory();

    // The psi tensor of "plda-parameters.json", looked up at the top of the directory, then in
    // "speaker-diarization-coreml", then in "speaker-diarization-offline". The first found is
    // read only as a regular file of at most pldaParametersMaxBytes, else ModelFile::Error.
    static std::vector<double> loadPldaPsi(const std::filesystem::path& directory);
    // Far above the real file (a few tensors of at most hundreds of kilobytes).
    static constexpr std::uintmax_t pldaParametersMaxBytes = std::uintmax_t{16} << 20;

    // Standard base64, characters outside the alphabet ignored; nothing for malformed text.
    static std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text);
};

}  // namespace sonaro
