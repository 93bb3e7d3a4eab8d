#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// The phoneme vocabulary of the Kokoro model: token → model input id, read from
// "vocab_index.json" in the Kokoro model folder (fetched from the repository when missing) and
// kept for the life of the process. Calls are serialised; safe from any thread.
class KokoroVocabulary {
public:
    using Map = std::unordered_map<std::string, std::int32_t>;

    static KokoroVocabulary& shared();
    KokoroVocabulary();

    // The map, loading it on the first call. Throws as loadVocabulary.
    std::shared_ptr<const Map> getVocabulary();
    // Reads the file again and replaces the map. Throws TTSError (processingFailed for a file of
    // another kind than a regular file, larger than ModelFile::vocabularyMaxBytes, unreadable
    // or malformed, ids outside 32 bits included; downloadFailed) or the file system's error
    // for the cache folder.
    void loadVocabulary();
    // Fetches the file into `cacheDirectory`/Models/kokoro. Throws TTSError::downloadFailed.
    void downloadVocabulary(const std::filesystem::path& cacheDirectory);

    bool isLoaded() const;
    std::shared_ptr<const Map> vocabulary() const;

private:
    void loadLocked();

    AppLogger logger_;
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<const Map> vocabulary_;
    bool isLoaded_ = false;
};

}  // namespace sonaro
