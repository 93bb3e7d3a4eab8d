/*
 * Reads "word=phonemes" text into a map and answers lookups from it and two derived maps, keyed by
 * lower case and by normalizedKey. Loading checks the bytes and hands them to parse, which
 * collects entries and passes them to the constructor; that is where both derived maps are filled,
 * so merging goes through it too. Words that share a derived key compete, and selectPhonemes picks
 * one. Lookup has to fold a word with the same functions that built the keys, or entries would be
 * missed.
 */
#include "Sonaro/TTS/Text/TtsCustomLexicon.h"

#include <unicode/ustring.h>

#include <fstream>
#include <sstream>

#include "Sonaro/TTS/TTSError.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"

namespace sonaro {

using namespace tts;

namespace {

// One entry competing for a derived key. The phonemes pointer refers into entries_, so a candidate
// must not outlive the constructor's use of that map.
struct Candidate {
    std::string key;
    const std::vector<std::string>* phonemes;
    bool isCanonical;
};

// An entry written exactly like the key wins; otherwise the smallest key in code-point order
// of the composed forms, so the choice does not depend on the order the map holds them in.
const std::vector<std::string>& selectPhonemes(const std::vector<Candidate>& candidates) {
    bool anyCanonical = false;
    for (const auto& c : candidates) anyCanonical = anyCanonical || c.isCanonical;
    const Candidate* best = nullptr;
    std::string bestKey;
    for (const auto& c : candidates) {
        if (anyCanonical && !c.isCanonical) continue;
        auto key = composedNFC(c.key);
        // With "US" and "Us" both under "us", "US" wins because "S" sorts before "s"; an entry
        // "us" would beat both.
        if (!best || key < bestKey) {
            best = &c;
            bestKey = std::move(key);
        }
    }
    // Needs at least one candidate; the constructor creates each list by adding to it.
    return *best->phonemes;
}

bool isNewlineScalar(UChar32 c) {
    return isLineBreakScalar(c);
}

}  // namespace

std::string TtsCustomLexicon::normalizedKey(std::string_view word) {
    const auto lower = lowercased(u16(word));
    icu::UnicodeString out;
    for (auto [s, e] : graphemeRanges(lower)) {
        const UChar32 first = lower.char32At(s);
        // Folds an apostrophe only when it is the whole grapheme; one carrying a combining mark
        // goes through the scalar filter below.
        if (e - s == U16_LENGTH(first) && isApostropheVariant(first)) {
            out.append(u'\'');
            continue;
        }
        for (int32_t i = s; i < e;) {
            const UChar32 c = lower.char32At(i);
            if (isLetterScalar(c) || isDecimalDigitScalar(c) || c == u'\'') out.append(c);
            i = lower.moveIndex32(i, 1);
        }
    }
    return u8(out);
}

std::vector<std::string> TtsCustomLexicon::tokenizePhonemes(std::string_view text) {
    const auto trimmed = trimSpacesAndTabs(u16(text));
    std::vector<std::string> out;
    // White space is held back until another token follows, so none leads or trails: "a  b " gives
    // "a", " ", "b".
    bool pendingSpace = false;
    for (auto [s, e] : graphemeRanges(trimmed)) {
        if (isWhiteSpaceScalar(trimmed.char32At(s))) {
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out.emplace_back(" ");
        pendingSpace = false;
        out.push_back(u8(substring(trimmed, s, e)));
    }
    return out;
}

TtsCustomLexicon::TtsCustomLexicon(TtsLexicon entries) : entries_(std::move(entries)) {
    std::unordered_map<std::string, std::vector<Candidate>> lower, normalized;
    lower.reserve(entries_.size());
    normalized.reserve(entries_.size());
    for (const auto& [word, tokens] : entries_) {
        auto l = lowercased(word);
        lower[l].push_back({word, &tokens, word == l});
        auto n = normalizedKey(word);
        // A word of punctuation alone has an empty key and stays reachable only by the first two
        // lookups.
        if (!n.empty()) normalized[n].push_back({word, &tokens, word == n});
    }
    for (const auto& [key, candidates] : lower) lowercaseEntries_[key] = selectPhonemes(candidates);
    for (const auto& [key, candidates] : normalized)
        normalizedEntries_[key] = selectPhonemes(candidates);
}

TtsCustomLexicon TtsCustomLexicon::parse(std::string_view source) {
    const auto text = u16(source);
    TtsLexicon entries;
    int lineNumber = 0;
    int32_t start = 0;
    auto handle = [&](const icu::UnicodeString& rawLine) {
        // Counted before blank and comment lines are skipped, so error messages include them in
        // the number.
        ++lineNumber;
        const auto line = trimSpacesAndTabs(rawLine);
        if (line.isEmpty() || line.startsWith(u"#")) return;
        // The first "=" splits the line; later ones are phonemes: "a=b=c" maps "a" to "b", "=",
        // "c".
        const int32_t eq = line.indexOf(u'=');
        const auto n = std::to_string(lineNumber);
        if (eq < 0)
            throw TTSError::processingFailed("Invalid lexicon format at line " + n +
                                             ": missing '=' separator");
        const auto word = u8(trimSpacesAndTabs(substring(line, 0, eq)));
        const auto phonemes = trimSpacesAndTabs(substring(line, eq + 1, line.length()));
        if (word.empty())
            throw TTSError::processingFailed("Invalid lexicon format at line " + n +
                                             ": empty word");
        if (phonemes.isEmpty())
            throw TTSError::processingFailed("Invalid lexicon format at line " + n +
                                             ": empty phonemes for '" + word + "'");
        auto tokens = tokenizePhonemes(u8(phonemes));
        // Reached when the phonemes are only white space other than the spaces and tabs already
        // trimmed.
        if (tokens.empty())
            throw TTSError::processingFailed("Invalid lexicon format at line " + n +
                                             ": no valid phonemes for '" + word + "'");
        // A later line for the same word replaces the earlier one.
        entries[word] = std::move(tokens);
    };
    for (int32_t i = 0; i < text.length(); ++i) {
        if (!isNewlineScalar(text.charAt(i))) continue;
        handle(substring(text, start, i));
        start = i + 1;
    }
    // The last line may have no break after it; an empty remainder is ignored.
    handle(substring(text, start, text.length()));
    return TtsCustomLexicon(std::move(entries));
}

TtsCustomLexicon TtsCustomLexicon::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error(
            "Cannot read the lexicon", file,
            std::make_error_code(std::errc::no_such_file_or_directory));
    std::stringstream buffer;
    buffer << in.rdbuf();
    const auto text = buffer.str();
    // Text that is not UTF-8 is a read failure, not a lexicon of replacement characters.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // A counting pass without a destination: ICU reports a buffer overflow for valid text, so only
    // the two bad-character codes mean failure.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND)
        throw std::filesystem::filesystem_error(
            "The lexicon is not UTF-8 text", file,
            std::make_error_code(std::errc::illegal_byte_sequence));
    return parse(text);
}

TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
    // Words are matched exactly here, so "US" and "us" remain separate entries, and the
    // constructor chooses between them afresh.
    TtsLexicon entries = entries_;
    for (const auto& [word, tokens] : other.entries_) entries[word] = tokens;
    return TtsCustomLexicon(std::move(entries));
}

// The result points into this lexicon's maps and is valid only while they live unchanged.
const std::vector<std::string>* TtsCustomLexicon::phonemes(std::string_view word) const {
    if (entries_.empty()) return nullptr;
    const std::string w(word);
    if (auto it = entries_.find(w); it != entries_.end()) return &it->second;
    if (auto it = lowercaseEntries_.find(lowercased(w)); it != lowercaseEntries_.end())
        return &it->second;
    const auto key = normalizedKey(w);
    if (!key.empty())
        if (auto it = normalizedEntries_.find(key); it != normalizedEntries_.end())
            return &it->second;
    return nullptr;
}

}  // namespace sonaro
