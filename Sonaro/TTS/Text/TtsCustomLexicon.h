#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonaro {

// Word → phoneme tokens.
using TtsLexicon = std::unordered_map<std::string, std::vector<std::string>>;

// The user's pronunciation dictionary ("word=phonemes" lines, "#" comments). A word is found as
// written, by its lower-case form, or by its form without punctuation and with one apostrophe
// style. Immutable once built; share freely between threads.
class TtsCustomLexicon {
public:
    TtsCustomLexicon() = default;
    explicit TtsCustomLexicon(TtsLexicon entries);
    static TtsCustomLexicon empty() { return {}; }
    // Throws TTSError::processingFailed naming the first bad line.
    static TtsCustomLexicon parse(std::string_view source);
    // The file read as UTF-8 text; a read error is thrown as the file system's error.
    static TtsCustomLexicon load(const std::filesystem::path& file);

    // This lexicon with every entry of `other` added or replacing the entry of the same word.
    TtsCustomLexicon merged(const TtsCustomLexicon& other) const;
    // Exact word, then lower case, then the normalised key; no vocabulary filtering.
    const std::vector<std::string>* phonemes(std::string_view word) const;

    const TtsLexicon& entries() const { return entries_; }
    const TtsLexicon& lowercaseEntries() const { return lowercaseEntries_; }
    const TtsLexicon& normalizedEntries() const { return normalizedEntries_; }

    // Lower case; apostrophe variants as "'"; only letters, decimal digits and "'" kept.
    static std::string normalizedKey(std::string_view word);
    // One token per non-white character (grapheme), one " " per run of white space between.
    static std::vector<std::string> tokenizePhonemes(std::string_view text);

private:
    TtsLexicon entries_, lowercaseEntries_, normalizedEntries_;
};

}  // namespace sonaro
