#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/ModelFile.h"

namespace velto::platform::ml {
class MLModel;
}

namespace sonaro {

// The loaded Kokoro models, and where speech synthesis keeps its files.
struct KokoroModels {
    using Variant = ModelNames::TTS::Variant;
    using ModelMap = std::map<Variant, std::shared_ptr<velto::platform::ml::MLModel>>;

    ModelMap kokoroModels;

    std::set<Variant> availableVariants() const;
    std::shared_ptr<velto::platform::ml::MLModel> model(Variant variant) const;

    // "$XDG_CACHE_HOME/sonaro" (an absolute XDG_CACHE_HOME), else "~/.cache/sonaro"; created with
    // its parents when missing. Throws std::filesystem::filesystem_error when it cannot be made.
    static std::filesystem::path cacheDirectory();
    static std::filesystem::path defaultCacheDirectory() { return cacheDirectory(); }
    // The Kokoro model folder: "Models/kokoro" in the cache directory (not created).
    static std::filesystem::path kokoroDirectory();

    // Fetches what is missing of the variants (none or empty: both) into `directory`/Models
    // (none: the cache directory), loads them and warms each up with one prediction. When the
    // first load fails, the requested model bundles that do not load are deleted (nothing else
    // of the folder) and the load runs once more; loads and that repair hold one lock.
    static KokoroModels download(const std::optional<std::set<Variant>>& variants = std::nullopt,
                              const std::optional<std::filesystem::path>& directory = std::nullopt,
                              const DownloadUtils::ProgressHandler& progressHandler = {});
    // One prediction with neutral inputs; failures are logged, never thrown.
    static void warmUp(const velto::platform::ml::MLModel& model, Variant variant);

    static std::string_view label(Variant variant);
};

// Tokens the model takes: the last dimension of "input_ids" (124 when it cannot be read).
int inferTokenLength(const velto::platform::ml::MLModel& model);
// Length of the "ref_s" voice vector (256 when it cannot be read).
int inferReferenceDimension(const velto::platform::ml::MLModel& model);

// Fetches single files of the Kokoro repository into the Kokoro model folder.
struct KokoroResourceDownloader {
    static constexpr std::string_view kokoroRepository = "Quorvi/kokoro-82m-coreml";
    // The file's place in the Kokoro model folder, downloaded from the repository when missing.
    // Throws TTSError::modelNotFound when the download fails or the name is not a plain file
    // name, the file system's error when the folder cannot be made.
    static std::filesystem::path ensureResource(std::string_view name);
    static std::filesystem::path ensureKokoroFile(std::string_view name) {
        return ensureResource(name);
    }
    // Makes sure "voices/<voice>.json" of the Kokoro folder holds a usable voice file: a file
    // that is missing or fails the check (JSON shape, and the vector length when given) is
    // fetched, checked before it is stored, and written atomically. Throws
    // TTSError::modelNotFound for a name outside [A-Za-z0-9_], an unavailable or bad file.
    static void ensureVoiceEmbedding(std::string_view voice,
                                     std::optional<int> expectedDimension = std::nullopt);
    // The remote voice file's bytes, not stored. Throws TTSError::modelNotFound.
    static std::string fetchVoiceEmbeddingData(std::string_view voice);
    // "Models/kokoro/voices" of the cache directory, created.
    static std::filesystem::path voicesDirectory();
    // "voices/<voice>.json" of the Kokoro folder (not created); the name is checked by the
    // caller.
    static ModelFile voiceFile(std::string_view voice);
    // Far above a real voice file (a few MiB of numbers).
    static constexpr std::uintmax_t voiceMaxBytes = std::uintmax_t{64} << 20;
};

}  // namespace sonaro
