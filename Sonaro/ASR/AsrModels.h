#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/Repo.h"
#include "Sonaro/Shared/ML/MLTypes.h"
#include "runtime/Json.h"

namespace sonaro {

// The published Parakeet TDT model versions.
enum class AsrModelVersion { v2, v3 };

// The repository of a version: v2 → parakeetV2, v3 → parakeet.
Repo repoOf(AsrModelVersion version);

// A loaded Parakeet TDT model set: preprocessor, encoder, decoder and joint network, the
// configuration they were loaded with and the token vocabulary. Copies share the models.
struct AsrModels {
    std::shared_ptr<MLModel> encoder;
    std::shared_ptr<MLModel> preprocessor;
    std::shared_ptr<MLModel> decoder;
    std::shared_ptr<MLModel> joint;
    MLModelConfiguration configuration;
    std::map<std::int64_t, std::string> vocabulary;
    AsrModelVersion version = AsrModelVersion::v3;

    using ProgressHandler = DownloadUtils::ProgressHandler;

    static const AppLogger& logger();

    // Makes sure the version's bundles are present and load once each, fetching the repository
    // when a bundle is missing; returns the folder. `force` first removes the version's own
    // folder beside `directory` (never a folder of another name the caller gave). Blocks. Each
    // of these reports one progress from 0 to 1 (downloadAndLoad: its download to 0.9).
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                          bool force, AsrModelVersion version,
                                          const ProgressHandler& progress = {});
    // Loads the four bundles through the hub client (preprocessor on the CPU only) and the
    // vocabulary. Throws AsrModelsError and the hub client's errors.
    static AsrModels load(const std::filesystem::path& directory,
                          const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, const ProgressHandler& progress = {});
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version, const ProgressHandler& progress = {});
    static AsrModels loadFromCache(const std::optional<MLModelConfiguration>& configuration,
                                   AsrModelVersion version, const ProgressHandler& progress = {});
    // v3 from the folder, or from v3's default folder.
    static AsrModels load(const std::optional<std::filesystem::path>& directory,
                          const std::optional<MLModelConfiguration>& configuration,
                          const ProgressHandler& progress);
    static AsrModels loadWithANEOptimization(
        const std::optional<std::filesystem::path>& directory = std::nullopt);

    // <application support>/Sonaro/Models/<version folder>. Throws AsrModelsError
    // (loadingFailed) when there is no application-support folder.
    static std::filesystem::path defaultCacheDirectory(
        AsrModelVersion version = AsrModelVersion::v3);
    // The four bundles and the vocabulary file exist in the version's folder beside `directory`,
    // and the folder agrees with its download's listing.
    static bool modelsExist(const std::filesystem::path& directory, AsrModelVersion version);
    // As above for the version the path names, else v3.
    static bool modelsExist(const std::filesystem::path& directory);
    // v2 or v3 when the lower-cased path contains that version's folder name (v2 tried first).
    static std::optional<AsrModelVersion> detectVersion(const std::filesystem::path& directory);

    // CPU and Neural Engine, low-precision accumulation allowed.
    static MLModelConfiguration defaultConfiguration();
    // CPU only when the environment has "CI" (any value), else CPU and Neural Engine.
    static MLModelConfiguration ciAwareConfiguration(bool allowLowPrecisionAccumulationOnGPU);

    // "parakeet_vocab.json" of the version's folder: decimal token ids to texts; keys that are
    // not whole numbers are skipped. Throws AsrModelsError: modelNotFound when the file is
    // missing, loadingFailed when it is of another kind than a regular file (never opened),
    // larger than ModelFile::vocabularyMaxBytes, unreadable, not JSON, or not an object of
    // texts with at least one token.
    static std::map<std::int64_t, std::string> loadVocabulary(
        const std::filesystem::path& directory, AsrModelVersion version);
    // A vocabulary file's contents: decimal token ids to texts. Empty unless `json` is an object
    // of texts; keys that are not whole numbers are skipped.
    static std::map<std::int64_t, std::string> vocabularyFromJson(const velto::rt::Json& json);
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown(<raw value>)".
std::string computeUnitsDescription(MLComputeUnits units);

}  // namespace sonaro
