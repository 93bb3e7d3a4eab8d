/*
 * Finds, fetches and loads the four model bundles and the vocabulary that make up one recogniser
 * version. The version picks a repository, and modelsRootOf turns whatever folder the caller
 * passes into the root under which that repository's own folder is read. download fills this
 * folder and loads each bundle once as a check; load then builds the set that is returned, and
 * downloadAndLoad runs the two in that order. The bundles go through DownloadUtils, while the
 * vocabulary is read here directly, after the models have loaded. No state is kept between calls
 * apart from the shared logger.
 */
#include "Sonaro/ASR/AsrModels.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Sonaro/ASR/AsrModelsError.h"
#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/Shared/ModelFile.h"
#include "Sonaro/Shared/StringUtils.h"
#include "runtime/Json.h"
#include "runtime/Text.h"

namespace sonaro {

namespace fs = std::filesystem;
using velto::rt::Json;

namespace {

// These names are both the requests given to loadModels and the keys looked up in the map it
// returns, so both uses must take the same constant.
const std::string preprocessorBundle(ModelNames::ASR::preprocessorFile);
const std::string encoderBundle(ModelNames::ASR::encoderFile);
const std::string decoderBundle(ModelNames::ASR::decoderFile);
const std::string jointBundle(ModelNames::ASR::jointFile);
const std::string vocabularyFile(ModelNames::ASR::vocabularyFile);

// The last part of the result comes from the version and not from the caller's path, so two
// versions given the same directory still resolve to their own folders.
fs::path versionFolder(const fs::path& directory, AsrModelVersion version) {
    return modelsRootOf(directory) / std::string(repoOf(version).folderName());
}

// Looks at the entry itself without following links, so a link whose target is gone still counts
// as something. The error_code overload keeps a failed lookup from throwing.
bool somethingExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Repo repoOf(AsrModelVersion version) {
    return version == AsrModelVersion::v2 ? Repo::parakeetV2 : Repo::parakeet;
}

// An enum value without a known name is still printed, as its raw number, so a log line stays
// useful for units this code has no name for.
std::string computeUnitsDescription(MLComputeUnits units) {
    if (auto name = knownComputeUnitsName(units)) return std::string(*name);
    return "unknown(" + std::to_string(static_cast<std::int32_t>(units)) + ")";
}

// Built on the first call and shared by all later ones; being local to the function, it does not
// depend on the initialisation order of other globals.
const AppLogger& AsrModels::logger() {
    static const AppLogger instance("AsrModels");
    return instance;
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    auto support = userApplicationSupportDirectory();
    if (!support) throw AsrModelsError::loadingFailed("Application Support directory not found");
    return *support / "Sonaro" / "Models" / std::string(repoOf(version).folderName());
}

MLModelConfiguration AsrModels::defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

// Only the presence of the variable counts, so CI set to "false" or to nothing also selects the
// CPU.
MLModelConfiguration AsrModels::ciAwareConfiguration(bool allowLowPrecisionAccumulationOnGPU) {
    MLModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = allowLowPrecisionAccumulationOnGPU;
    configuration.computeUnits =
        std::getenv("CI") != nullptr ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

// Searches the whole path, not just its last part, so a parent folder carrying a version's name
// decides too. Both sides are lower-cased, as the folder may have been typed in another case. When
// both names occur, v2 wins.
std::optional<AsrModelVersion> AsrModels::detectVersion(const fs::path& directory) {
    using velto::rt::text::asciiLowercased;
    const auto path = asciiLowercased(directory.string());
    for (auto version : {AsrModelVersion::v2, AsrModelVersion::v3})
        if (path.find(asciiLowercased(repoOf(version).folderName())) != std::string::npos)
            return version;
    return std::nullopt;
}

// Goes from cheap to thorough: the first missing bundle ends the check, and the listing record is
// compared only once the bundles and the vocabulary are there. A partly filled folder therefore
// counts as absent, and download fetches again.
bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version) {
    const auto folder = versionFolder(directory, version);
    for (const auto& name : ModelNames::ASR::requiredModels())
        if (!somethingExists(folder / name)) return false;
    return somethingExists(folder / vocabularyFile) && DownloadUtils::matchesListingRecord(folder);
}

bool AsrModels::modelsExist(const fs::path& directory) {
    return modelsExist(directory, detectVersion(directory).value_or(AsrModelVersion::v3));
}

fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force,
                             AsrModelVersion version, const ProgressHandler& progress) {
    // This is the path handed back, as the caller gave it, even if its last part differs from the
    // version's folder. That works because load derives the real folder from it again.
    const fs::path target = directory ? *directory : defaultCacheDirectory(version);
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path modelsRoot = modelsRootOf(target);
    if (force) {
        // The models are always read from the version's own folder; only that folder goes, so
        // a caller's folder of another name is never deleted.
        const fs::path own = DownloadUtils::repositoryFolder(repoOf(version), modelsRoot);
        // Runs before the transfer, so nothing of the old copy is left to be taken for current.
        // This overload of remove_all throws on failure, which ends the download before it starts.
        if (somethingExists(own)) fs::remove_all(own);
    } else if (modelsExist(target, version)) {
        // No progress is reported on this path; a caller waiting for 1 has to go by the return.
        logger().info("ASR models already present at: " + target.string());
        return target;
    }
    const auto units = defaultConfiguration().computeUnits;
    // Pairs each bundle with the units it will run on. The preprocessor stays on the CPU here as
    // it does in load, so the check loads it the same way.
    const std::pair<std::string, MLComputeUnits> specs[] = {
        {preprocessorBundle, MLComputeUnits::cpuOnly},
        {encoderBundle, units},
        {decoderBundle, units},
        {jointBundle, units}};
    // The repository's transfer is nearly all of the time; each bundle then loads once, as a
    // check, in the bar's last tenth. One bar: every load reports from 0 again.
    DownloadUtils::downloadRepo(repoOf(version), modelsRoot, std::nullopt,
                                DownloadUtils::progressShare(progress, 0, 0.9));
    // Held as a double so that the shares below divide as fractions. With four bundles each gets
    // 0.025 of the bar: the second, i = 1, runs from 0.925 to 0.95.
    const double n = std::size(specs);
    for (std::size_t i = 0; i < std::size(specs); ++i)
        (void)DownloadUtils::loadModels(
            repoOf(version), {specs[i].first}, modelsRoot, specs[i].second, std::nullopt,
            DownloadUtils::progressShare(progress, 0.9 + 0.1 * static_cast<double>(i) / n,
                                         0.9 + 0.1 * static_cast<double>(i + 1) / n));
    logger().info("Successfully downloaded ASR models");
    return target;
}

AsrModels AsrModels::load(const fs::path& directory,
                          const std::optional<MLModelConfiguration>& configuration,
                          AsrModelVersion version, const ProgressHandler& progress) {
    logger().info("Loading ASR models from: " + directory.string());
    // Only the compute units steer the loads below; the whole configuration is kept in the
    // returned set.
    const MLModelConfiguration config = configuration.value_or(defaultConfiguration());
    const fs::path modelsRoot = modelsRootOf(directory);
    const Repo repo = repoOf(version);

    // Three loads, a third of the bar each.
    int loads = 0;
    // Each call hands out the next share, so it must be called exactly once per load and in load
    // order: 0 to 1/3, then 1/3 to 2/3, then 2/3 to 1. k is a double to avoid integer division.
    auto third = [&] {
        const double k = loads++;
        return DownloadUtils::progressShare(progress, k / 3, (k + 1) / 3);
    };
    // Gives null both when the bundle is absent from the result and when its entry is empty, so
    // the caller has one test for either. Errors thrown by loadModels pass straight through.
    auto loadOne = [&](const std::string& file, MLComputeUnits units) -> std::shared_ptr<MLModel> {
        auto models =
            DownloadUtils::loadModels(repo, {file}, modelsRoot, units, std::nullopt, third());
        auto it = models.find(file);
        if (it == models.end() || !it->second) return nullptr;
        logger().info("Loaded " + file + " with compute units: " + computeUnitsDescription(units));
        return it->second;
    };
    auto preprocessor = loadOne(preprocessorBundle, MLComputeUnits::cpuOnly);
    auto encoder = loadOne(encoderBundle, config.computeUnits);
    if (!preprocessor || !encoder)
        throw AsrModelsError::loadingFailed("Failed to load preprocessor or encoder model");

    // Decoder and joint network share one request and so one third of the bar. Both entries are
    // tested before either is dereferenced.
    auto backEnd = DownloadUtils::loadModels(repo, {decoderBundle, jointBundle}, modelsRoot,
                                             config.computeUnits, std::nullopt, third());
    auto decoder = backEnd.find(decoderBundle), joint = backEnd.find(jointBundle);
    if (decoder == backEnd.end() || !decoder->second || joint == backEnd.end() || !joint->second)
        throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");

    auto vocabulary = loadVocabulary(directory, version);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    // The first four fields have the same type, so a swapped pair would still compile: keep them
    // in the order the struct declares, encoder before preprocessor.
    return AsrModels{encoder, preprocessor,          decoder->second, joint->second,
                     config,  std::move(vocabulary), version};
}

// Uses the folder download returns, so an absent directory is resolved to the default just once.
// If the models were already there, download reports nothing and the bar starts at 0.9.
AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<MLModelConfiguration>& configuration,
                                     AsrModelVersion version, const ProgressHandler& progress) {
    const auto folder =
        download(directory, false, version, DownloadUtils::progressShare(progress, 0, 0.9));
    return load(folder, configuration, version, DownloadUtils::progressShare(progress, 0.9, 1));
}

AsrModels AsrModels::loadFromCache(const std::optional<MLModelConfiguration>& configuration,
                                   AsrModelVersion version, const ProgressHandler& progress) {
    return load(defaultCacheDirectory(version), configuration, version, progress);
}

AsrModels AsrModels::load(const std::optional<fs::path>& directory,
                          const std::optional<MLModelConfiguration>& configuration,
                          const ProgressHandler& progress) {
    return load(directory ? *directory : defaultCacheDirectory(AsrModelVersion::v3), configuration,
                AsrModelVersion::v3, progress);
}

// The Neural Engine comes from passing no configuration: load then falls back to
// defaultConfiguration. Apart from the extra log line this is a plain v3 load.
AsrModels AsrModels::loadWithANEOptimization(const std::optional<fs::path>& directory) {
    const fs::path folder = directory ? *directory : defaultCacheDirectory(AsrModelVersion::v3);
    logger().info("Loading ASR models with ANE optimization from: " + folder.string());
    return load(folder, std::nullopt, AsrModelVersion::v3, {});
}

std::map<std::int64_t, std::string> AsrModels::loadVocabulary(const fs::path& directory,
                                                              AsrModelVersion version) {
    const ModelFile file(versionFolder(directory, version), vocabularyFile);
    const fs::path& path = file.path();
    // Tested before reading so that a missing file gives modelNotFound with its path, and not the
    // loadingFailed that the handlers below raise.
    if (!somethingExists(path)) {
        logger().warning("Vocabulary file not found at " + path.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(vocabularyFile, path);
    }
    Json json;
    // The two handlers differ in what the caller learns: a ModelFile error passes its own
    // description on, while other exceptions give a general message and leave the detail to the
    // log.
    try {
        json = Json::parse(file.read(ModelFile::vocabularyMaxBytes));
    } catch (const ModelFile::Error& e) {
        logger().error(e.description());
        throw AsrModelsError::loadingFailed(e.description());
    } catch (const std::exception& e) {
        logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " +
                       velto::rt::describe(e));
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }
    // A file of another shape would give a recogniser that turns every token into nothing: it
    // is refused, as is one without a single token.
    auto vocabulary = vocabularyFromJson(json);
    if (vocabulary.empty()) {
        logger().error("Vocabulary file at " + path.string() +
                       " is not an object of token ids and texts");
        throw AsrModelsError::loadingFailed("Vocabulary file holds no tokens");
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                  path.string());
    return vocabulary;
}

// One value that is not a string empties the whole result, whereas a key that is not a number
// drops only its own entry. {"0":"a","x":"b"} gives one token, {"0":"a","1":2} gives none. The
// object test comes first, so arrays and plain values never reach the loop.
std::map<std::int64_t, std::string> AsrModels::vocabularyFromJson(const Json& json) {
    std::map<std::int64_t, std::string> vocabulary;
    if (!json.is_object() ||
        !std::all_of(json.begin(), json.end(), [](const Json& v) { return v.is_string(); }))
        return vocabulary;
    // Should two keys parse to the same id, the one met later replaces the earlier text.
    for (const auto& [key, value] : json.items())
        if (auto id = StringUtils::wholeInt64(key)) vocabulary[*id] = value.get<std::string>();
    return vocabulary;
}

}  // namespace sonaro
