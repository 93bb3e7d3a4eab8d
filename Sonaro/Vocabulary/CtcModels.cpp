/*
 * Locates, downloads and loads a CTC model pair (mel spectrogram and audio encoder) together with
 * its token vocabulary. download() settles the target folder and returns early when modelsExist()
 * is satisfied. load() asks the downloader for both bundles and then reads the vocabulary from the
 * folder itself; downloadAndLoad() chains the two. loadDirect() skips the downloader and opens the
 * bundles straight from the given folder. Both load paths use defaultConfiguration() and
 * loadVocabulary(), so they end in the same kind of CtcModels value.
 */
#include "Sonaro/Vocabulary/CtcModels.h"

#include <limits>
#include <vector>

#include "Sonaro/ASR/AsrModels.h"
#include "Sonaro/ASR/AsrModelsError.h"
#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/ModelFile.h"
#include "Sonaro/Vocabulary/CtcTokenizer.h"
#include "runtime/Json.h"

namespace sonaro {

namespace fs = std::filesystem;

namespace {

const std::string melBundle(ModelNames::CTC::melSpectrogramFile);
const std::string encoderBundle(ModelNames::CTC::audioEncoderFile);
const std::string vocabularyFile(ModelNames::CTC::vocabularyFile);

}  // namespace

// MARK: - Variant

std::string_view CtcModelVariant::rawValue() const {
    // Any case but ctc110m takes the second branch, here as in displayName() and repo(). A third
    // variant would need all three changed, and an entry in allCases() before fromRawValue() could
    // find it.
    return case_ == ctc110m ? "ctc110m" : "ctc06b";
}

std::string_view CtcModelVariant::displayName() const {
    return case_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const {
    return case_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view rawValue) {
    // Searching by rawValue() keeps the two directions in step: "ctc06b" fails on the first
    // variant and matches the second.
    for (auto variant : allCases())
        if (variant.rawValue() == rawValue) return variant;
    return std::nullopt;
}

const std::array<CtcModelVariant, 2>& CtcModelVariant::allCases() {
    static const std::array<CtcModelVariant, 2> cases{ctc110m, ctc06b};
    return cases;
}

std::string_view computeUnitsName(MLComputeUnits units) {
    return knownComputeUnitsName(units).value_or("unknown");
}

// MARK: - Models

const AppLogger& CtcModels::logger() {
    static const AppLogger instance("CtcModels");
    return instance;
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    auto support = userApplicationSupportDirectory();
    // Throws the same error as CtcTokenizer::defaultModelDirectory(), so a caller handles a
    // missing support folder in one way.
    if (!support) throw CtcTokenizer::Error::applicationSupportNotFound();
    return *support / "Sonaro" / "Models" / std::string(variant.repo().folderName());
}

MLModelConfiguration CtcModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

bool CtcModels::modelsExist(const fs::path& directory) {
    // The error_code overloads make a path that cannot be examined count as absent instead of
    // throwing.
    std::error_code ec;
    for (const auto& name : ModelNames::CTC::requiredModels())
        if (!fs::exists(directory / name, ec)) return false;
    // The listing check comes last, so it runs only once each needed file has been found.
    return fs::exists(directory / vocabularyFile, ec) &&
           DownloadUtils::matchesListingRecord(directory);
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant,
                             bool force) {
    const fs::path target = directory.value_or(defaultCacheDirectory(variant));
    const std::string name(variant.displayName());
    logger().info("Preparing CTC models (" + name + ") at: " + target.string());
    const fs::path modelsRoot = modelsRootOf(target);

    if (force) {
        // Only the variant's own folder goes: a caller's folder of another name may hold
        // anything.
        const fs::path own = DownloadUtils::repositoryFolder(variant.repo(), modelsRoot);
        std::error_code ec;
        // symlink_status looks at the link itself, so a dangling link is still found and removed,
        // and remove_all deletes a link without touching what it points to. This remove_all throws
        // on failure, so no download starts over a half-deleted folder.
        if (fs::exists(fs::symlink_status(own, ec))) fs::remove_all(own);
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }

    // The loaded models are dropped at once. The calls are made to get the files in place and to
    // find out now whether each bundle loads; load() opens them again.
    for (const auto& bundle : {melBundle, encoderBundle})
        (void)DownloadUtils::loadModels(variant.repo(), {bundle}, modelsRoot,
                                        MLComputeUnits::cpuAndNeuralEngine);
    logger().info("Successfully downloaded CTC models (" + name + ")");
    return target;
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant) {
    const std::string name(variant.displayName());
    logger().info("Loading CTC models (" + name + ") from: " + directory.string());
    const fs::path modelsRoot = modelsRootOf(directory);
    const auto configuration = defaultConfiguration();
    auto models = DownloadUtils::loadModels(variant.repo(), {melBundle, encoderBundle}, modelsRoot,
                                            configuration.computeUnits);
    auto mel = models.find(melBundle), encoder = models.find(encoderBundle);
    // Both a missing entry and a null model count as failure, and the iterators must be tested
    // before they are dereferenced.
    if (mel == models.end() || !mel->second || encoder == models.end() || !encoder->second)
        throw AsrModelsError::loadingFailed(
            "Failed to load CTC MelSpectrogram or AudioEncoder models");
    // Read after loadModels, which may have just fetched the files of this folder.
    auto vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models (" + name + ") and vocabulary");
    return CtcModels{mel->second, encoder->second, configuration, std::move(vocabulary), variant};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     CtcModelVariant variant) {
    return load(download(directory, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + directory.string());
    const auto configuration = defaultConfiguration();
    std::shared_ptr<MLModel> loaded[2];
    // The first name of each pair is the bundle on disk, the second the one shown in logs and
    // errors. Index 0 must stay the mel model and index 1 the encoder, because the return
    // statement relies on that order.
    const std::pair<std::string, std::string> bundles[2] = {
        {melBundle, std::string(ModelNames::CTC::melSpectrogram)},
        {encoderBundle, std::string(ModelNames::CTC::audioEncoder)}};
    for (int i = 0; i < 2; ++i) {
        const fs::path path = directory / bundles[i].first;
        std::error_code ec;
        if (!fs::exists(path, ec)) throw AsrModelsError::modelNotFound(bundles[i].second, path);
        try {
            loaded[i] = MLModel::load(path, configuration);
        } catch (const velto::rt::CancellationError&) {
            // Cancellation is caught separately so that it skips the catch-all below, which would
            // log it as a failed load.
            throw;
        } catch (...) {
            // The bundles are already in the compiled form this platform runs; there is no
            // compiler to try, so the load error stands.
            logger().info("Direct load failed, attempting compilation...");
            throw;
        }
        logger().info("Loaded " + bundles[i].second + " directly from: " + path.string());
    }
    logger().info("CTC models loaded with computeUnits: " +
                  std::string(computeUnitsName(configuration.computeUnits)));
    auto vocabulary = loadVocabulary(directory);
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) +
                  " vocab tokens)");
    return CtcModels{loaded[0], loaded[1], configuration, std::move(vocabulary), variant};
}

std::map<std::int64_t, std::string> CtcModels::loadVocabulary(const fs::path& directory) {
    const ModelFile file(directory, vocabularyFile);
    std::error_code ec;
    // Tested before reading, so an absent file gives modelNotFound while a file that is present
    // but cannot be read gives loadingFailed.
    if (!fs::exists(file.path(), ec))
        throw AsrModelsError::modelNotFound(vocabularyFile, file.path());
    std::string text;
    try {
        text = file.read(ModelFile::vocabularyMaxBytes);
    } catch (const ModelFile::Error& e) {
        throw AsrModelsError::loadingFailed(e.description());
    }
    // Parsing lies outside the try block, so a JSON error reaches the caller unchanged.
    auto vocabulary = AsrModels::vocabularyFromJson(velto::rt::json::parse(text));
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) +
                  " tokens from " + file.path().string());
    return vocabulary;
}

}  // namespace sonaro
