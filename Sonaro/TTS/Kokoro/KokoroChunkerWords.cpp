// Word phoneme resolution of the Kokoro chunker: lexicons, inflection rules, the
// grapheme-to-phoneme model, number words and letter names.
#include <map>

#include "Sonaro/TTS/Kokoro/KokoroChunker.h"
#include "Sonaro/TTS/Text/SpellOutFormatter.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"

namespace sonaro {

using namespace tts;

namespace {

using Tokens = std::vector<std::string>;

// Keeps the order and repeats of the tokens and silently drops those outside the allowed set. The
// result can be empty; the callers here take that as no pronunciation rather than as a silent
// word.
Tokens restricted(const Tokens& tokens, const TtsTokenSet& allowed) {
    Tokens out;
    out.reserve(tokens.size());
    for (const auto& t : tokens)
        if (allowed.count(t)) out.push_back(t);
    return out;
}

bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Counts user-perceived characters, so an accented letter of two bytes counts once; for pure ASCII
// the byte count serves and the conversion is skipped. The length limits of the inflection rules
// use this count, while their cuts are in bytes, which works because the suffixes they cut are
// ASCII.
std::size_t characterCount(const std::string& s) {
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    return ascii ? s.size() : graphemeRanges(u16(s)).size();
}

// Takes the leading character, not the leading byte: "əl" gives "ə". The second byte is checked
// too, because an ASCII letter followed by a combining mark forms one character and has to go
// through the grapheme split.
std::string firstCharacter(const std::string& token) {
    if (token.empty()) return {};
    if (static_cast<unsigned char>(token[0]) < 0x80 &&
        (token.size() == 1 || static_cast<unsigned char>(token[1]) < 0x80))
        return token.substr(0, 1);
    auto chars = graphemes(token);
    return chars.empty() ? std::string() : chars.front();
}

// Whether the character is one of the characters of `set` (each one scalar).
bool inSet(const std::string& character, std::string_view set) {
    if (character.empty()) return false;
    // Compares whole scalars, since a plain byte search could match part of a multi-byte symbol. A
    // character made of several scalars therefore matches nothing.
    for (const auto& c : scalarStrings(set))
        if (c == character) return true;
    return false;
}

// Symbols after which the past tense and gerund suffixes turn a final "t" into "ɾ". Case matters:
// "i" and "I" are separate entries.
constexpr std::string_view vowelCharacters = "AIOWYiuæɑəɛɪɹʊʌ";

// The stem's tokens, restricted, with the suffix of the rule; nothing when none is left.
std::optional<Tokens> fromStem(const TtsLexicon& lexicon, const std::string& stem,
                               const TtsTokenSet& allowed, Tokens (*suffix)(Tokens), bool& found) {
    auto it = lexicon.find(stem);
    if (it == lexicon.end()) return std::nullopt;
    // Set on the lexicon hit itself, before the filter. A caller can thus tell "stem unknown, try
    // another spelling" from "stem known but none of its tokens allowed", which ends its search.
    found = true;
    auto tokens = restricted(it->second, allowed);
    if (tokens.empty()) return std::nullopt;
    return suffix(std::move(tokens));
}

// Last resort of resolvePhonemes. The keys are lower case because they are matched against the
// output of lookupKey, and the lists still pass the allowed-token filter. In "w", "əl" is a single
// token, so the filter keeps or drops it as a whole.
const std::map<std::string, Tokens>& letterNamePhonemes() {
    static const std::map<std::string, Tokens> table = {{"a", {"e", "ɪ"}},
                                                        {"b", {"b", "i"}},
                                                        {"c", {"s", "i"}},
                                                        {"d", {"d", "i"}},
                                                        {"e", {"i"}},
                                                        {"f", {"ɛ", "f"}},
                                                        {"g", {"ʤ", "i"}},
                                                        {"h", {"e", "ɪ", "ʧ"}},
                                                        {"i", {"a", "ɪ"}},
                                                        {"j", {"ʤ", "e"}},
                                                        {"k", {"k", "e"}},
                                                        {"l", {"ɛ", "l"}},
                                                        {"m", {"ɛ", "m"}},
                                                        {"n", {"ɛ", "n"}},
                                                        {"o", {"o"}},
                                                        {"p", {"p", "i"}},
                                                        {"q", {"k", "j", "u"}},
                                                        {"r", {"ɑ", "r"}},
                                                        {"s", {"ɛ", "s"}},
                                                        {"t", {"t", "i"}},
                                                        {"u", {"j", "u"}},
                                                        {"v", {"v", "i"}},
                                                        {"w", {"d", "ʌ", "b", "əl", "j", "u"}},
                                                        {"x", {"ɛ", "k", "s"}},
                                                        {"y", {"w", "a", "ɪ"}},
                                                        {"z", {"z", "i"}}};
    return table;
}

}  // namespace

// Lower-cases the word and keeps just letters, decimal digits and the ASCII apostrophe: "Don't"
// becomes "don't" and "U.S." becomes "us". The apostrophe has to survive for the "'s" case of
// pluralPhonemes. A word of punctuation alone gives an empty key.
std::string KokoroChunker::lookupKey(std::string_view word) {
    bool ascii = true;
    for (unsigned char c : word) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out;
        out.reserve(word.size());
        for (char c : word) {
            if (c >= 'A' && c <= 'Z')
                out.push_back(static_cast<char>(c - 'A' + 'a'));
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'')
                out.push_back(c);
        }
        return out;
    }
    const auto lower = lowercased(u16(word));
    icu::UnicodeString out;
    // Steps by code point, not by UTF-16 unit, so a letter stored as a surrogate pair is tested
    // and copied whole.
    for (int32_t i = 0; i < lower.length();) {
        const UChar32 c = lower.char32At(i);
        if (isLetterScalar(c) || isDecimalDigitScalar(c) || c == u'\'') out.append(c);
        i = lower.moveIndex32(i, 1);
    }
    return u8(out);
}

std::vector<std::string> KokoroChunker::appendPluralSuffix(std::vector<std::string> tokens) {
    // Without a last sound there is nothing to choose the ending by, so the tokens come back
    // unchanged.
    if (tokens.empty() || tokens.back().empty()) return tokens;
    const auto c = firstCharacter(tokens.back());
    // The last sound picks the ending: a stem ending in "t" gets "s", one ending in "s" gets "ᵻ",
    // "z", and one ending in "g" gets "z".
    if (inSet(c, "ptkfθ"))
        tokens.emplace_back("s");
    else if (inSet(c, "szʃʒʧʤ"))
        tokens.insert(tokens.end(), {"ᵻ", "z"});
    else
        tokens.emplace_back("z");
    return tokens;
}

std::vector<std::string> KokoroChunker::appendPastTenseSuffix(std::vector<std::string> tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    const auto c = firstCharacter(tokens.back());
    // "t" is left out of this set on purpose: it is voiceless like the others but needs a syllable
    // of its own, handled in the last two branches.
    if (inSet(c, "pkfθʃsʧ")) {
        tokens.emplace_back("t");
    } else if (c == "d") {
        tokens.insert(tokens.end(), {"ᵻ", "d"});
    } else if (c != "t") {
        tokens.emplace_back("d");
    } else if (tokens.size() > 1 &&
               inSet(firstCharacter(tokens[tokens.size() - 2]), vowelCharacters)) {
        // The "t" is replaced, not followed: "w", "A", "t" becomes "w", "A", "ɾ", "ᵻ", "d".
        tokens.pop_back();
        tokens.insert(tokens.end(), {"ɾ", "ᵻ", "d"});
    } else {
        // Reached for a "t" after a consonant or standing alone, which stays: "w", "ɑ", "n", "t"
        // gains "ᵻ", "d".
        tokens.insert(tokens.end(), {"ᵻ", "d"});
    }
    return tokens;
}

std::vector<std::string> KokoroChunker::appendGerundSuffix(std::vector<std::string> tokens) {
    if (tokens.empty() || tokens.back().empty()) return tokens;
    const auto c = firstCharacter(tokens.back());
    // The size test comes first because the next condition reads the token before the last. As in
    // the past tense, a "t" after a vowel is replaced by "ɾ"; otherwise the stem stays whole.
    if (c == "t" && tokens.size() > 1 &&
        inSet(firstCharacter(tokens[tokens.size() - 2]), vowelCharacters)) {
        tokens.pop_back();
        tokens.insert(tokens.end(), {"ɾ", "ɪ", "ŋ"});
    } else {
        tokens.insert(tokens.end(), {"ɪ", "ŋ"});
    }
    return tokens;
}

// Tries stems from the shortest cut to the longest and stops at the first one in the lexicon. With
// "box" but not "boxe" listed, "boxes" misses on the first cut and matches on the second. A listed
// stem without allowed tokens also ends the search, with no result.
std::optional<std::vector<std::string>> KokoroChunker::pluralPhonemes(const std::string& key,
                                                                      const TtsLexicon& lexicon,
                                                                      const TtsTokenSet& allowed) {
    if (!endsWith(key, "s")) return std::nullopt;
    const auto length = characterCount(key);
    if (length < 3) return std::nullopt;
    bool found = false;
    auto attempt = [&](const std::string& stem) {
        return fromStem(lexicon, stem, allowed, appendPluralSuffix, found);
    };
    // Keeps a word such as "glass" from being read as the plural of "glas".
    if (!endsWith(key, "ss")) {
        auto r = attempt(key.substr(0, key.size() - 1));
        if (found) return r;
    }
    // "es" needs at least five characters, so "goes" is not cut to "go" here, while "'s" has no
    // such limit. Words in "ies" are left to the next step.
    if (endsWith(key, "'s") || (length > 4 && endsWith(key, "es") && !endsWith(key, "ies"))) {
        auto r = attempt(key.substr(0, key.size() - 2));
        if (found) return r;
    }
    // "cities" becomes "cit" plus "y". Four-letter words such as "ties" can match only through the
    // first cut, as "tie".
    if (length > 4 && endsWith(key, "ies")) {
        auto r = attempt(key.substr(0, key.size() - 3) + "y");
        if (found) return r;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> KokoroChunker::pastTensePhonemes(
    const std::string& key, const TtsLexicon& lexicon, const TtsTokenSet& allowed) {
    if (!endsWith(key, "ed") || characterCount(key) <= 4) return std::nullopt;
    bool found = false;
    // Cutting just the "d" comes first, so that "baked" finds "bake" before "bak" is considered.
    auto r =
        fromStem(lexicon, key.substr(0, key.size() - 1), allowed, appendPastTenseSuffix, found);
    if (found) return r;
    // For "agreed" the stem "agree" has just been tried; cutting two letters would leave "agre",
    // so the rule gives up.
    if (endsWith(key, "eed")) return std::nullopt;
    r = fromStem(lexicon, key.substr(0, key.size() - 2), allowed, appendPastTenseSuffix, found);
    if (found) return r;
    return std::nullopt;
}

std::optional<std::vector<std::string>> KokoroChunker::gerundPhonemes(const std::string& key,
                                                                      const TtsLexicon& lexicon,
                                                                      const TtsTokenSet& allowed) {
    if (!endsWith(key, "ing")) return std::nullopt;
    const auto length = characterCount(key);
    if (length < 5) return std::nullopt;
    const auto stem = key.substr(0, key.size() - 3);
    bool found = false;
    // At five characters the bare stem is skipped: "using" must not be read as "us" plus "ing",
    // and goes straight to "use".
    if (length > 5) {
        auto r = fromStem(lexicon, stem, allowed, appendGerundSuffix, found);
        if (found) return r;
    }
    auto r = fromStem(lexicon, stem + "e", allowed, appendGerundSuffix, found);
    if (found) return r;
    if (length < 6) return std::nullopt;
    // Undoes spelling changes before "ing": "running" leaves "runn", shortened to "run", and
    // "picnicking" leaves "picnick", shortened to "picnic". Whole characters are compared, and the
    // cut uses the byte size of the last one. If neither pattern applies, the lookup below repeats
    // the stem that already missed and the rule yields nothing.
    const auto chars = graphemes(stem);
    if (chars.size() <= 1) return std::nullopt;
    const auto& last = chars[chars.size() - 1];
    const auto& previous = chars[chars.size() - 2];
    std::string shortened = stem;
    if ((last == previous && inSet(last, "bcdgklmnprstvxz")) || (last == "k" && previous == "c"))
        shortened = stem.substr(0, stem.size() - last.size());
    r = fromStem(lexicon, shortened, allowed, appendGerundSuffix, found);
    if (found) return r;
    return std::nullopt;
}

// Accepts text made up entirely of decimal digits, so a sign, a decimal point or a mixed key such
// as "3d" gives nothing. The number is spelled out and split at hyphens and white space:
// "forty-two" yields "forty" and "two".
std::optional<std::vector<std::string>> KokoroChunker::spelledOutNumberWords(
    std::string_view text) {
    if (text.empty()) return std::nullopt;
    const auto u = u16(text);
    for (int32_t i = 0; i < u.length();) {
        if (!isDecimalDigitScalar(u.char32At(i))) return std::nullopt;
        i = u.moveIndex32(i, 1);
    }
    auto n = parseInt64(u);
    if (!n) return std::nullopt;
    auto words = spellOutFormatter().string(*n);
    if (!words) return std::nullopt;
    const auto lower = lowercased(*words);
    std::vector<std::string> pieces;
    std::string piece;
    for (const auto& c : scalarStrings(lower)) {
        const UChar32 scalar = u16(c).char32At(0);
        if (c == "-" || isWhiteSpaceScalar(scalar)) {
            // Adjacent separators must not produce empty words, which would later fail their
            // lookup and reject the whole number.
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    if (pieces.empty()) return std::nullopt;
    return pieces;
}

// Tries the sources in a fixed order and returns the first non-empty token list: lexicons,
// inflection rules, phonemizer, number words, letter names. On failure it records the key, not the
// word as written, in missingWords. The phonemizer must be set, because calling an empty
// std::function throws.
std::optional<std::vector<std::string>> KokoroChunker::resolvePhonemes(
    const std::string& word, const std::string& key, const TtsLexicon& lexicon,
    const TtsLexicon& caseSensitiveLexicon, const TtsTokenSet& allowed,
    std::set<std::string>& missingWords, const Phonemizer& phonemizer) {
    const Tokens* found = nullptr;
    std::optional<Tokens> derived;
    // The exact spelling wins over the key, and both win over the general lexicon, so an entry
    // that depends on capitals is not hidden by its lower-case namesake.
    if (!caseSensitiveLexicon.empty()) {
        if (auto it = caseSensitiveLexicon.find(word); it != caseSensitiveLexicon.end())
            found = &it->second;
        else if (auto k = caseSensitiveLexicon.find(key); k != caseSensitiveLexicon.end())
            found = &k->second;
    }
    if (!found && !lexicon.empty())
        if (auto it = lexicon.find(key); it != lexicon.end()) found = &it->second;
    if (!found) {
        // The inflection rules restrict and suffix on their own; an empty result is "no list".
        bool ruleMatched = false;
        for (auto rule : {pluralPhonemes, pastTensePhonemes, gerundPhonemes}) {
            derived = rule(key, lexicon, allowed);
            if (derived) {
                ruleMatched = true;
                break;
            }
        }
        if (ruleMatched) return derived;
    } else {
        // A direct lexicon entry is final: if the filter leaves nothing of it, the word counts as
        // missing and none of the later sources is asked.
        auto tokens = restricted(*found, allowed);
        if (!tokens.empty()) return tokens;
        missingWords.insert(key);
        return std::nullopt;
    }

    if (auto predicted = phonemizer(key)) {
        auto tokens = restricted(*predicted, allowed);
        if (!tokens.empty()) return tokens;
    }

    // Reached for digits only when the phonemizer gave no usable tokens for the key itself.
    if (auto numberWords = spelledOutNumberWords(key)) {
        Tokens joined;
        bool complete = true;
        for (std::size_t i = 0; i < numberWords->size() && complete; ++i) {
            const auto& w = (*numberWords)[i];
            Tokens tokens;
            // A number word listed in the lexicon is not passed to the phonemizer, even if the
            // filter empties its entry.
            if (auto it = lexicon.find(w); !lexicon.empty() && it != lexicon.end()) {
                tokens = restricted(it->second, allowed);
            } else if (auto predicted = phonemizer(w)) {
                tokens = restricted(*predicted, allowed);
            }
            // All or nothing: one unpronounceable word discards the whole number, since speaking
            // the rest would say a different value.
            if (tokens.empty()) {
                complete = false;
                break;
            }
            if (i > 0) joined.emplace_back(" ");
            joined.insert(joined.end(), tokens.begin(), tokens.end());
        }
        if (complete) {
            // The words were filtered already; this second pass is for the " " separators, which
            // drop out if the token set has no space.
            auto tokens = restricted(joined, allowed);
            if (!tokens.empty()) return tokens;
        }
    }

    if (auto it = letterNamePhonemes().find(key); it != letterNamePhonemes().end()) {
        auto tokens = restricted(it->second, allowed);
        if (!tokens.empty()) return tokens;
    }
    missingWords.insert(key);
    return std::nullopt;
}

}  // namespace sonaro
