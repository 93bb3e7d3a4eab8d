#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Download/Repo.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// The CTC model sets that vocabulary boosting can score with. Converts to its case, so it
// works in switch statements and compares by case.
class CtcModelVariant {
public:
    enum Case : std::uint8_t { ctc110m, ctc06b };

    constexpr CtcModelVariant(Case value) : case_(value) {}  // NOLINT(google-explicit-constructor)
    constexpr operator Case() const { return case_; }        // NOLINT(google-explicit-constructor)

    std::string_view rawValue() const;     // "ctc110m", "ctc06b"
    std::string_view displayName() const;  // "Parakeet CTC 110M (hybrid)", ...
    Repo repo() const;

    // Exactly one of the raw values (case-sensitive), else nothing.
    static std::optional<CtcModelVariant> fromRawValue(std::string_view rawValue);
    static const std::array<CtcModelVariant, 2>& allCases();

private:
    Case case_;
};

// A loaded CTC model set: the mel-spectrogram front end, the encoder with its CTC head, the
// configuration they were loaded with and the token vocabulary. Copies share the models. The
// CTC blank is the class after the last vocabulary entry.
struct CtcModels {
    std::shared_ptr<MLModel> melSpectrogram;
    std::shared_ptr<MLModel> encoder;
    MLModelConfiguration configuration;
    std::map<std::int64_t, std::string> vocabulary;
    CtcModelVariant variant = CtcModelVariant::ctc110m;

    static const AppLogger& logger();

    // <application support>/Sonaro/Models/<variant folder>; nothing is created. Throws
    // CtcTokenizer::Error (applicationSupportNotFound) when there is no such folder.
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
    // CPU and Neural Engine, low-precision accumulation allowed.
    static MLModelConfiguration defaultConfiguration();
    // Both bundles and "vocab.json" exist in the folder (nothing is opened), and the folder
    // agrees with its download's listing.
    static bool modelsExist(const std::filesystem::path& directory);

    // Makes sure the variant's bundles are present and load, fetching the repository when
    // needed, and returns the target folder. `force` first removes the variant's own folder
    // under the models root (never a folder of another name the caller gave). Blocks.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& directory,
                                          CtcModelVariant variant, bool force = false);
    // Loads the bundles through the downloader (fetching them when missing) and the folder's
    // vocabulary. Throws AsrModelsError, the downloader's errors and file or JSON errors.
    static CtcModels load(const std::filesystem::path& directory, CtcModelVariant variant);
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& directory,
                                     CtcModelVariant variant);
    // Loads the bundles from the folder itself, without the downloader.
    static CtcModels loadDirect(const std::filesystem::path& directory, CtcModelVariant variant);

    // "vocab.json": token ids written as decimal keys. Valid JSON of another shape gives an
    // empty vocabulary; malformed keys are skipped. Throws AsrModelsError (modelNotFound;
    // loadingFailed for a file of another kind than a regular file, larger than
    // ModelFile::vocabularyMaxBytes or unreadable) or rt::DecodingError.
    static std::map<std::int64_t, std::string> loadVocabulary(
        const std::filesystem::path& directory);
};

// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown".
std::string_view computeUnitsName(MLComputeUnits units);

}  // namespace sonaro
