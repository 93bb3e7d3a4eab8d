/*
 * Locates, downloads, repairs and warms up the speech models, and fetches the single resource and
 * voice files kept beside them. download() turns the requested variants into bundle names, loads
 * them under one process-wide lock, deletes bundles that do not load and tries once more, then
 * warms up each model after the lock is released. Input lengths are read from a model's own
 * description, with fixed fallbacks. The functions that fetch by name check the name before it
 * becomes part of a path or URL; they turn download errors into TTSError but let cancellation
 * through unchanged.
 */
#include "Sonaro/TTS/Kokoro/KokoroModels.h"

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Sonaro/Shared/ApplicationSupport.h"
#include "Sonaro/Shared/Download/AssetDownloader.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "Sonaro/Shared/SystemInfo.h"
#include "Sonaro/TTS/Kokoro/KokoroConstants.h"
#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonaro/TTS/TTSError.h"
#include "platform/ml/MLModel.h"

namespace sonaro {

namespace fs = std::filesystem;
namespace ml = velto::platform::ml;

namespace {

// Built on first use; C++ runs the initialisation of a local static once, even when several
// threads arrive together.
const AppLogger& modelsLogger() {
    static const AppLogger logger("KokoroModels");
    return logger;
}

const AppLogger& downloaderLogger() {
    static const AppLogger logger("KokoroResourceDownloader");
    return logger;
}

// True for an empty string, since no character fails, so the callers test for emptiness
// themselves. allowDot admits '-' as well as '.', and a slash is refused either way.
bool allOf(std::string_view s, bool allowDot) {
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || (allowDot && (c == '.' || c == '-'));
        if (!ok) return false;
    }
    return true;
}

// Reads the last dimension of the named input: a shape of {1, 200} gives 200. A missing input, one
// without an array constraint, a shape of fewer than two dimensions, or a last dimension outside 1
// to 1048576 gives the fallback. The upper bound also keeps the cast to int in range.
int inferLength(const ml::MLModel& model, const char* input, int fallback) {
    const auto& inputs = model.modelDescription().inputDescriptionsByName;
    auto it = inputs.find(input);
    if (it == inputs.end() || !it->second.multiArrayConstraint) return fallback;
    const auto& shape = it->second.multiArrayConstraint->shape;
    if (shape.size() < 2 || shape.back() <= 0 || shape.back() > (1 << 20)) return fallback;
    return static_cast<int>(shape.back());
}

// Loads, the repair of a failed load and its second load run one at a time.
std::mutex& loaderMutex() {
    // Shared by the whole process, so one download() call cannot delete a bundle while another is
    // loading it.
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// Dots and slashes are refused, so a name that passes stays a single file name when it is placed
// in "voices/<name>.json".
bool KokoroConstants::isValidVoiceName(std::string_view name) {
    return !name.empty() && name.size() <= 64 && allOf(name, false);
}

// The first character is held to the stricter set, so ".." and "-x" fail while "vocab.json"
// passes.
bool KokoroConstants::isValidResourceName(std::string_view name) {
    return !name.empty() && name.size() <= 128 && allOf(name.substr(0, 1), false) &&
           allOf(name, true);
}

std::set<KokoroModels::Variant> KokoroModels::availableVariants() const {
    std::set<Variant> out;
    for (const auto& [v, m] : kokoroModels) out.insert(v);
    return out;
}

// Gives null, not an exception, for a variant that is not in the map.
std::shared_ptr<ml::MLModel> KokoroModels::model(Variant variant) const {
    auto it = kokoroModels.find(variant);
    return it == kokoroModels.end() ? nullptr : it->second;
}

std::string_view KokoroModels::label(Variant variant) {
    return variant == Variant::fiveSecond ? "5s" : "15s";
}

fs::path KokoroModels::cacheDirectory() {
    auto dir = userCacheDirectory();
    // Having no cache folder is reported with the exception type that create_directories throws,
    // so a caller has one kind of failure to handle.
    if (!dir)
        throw fs::filesystem_error("No home folder for the speech synthesis cache",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    fs::create_directories(*dir);
    return *dir;
}

fs::path KokoroModels::kokoroDirectory() {
    return cacheDirectory() / "Models" / "kokoro";
}

int inferTokenLength(const ml::MLModel& model) { return inferLength(model, "input_ids", 124); }

int inferReferenceDimension(const ml::MLModel& model) { return inferLength(model, "ref_s", 256); }

void KokoroModels::warmUp(const ml::MLModel& model, Variant variant) {
    try {
        // The lengths come from the model so that the arrays match its inputs; max keeps each
        // dimension at 1 or more.
        const std::int64_t t = std::max(1, inferTokenLength(model));
        const std::int64_t r = std::max(1, inferReferenceDimension(model));
        auto ids = ml::MLMultiArray::make({1, t}, ml::MLMultiArrayDataType::int32);
        auto mask = ml::MLMultiArray::make({1, t}, ml::MLMultiArrayDataType::int32);
        // The ids and the voice vector keep the zeros they start with, while the mask marks every
        // position as in use.
        mask->fill(1);
        auto ref = ml::MLMultiArray::make({1, r}, ml::MLMultiArrayDataType::float32);
        ml::MLMultiArray::Shape phaseShape{1, 9};
        const auto& inputs = model.modelDescription().inputDescriptionsByName;
        if (auto it = inputs.find("random_phases");
            it != inputs.end() && it->second.multiArrayConstraint) {
            // The model's own shape replaces {1, 9}. Dimensions below 1 are raised to 1, so {0, 9}
            // becomes {1, 9} and the array is not empty.
            phaseShape = it->second.multiArrayConstraint->shape;
            for (auto& d : phaseShape)
                if (d < 1) d = 1;
        }
        auto phases = ml::MLMultiArray::make(phaseShape, ml::MLMultiArrayDataType::float32);
        auto input = ml::MLDictionaryFeatureProvider::withArrays(
            {{"input_ids", ids}, {"attention_mask", mask}, {"ref_s", ref}, {"random_phases", phases}});
        model.prediction(*input);
    } catch (const std::exception& e) {
        modelsLogger().warning("Warm-up prediction failed for variant " +
                               std::string(label(variant)) + ": " + velto::rt::describe(e));
    }
}

KokoroModels KokoroModels::download(const std::optional<std::set<Variant>>& variants,
                              const std::optional<fs::path>& directory,
                              const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path base = directory ? *directory : defaultCacheDirectory();
    const fs::path modelsFolder = base / KokoroConstants::modelsDirectoryName;
    std::vector<Variant> requested;
    if (!variants || variants->empty()) {
        requested = {Variant::fiveSecond, Variant::fifteenSecond};
    } else {
        // The set's own order is replaced by file name order, which also decides the order of the
        // names handed to the loader and of the warm-up log lines.
        requested.assign(variants->begin(), variants->end());
        std::sort(requested.begin(), requested.end(),
                  [](Variant a, Variant b) { return a.fileName() < b.fileName(); });
    }
    std::vector<std::string> names;
    for (auto v : requested) names.emplace_back(v.fileName());
    std::optional<std::string> variantArgument;
    // Set for a single variant; with both requested it stays empty.
    if (requested.size() == 1) variantArgument = names.front();

    SystemInfo::reportOnce(DownloadUtils::logger());
    DownloadUtils::LoadedModels loaded;
    {
        std::lock_guard lock(loaderMutex());
        auto load = [&] {
            return DownloadUtils::loadModelsOnce(Repo::kokoro, names, modelsFolder,
                                                 ml::MLComputeUnits::cpuAndGPU, variantArgument,
                                                 progressHandler);
        };
        try {
            loaded = load();
        } catch (const velto::rt::CancellationError&) {
            // Caught ahead of the general handler, so a cancelled load does not start the repair
            // below.
            throw;
        } catch (const std::exception& e) {
            DownloadUtils::logger().warning("First load failed: " + velto::rt::describe(e));
            // Only a requested bundle that does not load is removed; the vocabulary, lexicon,
            // grapheme-to-phoneme and voice files beside it are kept.
            const auto repoFolder = DownloadUtils::repositoryFolder(Repo::kokoro, modelsFolder);
            bool removed = false;
            for (const auto& name : names) {
                const auto bundle = repoFolder / name;
                std::error_code ec;
                // Symbolic links and missing bundles are passed over, so neither is deleted nor
                // counted as repaired.
                if (fs::is_symlink(bundle, ec) || !fs::exists(bundle, ec)) continue;
                try {
                    // Loading the bundles one by one shows which of them is bad; the loaded model
                    // is dropped at once.
                    ml::MLModel::load(bundle);
                } catch (const std::exception&) {
                    DownloadUtils::logger().info("Deleting corrupt " + name +
                                                 " and re-downloading…");
                    fs::remove_all(bundle, ec);
                    removed = true;
                }
            }
            // With nothing deleted, a second try would meet the same files, so the caller gets the
            // error of the first load. The inner handler has ended by now, which is why a bare
            // throw refers to that first error.
            if (!removed) throw;
            // There is no third try: an error here goes to the caller.
            loaded = load();
        }
    }

    ModelMap models;
    for (std::size_t i = 0; i < requested.size(); ++i) {
        auto it = loaded.find(names[i]);
        // requested[i] and names[i] describe the same variant. One missing or null model fails the
        // whole call, so the returned map has a model for every variant requested.
        if (it == loaded.end() || !it->second) throw TTSError::modelNotFound(names[i]);
        models[requested[i]] = it->second;
    }
    std::map<Variant, double> elapsed;
    for (const auto& [variant, model] : models) {
        const auto start = std::chrono::steady_clock::now();
        // warmUp logs its errors instead of throwing them, so a model whose trial prediction
        // failed is still returned and still gets a time.
        warmUp(*model, variant);
        elapsed[variant] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    for (auto v : requested) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f", elapsed[v]);
        modelsLogger().info("Warm-up completed for " + std::string(label(v)) + " in " + seconds +
                            "s");
    }
    return KokoroModels{std::move(models)};
}

fs::path KokoroResourceDownloader::ensureResource(std::string_view name) {
    if (!KokoroConstants::isValidResourceName(name))
        throw TTSError::modelNotFound("Failed to download resource: invalid file name");
    const auto folder = KokoroModels::kokoroDirectory();
    fs::create_directories(folder);
    const auto destination = folder / std::string(name);
    // A file that is already there is returned as it is, without a look at its contents.
    if (fs::exists(destination)) return destination;
    try {
        AssetDownloader::Descriptor descriptor{
            std::string(name), ModelRegistry::resolveModelURL(kokoroRepository, name), destination,
            true, AssetDownloader::TransferMode::data()};
        return AssetDownloader::ensure(descriptor, *DownloadUtils::sharedSession(),
                                       downloaderLogger());
    } catch (const velto::rt::CancellationError&) {
        // Cancellation keeps its own type, so the caller can tell it from a failed download.
        throw;
    } catch (const std::exception& e) {
        throw TTSError::modelNotFound("Failed to download " + std::string(name) + ": " +
                                      velto::rt::describe(e));
    }
}

fs::path KokoroResourceDownloader::voicesDirectory() {
    auto folder = KokoroModels::kokoroDirectory() / "voices";
    fs::create_directories(folder);
    return folder;
}

ModelFile KokoroResourceDownloader::voiceFile(std::string_view voice) {
    return {KokoroModels::kokoroDirectory(), fs::path("voices") / (std::string(voice) + ".json")};
}

void KokoroResourceDownloader::ensureVoiceEmbedding(std::string_view voice,
                                                 std::optional<int> expectedDimension) {
    const std::string name(voice);
    if (!KokoroConstants::isValidVoiceName(name))
        throw TTSError::modelNotFound("Voice embedding unavailable: invalid voice name");
    voicesDirectory();  // where the fetched file is stored
    const auto stored = voiceFile(name);
    const auto& target = stored.path();
    std::error_code ec;
    if (fs::exists(target, ec)) {
        std::string problem;
        try {
            // checkVoiceFile returns a description of what is wrong, or nothing for a usable file,
            // and then no download is made. A file that cannot be read throws ModelFile::Error
            // instead; both failures go on to the fetch.
            if (!KokoroSynthesizer::checkVoiceFile(stored.read(voiceMaxBytes), name,
                                                   expectedDimension))
                return;
        } catch (const ModelFile::Error& e) {
            problem = " (" + e.description() + ")";
        }
        downloaderLogger().warning("Stored voice embedding for " + name + " is unusable" +
                                   problem + "; fetching it again");
    }
    // The new bytes are checked before the write, so a bad download leaves the stored file as it
    // was.
    auto bytes = fetchVoiceEmbeddingData(name);
    if (auto problem = KokoroSynthesizer::checkVoiceFile(bytes, name, expectedDimension))
        throw TTSError::modelNotFound("Voice embedding JSON unusable for " + name + ": " +
                                      *problem);
    AssetDownloader::writeAtomically(bytes, target);
    downloaderLogger().info("Voice embedding cached: " + name);
}

std::string KokoroResourceDownloader::fetchVoiceEmbeddingData(std::string_view voice) {
    const std::string name(voice);
    // Tested here as well as in ensureVoiceEmbedding, because this function can be called directly
    // and builds a URL from the name.
    if (!KokoroConstants::isValidVoiceName(name))
        throw TTSError::modelNotFound("Voice embedding unavailable: invalid voice name");
    const auto url = ModelRegistry::resolveModelURL(kokoroRepository, "voices/" + name + ".json");
    const std::string description = name + " voice embedding JSON";
    downloaderLogger().debug("Fetching " + description + " from " + url.absoluteString());
    try {
        auto body = AssetDownloader::fetchData(url, description, *DownloadUtils::sharedSession(),
                                               downloaderLogger());
        downloaderLogger().info("Downloaded voice embedding JSON for " + name);
        return body;
    } catch (const velto::rt::CancellationError&) {
        throw;
    } catch (const std::exception& e) {
        throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + name + ": " +
                                      velto::rt::describe(e));
    }
}

}  // namespace sonaro
