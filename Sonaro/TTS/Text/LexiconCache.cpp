/*
 * Keeps the two pronunciation tables of Kokoro synthesis in memory and fetches the file they come
 * from. ensureLoaded calls load, which parses the JSON, filters the tokens of each word against
 * the allowed set and replaces both tables in one go. One mutex guards the table pointers and the
 * loaded flag, and readers get shared pointers to tables that no longer change.
 * LexiconAssetManager only fetches the file and loads nothing, so it has to run before
 * ensureLoaded where the file is not yet on disk.
 */
#include "Sonaro/TTS/Text/LexiconCache.h"

#include "Sonaro/Shared/ModelFile.h"
#include "Sonaro/TTS/Kokoro/KokoroModels.h"
#include "Sonaro/TTS/TTSError.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"
#include "runtime/Json.h"

namespace sonaro {

namespace fs = std::filesystem;

namespace {

// A table of the file: an object of word → array of strings. Anything else is a decode error.
TtsLexicon decodeTable(const velto::rt::Json& json, const char* member,
                       const TtsTokenSet& allowed) {
    auto it = json.find(member);
    if (it == json.end())
        throw velto::rt::GenericError(std::string("Missing member \"") + member + "\"");
    if (!it->is_object())
        throw velto::rt::GenericError(std::string("\"") + member + "\" is not an object");
    TtsLexicon table;
    table.reserve(it->size());
    for (const auto& [word, tokens] : it->items()) {
        if (!tokens.is_array())
            throw velto::rt::GenericError(std::string("An entry of \"") + member +
                                          "\" is not an array");
        // The entry is made before its tokens are filtered, so a word whose tokens are all outside
        // the allowed set stays in the table with an empty list.
        auto& kept = table[word];
        for (const auto& token : tokens) {
            if (!token.is_string())
                throw velto::rt::GenericError(std::string("A token of \"") + member +
                                              "\" is not a string");
            const auto& t = token.get_ref<const std::string&>();
            if (allowed.count(t)) kept.push_back(t);
        }
    }
    return table;
}

}  // namespace

void KokoroSynthesizer::LexiconCache::ensureLoaded(const fs::path& folder,
                                                   const TtsTokenSet& allowed) {
    {
        // This lock must end with the block: load takes the same non-recursive mutex and would
        // deadlock under it. Two threads may both pass the check; they then load one after the
        // other.
        std::lock_guard lock(mutex_);
        if (isLoaded_ && !caseSensitiveWordToPhonemes_->empty()) return;
    }
    if (!load(folder / "us_lexicon_cache.json", allowed))
        throw TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)");
}

bool KokoroSynthesizer::LexiconCache::load(const fs::path& file, const TtsTokenSet& allowed) {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    if (!fs::exists(file, ec)) return false;
    // Both tables are decoded into locals first, so an error in the second one cannot leave a new
    // lower-case table beside an old case-sensitive one.
    TtsLexicon lower, caseSensitive;
    try {
        const auto json = velto::rt::json::parse(
            ModelFile(file.parent_path(), file.filename()).read(maxBytes));
        if (!json.is_object()) throw velto::rt::GenericError("The top level is not an object");
        lower = decodeTable(json, "lower", allowed);
        caseSensitive = decodeTable(json, "caseSensitive", allowed);
    } catch (const std::exception& e) {
        // The file is outside input: a damaged copy must not take away the tables of the last
        // good load.
        KokoroSynthesizer::logger().warning("Failed to load lexicon cache: " +
                                            velto::rt::describe(e));
        return false;
    }
    // A file without lower-case words counts as a failed load and changes nothing. An empty
    // case-sensitive table is accepted, but ensureLoaded then reads the file again on its next
    // call.
    if (lower.empty()) return false;
    // New table objects replace the old ones, so a caller still holding an earlier pointer keeps a
    // valid, unchanged table.
    wordToPhonemes_ = std::make_shared<const TtsLexicon>(std::move(lower));
    caseSensitiveWordToPhonemes_ = std::make_shared<const TtsLexicon>(std::move(caseSensitive));
    isLoaded_ = true;
    KokoroSynthesizer::logger().info(
        "Loaded lexicon cache: " + std::to_string(wordToPhonemes_->size()) + " entries");
    return true;
}

std::tuple<std::int64_t, std::int64_t, std::int64_t> KokoroSynthesizer::LexiconCache::statistics()
    const {
    std::lock_guard lock(mutex_);
    std::int64_t entries = 0, tokens = 0, units = 0;
    // Neither pointer is null, as both start as empty tables. A word "cat" with the tokens "k",
    // "a", "t" adds 1 entry, 3 tokens and 6 units; a word in both tables counts twice.
    for (const auto* table : {wordToPhonemes_.get(), caseSensitiveWordToPhonemes_.get()})
        for (const auto& [word, list] : *table) {
            ++entries;
            tokens += static_cast<std::int64_t>(list.size());
            units += static_cast<std::int64_t>(tts::utf16Length(word));
            for (const auto& t : list) units += static_cast<std::int64_t>(tts::utf16Length(t));
        }
    return {entries, tokens, units};
}

std::shared_ptr<const TtsLexicon> KokoroSynthesizer::LexiconCache::wordToPhonemes() const {
    std::lock_guard lock(mutex_);
    return wordToPhonemes_;
}

std::shared_ptr<const TtsLexicon> KokoroSynthesizer::LexiconCache::caseSensitiveWordToPhonemes()
    const {
    std::lock_guard lock(mutex_);
    return caseSensitiveWordToPhonemes_;
}

bool KokoroSynthesizer::LexiconCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

LexiconAssetManager::LexiconAssetManager() : logger_("com.sonaro.tts", "LexiconAssetManager") {}

void LexiconAssetManager::ensureLexiconCache() {
    std::lock_guard lock(mutex_);
    try {
        KokoroResourceDownloader::ensureKokoroFile("us_lexicon_cache.json");
    } catch (const std::exception& e) {
        logger_.warning("Failed to download lexicon cache: " + velto::rt::describe(e));
    }
}

}  // namespace sonaro
