/*
 * Turns the cached vocab_index.json into a map from token to 32-bit id and hands it out as a
 * shared pointer to const. The file is downloaded when it is absent from the cache, then read,
 * parsed and checked entry by entry. Loading runs under the mutex and fills a fresh map that
 * replaces the old one only after every entry has passed. A failed reload therefore leaves the
 * earlier map and the loaded flag as they were, and a caller still holding an older map keeps it
 * unchanged.
 */
#include "Sonaro/TTS/Kokoro/KokoroVocabulary.h"

#include <cmath>
#include <limits>

#include "Sonaro/Shared/Download/AssetDownloader.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/Download/ModelRegistry.h"
#include "Sonaro/Shared/ModelFile.h"
#include "Sonaro/TTS/Kokoro/KokoroModels.h"
#include "Sonaro/TTS/TTSError.h"
#include "runtime/Json.h"

namespace sonaro {

namespace fs = std::filesystem;

namespace {

constexpr const char* formatError = "Unexpected Kokoro vocabulary format";

bool fitsInt32(std::int64_t v) {
    return v >= std::numeric_limits<std::int32_t>::min() &&
           v <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

KokoroVocabulary& KokoroVocabulary::shared() {
    static KokoroVocabulary instance;
    return instance;
}

// Starting with an empty map means vocabulary() never hands out a null pointer, even before the
// first load.
KokoroVocabulary::KokoroVocabulary()
    : logger_("com.sonaro.tts", "KokoroVocabulary"), vocabulary_(std::make_shared<Map>()) {}

bool KokoroVocabulary::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

std::shared_ptr<const KokoroVocabulary::Map> KokoroVocabulary::vocabulary() const {
    std::lock_guard lock(mutex_);
    return vocabulary_;
}

std::shared_ptr<const KokoroVocabulary::Map> KokoroVocabulary::getVocabulary() {
    std::lock_guard lock(mutex_);
    // The flag is tested under the same lock that covers the load, so a second first-time caller
    // waits and then finds the map ready instead of reading the file again.
    if (!isLoaded_) loadLocked();
    return vocabulary_;
}

void KokoroVocabulary::loadVocabulary() {
    std::lock_guard lock(mutex_);
    loadLocked();
}

// The caller must hold mutex_, since the map pointer and the flag are written here without further
// locking.
void KokoroVocabulary::loadLocked() {
    const auto cache = KokoroModels::cacheDirectory();
    const ModelFile file(cache / "Models" / "kokoro", "vocab_index.json");
    if (!fs::exists(file.path())) {
        logger_.info("Vocabulary file not found in cache, downloading...");
        downloadVocabulary(cache);
    }
    std::string bytes;
    try {
        bytes = file.read(ModelFile::vocabularyMaxBytes);
    } catch (const ModelFile::Error& e) {
        logger_.error(e.description());
        throw TTSError::processingFailed(e.description());
    }
    velto::rt::Json json;
    try {
        json = velto::rt::json::parse(bytes);
    } catch (const std::exception&) {
        // A parse failure becomes a null value, so broken JSON and JSON of the wrong kind both end
        // in the format error below.
        json = nullptr;
    }
    if (!json.is_object()) {
        logger_.error("Unexpected vocabulary JSON structure");
        throw TTSError::processingFailed(formatError);
    }
    auto vocab = json.find("vocab");
    if (vocab == json.end() || !vocab->is_object()) {
        logger_.error("Missing 'vocab' key in vocabulary JSON");
        throw TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary");
    }
    // Only chooses the wording of the final log line: a single non-integer value is enough for
    // "generic map".
    bool integerForm = true;
    for (const auto& [token, value] : vocab->items())
        integerForm = integerForm && value.is_number_integer();
    auto map = std::make_shared<Map>();
    map->reserve(vocab->size());
    // Ids come from outside: one that does not fit 32 bits rejects the file instead of
    // wrapping into another token's id.
    auto reject = [&](const std::string& token) {
        logger_.error("Vocabulary id of token " + token + " does not fit 32 bits");
        throw TTSError::processingFailed(formatError);
    };
    for (const auto& [token, value] : vocab->items()) {
        if (value.is_number_integer()) {
            // An unsigned value above the signed 64-bit maximum is caught before conversion.
            // Otherwise 18446744073709551615 would turn into -1, which fits 32 bits and would pass
            // the next check.
            const auto id = value.is_number_unsigned() &&
                                    value.get<std::uint64_t>() >
                                        std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                ? std::optional<std::int64_t>()
                                : std::optional<std::int64_t>(value.get<std::int64_t>());
            if (!id || !fitsInt32(*id)) reject(token);
            (*map)[token] = static_cast<std::int32_t>(*id);
        } else if (value.is_number_float()) {
            const double d = value.get<double>();
            // The bounds lie one outside the int32 range because the fraction is cut off
            // afterwards: 2147483647.9 becomes 2147483647 and is kept, while 2147483648.0 is
            // rejected. Values that are neither integer nor float are left out of the map without
            // an error.
            if (!std::isfinite(d) || d <= -2147483649.0 || d >= 2147483648.0) reject(token);
            (*map)[token] = static_cast<std::int32_t>(std::trunc(d));
        }
    }
    vocabulary_ = map;
    isLoaded_ = true;
    logger_.info("Loaded " + std::to_string(map->size()) + " vocabulary entries from " +
                 (integerForm ? "integer map" : "generic map"));
}

void KokoroVocabulary::downloadVocabulary(const fs::path& cacheDirectory) {
    const auto folder = cacheDirectory / "Models" / "kokoro";
    // Runs outside the try block, so a folder that cannot be created surfaces as the file system's
    // own error and not as downloadFailed.
    fs::create_directories(folder);
    AssetDownloader::Descriptor descriptor{
        "vocab_index.json",
        ModelRegistry::resolveModelURL(KokoroResourceDownloader::kokoroRepository, "vocab_index.json"),
        folder / "vocab_index.json", true,
        AssetDownloader::TransferMode::data(
            [](const std::string& body, const fs::path& destination) {
                AssetDownloader::writeAtomically(body, destination);
            })};
    try {
        AssetDownloader::ensure(descriptor, *DownloadUtils::sharedSession(), logger_);
    } catch (const ModelRegistry::Error&) {
        // Registry errors pass through unchanged; this handler has to stay ahead of the general
        // one, which rewraps what it catches as downloadFailed.
        throw;
    } catch (const std::exception& e) {
        const auto reason = velto::rt::describe(e);
        logger_.error("Failed to download vocabulary: " + reason);
        throw TTSError::downloadFailed("Failed to obtain Kokoro vocabulary: " + reason);
    }
}

}  // namespace sonaro
