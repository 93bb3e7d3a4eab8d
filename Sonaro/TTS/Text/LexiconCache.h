#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <tuple>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonaro/TTS/Text/TtsCustomLexicon.h"
#include "Sonaro/TTS/Text/TtsPhoneticOverride.h"

namespace sonaro {

// The built-in pronunciation dictionary of Kokoro synthesis, "us_lexicon_cache.json": a table
// of lower-case words and one of words whose spelling matters, their tokens filtered to the
// allowed set. Calls are serialised; the tables are handed out as shared immutable values.
class KokoroSynthesizer::LexiconCache {
public:
    // Loads the file in `folder` unless loaded already (with a case-sensitive table). Throws
    // TTSError::processingFailed when it cannot be loaded.
    void ensureLoaded(const std::filesystem::path& folder, const TtsTokenSet& allowed);
    // Whether the tables were loaded. A file that cannot be read or decoded keeps the tables
    // of the last good load, as does one of another kind than a regular file or larger than
    // maxBytes, which is never read.
    bool load(const std::filesystem::path& file, const TtsTokenSet& allowed);
    // Far above the real cache (tens of MiB for a whole language's words).
    static constexpr std::uintmax_t maxBytes = std::uintmax_t{128} << 20;
    // Entries, phoneme tokens and UTF-16 code units over both tables.
    std::tuple<std::int64_t, std::int64_t, std::int64_t> statistics() const;

    std::shared_ptr<const TtsLexicon> wordToPhonemes() const;
    std::shared_ptr<const TtsLexicon> caseSensitiveWordToPhonemes() const;
    bool isLoaded() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const TtsLexicon> wordToPhonemes_ = std::make_shared<TtsLexicon>();
    std::shared_ptr<const TtsLexicon> caseSensitiveWordToPhonemes_ = std::make_shared<TtsLexicon>();
    bool isLoaded_ = false;
};

// Makes sure the lexicon file has been fetched into the Kokoro model folder.
class LexiconAssetManager {
public:
    LexiconAssetManager();
    // Never throws: a failed download is logged and surfaces at the next load of the cache.
    void ensureLexiconCache();

private:
    AppLogger logger_;
    std::mutex mutex_;
};

}  // namespace sonaro
