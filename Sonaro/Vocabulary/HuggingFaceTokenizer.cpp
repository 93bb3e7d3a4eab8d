/*
 * Turns text into token ids by byte-pair merging, following a Hugging Face tokenizer.json.
 * fromDefinition reads the JSON once into a Model holding the vocabulary, ranked merges, added
 * tokens and two closures, one that normalises text and one that cuts it into pieces. Encoding
 * finds added tokens in the raw text, then passes each stretch between them through both closures
 * and encodeWord, appending ids in text order. A definition that cannot be honoured throws while
 * loading, so encoding mostly works from settings already checked.
 */
#include "Sonaro/Vocabulary/HuggingFaceTokenizer.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <unordered_map>

#include "Sonaro/Shared/ModelFile.h"
#include "Sonaro/Vocabulary/VocabularyText.h"

namespace sonaro {

using velto::rt::Json;

namespace {

using Normalize = std::function<std::string(std::string)>;
// Splits one piece of text; `first` tells whether it starts the input.
using PreTokenize = std::function<std::vector<std::string>(const std::string&, bool first)>;

// Being marked noreturn lets value-returning callers such as makeNormalizer end on a call to it.
[[noreturn]] void fail(const std::string& message) {
    throw HuggingFaceTokenizer::Error(message);
}

// ICU replaces malformed UTF-8 with U+FFFD here, whereas scalars drops it, so the two routes treat
// bad bytes differently.
icu::UnicodeString u16(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string u8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The scalars of a UTF-8 text, each as its own UTF-8 text (invalid bytes are skipped).
std::vector<std::string> scalars(std::string_view s) {
    std::vector<std::string> out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for malformed input but still advances i, so the loop
        // always ends.
        if (c >= 0)
            out.emplace_back(
                s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

using vocabularytext::firstScalar;

// The U8 macros report malformed bytes as a negative value, which counts as not being whitespace.
bool isWhitespace(UChar32 c) {
    return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

// An absent key and an explicit null both give the fallback; a value of another type is an error
// and is not converted.
std::string stringMember(const Json& j, const char* key, std::string fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_string()) fail(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

bool boolMember(const Json& j, const char* key, bool fallback) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_boolean()) fail(std::string("\"") + key + "\" must be true or false");
    return it->get<bool>();
}

// A missing type comes back as an empty string, which the callers then reject as an unsupported
// type.
std::string typeOf(const Json& j, const char* what) {
    if (!j.is_object()) fail(std::string(what) + " must be an object");
    return stringMember(j, "type", "");
}

// The closure keeps a bare pointer because ICU owns these shared instances and callers must not
// delete them. A failure while normalising returns the text unchanged instead of throwing.
Normalize unicodeNormalizer(const icu::Normalizer2* normalizer) {
    if (!normalizer) fail("Unicode normalisation data is unavailable");
    return [normalizer](std::string s) {
        UErrorCode status = U_ZERO_ERROR;
        auto out = normalizer->normalize(u16(s), status);
        return U_SUCCESS(status) ? u8(out) : s;
    };
}

// Drops only characters of category Mn. A precomposed "é" (U+00E9) is a letter and stays, while
// "e" followed by U+0301 loses its accent, so the text has to be decomposed first for accents to
// go.
std::string withoutNonSpacingMarks(const std::string& s) {
    std::string out;
    for (const auto& c : scalars(s))
        if ((U_GET_GC_MASK(firstScalar(c)) & U_GC_MN_MASK) == 0) out += c;
    return out;
}

// Replaces from left to right without overlap and does not search the inserted content again:
// "aaa" with "aa" replaced by "b" gives "ba".
std::string replaceAll(const std::string& s, const std::string& pattern,
                       const std::string& content) {
    // An empty pattern would be found at start each time without moving it, and the loop would
    // never end.
    if (pattern.empty()) return s;
    std::string out;
    std::size_t start = 0;
    for (auto at = s.find(pattern); at != std::string::npos; at = s.find(pattern, start)) {
        out.append(s, start, at - start);
        out += content;
        start = at + pattern.size();
    }
    out.append(s, start, std::string::npos);
    return out;
}

// Returns a shared pointer because the closures that capture it are stored in std::function, which
// needs copyable captures.
std::shared_ptr<icu::RegexPattern> compileRegex(const std::string& pattern) {
    UParseError parseError;
    UErrorCode status = U_ZERO_ERROR;
    std::shared_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(u16(pattern), 0, parseError, status));
    if (U_FAILURE(status) || !compiled) fail("Invalid regular expression '" + pattern + "'");
    return compiled;
}

std::string regexReplaceAll(const icu::RegexPattern& pattern, const std::string& s,
                            const std::string& content) {
    UErrorCode status = U_ZERO_ERROR;
    const auto input = u16(s);  // the matcher refers to it
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status)) return s;
    // The content is literal text, not a replacement template.
    std::string escaped;
    // In ICU templates "$" begins a group reference and a backslash escapes, so the content "$1"
    // is handed over as "\$1".
    for (char c : content) {
        if (c == '\\' || c == '$') escaped += '\\';
        escaped += c;
    }
    const auto literal = u16(escaped);
    auto out = matcher->replaceAll(literal, status);
    return U_SUCCESS(status) ? u8(out) : s;
}

// Tests for CJK ideographs only. Kana and Hangul syllables lie outside these ranges, so
// BertNormalizer does not put spaces around them.
bool isChineseCharacter(UChar32 c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
           (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Builds the closure that encode runs on every segment. Members are checked and regular
// expressions compiled here, so a bad definition fails at load and not at the first text. A null
// definition leaves text as it is.
Normalize makeNormalizer(const Json& j) {
    if (j.is_null()) return [](std::string s) { return s; };
    const std::string type = typeOf(j, "normalizer");
    UErrorCode status = U_ZERO_ERROR;
    if (type == "Sequence") {
        auto list = j.find("normalizers");
        if (list == j.end() || !list->is_array())
            fail("Sequence normalizer without \"normalizers\"");
        std::vector<Normalize> steps;
        for (const auto& step : *list) steps.push_back(makeNormalizer(step));
        // Steps run in list order, each on the previous one's output. The order matters:
        // StripAccents affects "é" only if an NFD or NFKD step came before it.
        return [steps](std::string s) {
            for (const auto& step : steps) s = step(std::move(s));
            return s;
        };
    }
    if (type == "NFC") return unicodeNormalizer(icu::Normalizer2::getNFCInstance(status));
    if (type == "NFD") return unicodeNormalizer(icu::Normalizer2::getNFDInstance(status));
    // Precompiled is handled exactly like NFKC; no other member of its object is read.
    if (type == "NFKC" || type == "Precompiled")
        return unicodeNormalizer(icu::Normalizer2::getNFKCInstance(status));
    if (type == "NFKD") return unicodeNormalizer(icu::Normalizer2::getNFKDInstance(status));
    if (type == "Lowercase") return [](std::string s) { return vocabularytext::lowercased(s); };
    if (type == "StripAccents") return [](std::string s) { return withoutNonSpacingMarks(s); };
    if (type == "Strip") {
        const bool left = boolMember(j, "strip_left", true);
        const bool right = boolMember(j, "strip_right", true);
        return [left, right](std::string s) {
            // Works on whole scalars so that multi-byte spaces such as U+3000 are trimmed intact.
            // Rebuilding the text this way also drops malformed bytes.
            auto parts = scalars(s);
            std::size_t begin = 0, end = parts.size();
            while (left && begin < end && isWhitespace(firstScalar(parts[begin]))) ++begin;
            while (right && end > begin && isWhitespace(firstScalar(parts[end - 1]))) --end;
            std::string out;
            for (auto i = begin; i < end; ++i) out += parts[i];
            return out;
        };
    }
    if (type == "Prepend") {
        const std::string prepend = stringMember(j, "prepend", "");
        // Empty text stays empty; otherwise the prefix alone would be encoded as if it were text.
        return [prepend](std::string s) { return s.empty() ? s : prepend + s; };
    }
    if (type == "Replace") {
        const std::string content = stringMember(j, "content", "");
        auto pattern = j.find("pattern");
        if (pattern == j.end() || !pattern->is_object())
            fail("Replace normalizer without a pattern");
        // String is tested first, so it wins when a pattern holds both keys.
        if (pattern->contains("String")) {
            const std::string literal = stringMember(*pattern, "String", "");
            return [literal, content](std::string s) { return replaceAll(s, literal, content); };
        }
        if (pattern->contains("Regex")) {
            auto regex = compileRegex(stringMember(*pattern, "Regex", ""));
            return [regex, content](std::string s) { return regexReplaceAll(*regex, s, content); };
        }
        fail("Replace normalizer without a String or Regex pattern");
    }
    if (type == "BertNormalizer") {
        const bool clean = boolMember(j, "clean_text", true);
        const bool chinese = boolMember(j, "handle_chinese_chars", true);
        const bool lower = boolMember(j, "lowercase", true);
        // When strip_accents is absent or null it follows the lowercase setting, so lower has to
        // be read first.
        const bool strip = boolMember(j, "strip_accents", lower);
        const auto* nfd = icu::Normalizer2::getNFDInstance(status);
        return [=](std::string s) {
            std::string out;
            for (const auto& c : scalars(s)) {
                const UChar32 v = firstScalar(c);
                // Tab, newline and carriage return are control characters too, but are exempted
                // here so that the whitespace test below turns them into spaces. Without that,
                // "a\tb" would become "ab" instead of "a b".
                const bool control = (U_GET_GC_MASK(v) & (U_GC_CC_MASK | U_GC_CF_MASK)) != 0 &&
                                     v != '\t' && v != '\n' && v != '\r';
                if (clean && (v == 0 || v == 0xFFFD || control)) continue;
                if (clean && isWhitespace(v)) {
                    out += ' ';
                } else if (chinese && isChineseCharacter(v)) {
                    // The spaces make each ideograph a word of its own for a pre-tokenizer that
                    // splits on whitespace.
                    out += " " + c + " ";
                } else {
                    out += c;
                }
            }
            // Decomposing first separates accents from their letters, so that "é" becomes "e" plus
            // U+0301 and the mark can be removed.
            if (strip) out = withoutNonSpacingMarks(unicodeNormalizer(nfd)(out));
            if (lower) out = vocabularytext::lowercased(out);
            return out;
        };
    }
    fail("Unsupported normalizer type '" + type + "'");
}

// Runs of whitespace, and whitespace at either end, yield no empty pieces: "  a  b " gives "a" and
// "b".
std::vector<std::string> splitOnWhitespace(const std::string& s) {
    std::vector<std::string> out;
    std::string current;
    for (const auto& c : scalars(s)) {
        if (isWhitespace(firstScalar(c))) {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it must be cleared before it
            // collects the next word.
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// Builds the closure that cuts normalised text into the pieces encodeWord receives. Merges never
// cross a piece boundary, so this choice limits which tokens can form. With a null definition the
// whole segment is one piece.
PreTokenize makePreTokenizer(const Json& j) {
    if (j.is_null())
        return [](const std::string& s, bool) {
            return s.empty() ? std::vector<std::string>{} : std::vector<std::string>{s};
        };
    const std::string type = typeOf(j, "pre_tokenizer");
    if (type == "Sequence") {
        auto list = j.find("pretokenizers");
        if (list == j.end() || !list->is_array())
            fail("Sequence pre_tokenizer without \"pretokenizers\"");
        std::vector<PreTokenize> steps;
        for (const auto& step : *list) steps.push_back(makePreTokenizer(step));
        return [steps](const std::string& s, bool first) {
            std::vector<std::string> pieces{s};
            // Each step splits every piece the step before it produced. Only the piece at index 0
            // can still count as the start of the input, which matters to a Metaspace step with
            // the "first" scheme.
            for (const auto& step : steps) {
                std::vector<std::string> next;
                for (std::size_t i = 0; i < pieces.size(); ++i)
                    for (auto& p : step(pieces[i], first && i == 0)) next.push_back(std::move(p));
                pieces = std::move(next);
            }
            return pieces;
        };
    }
    if (type == "WhitespaceSplit")
        return [](const std::string& s, bool) { return splitOnWhitespace(s); };
    if (type == "Whitespace") {
        // Takes runs of word characters or runs of punctuation and drops whitespace: "it's ok"
        // gives "it", "'", "s" and "ok".
        auto regex = compileRegex("\\w+|[^\\w\\s]+");
        return [regex](const std::string& s, bool) {
            std::vector<std::string> out;
            UErrorCode status = U_ZERO_ERROR;
            const auto text = u16(s);
            std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(text, status));
            while (U_SUCCESS(status) && matcher->find(status))
                out.push_back(u8(matcher->group(status)));
            return out;
        };
    }
    if (type == "Metaspace") {
        const std::string replacement = stringMember(j, "replacement", "\xE2\x96\x81");
        // The split loop compares one scalar at a time with the replacement, so a longer
        // replacement would never match.
        if (scalars(replacement).size() != 1) fail("Metaspace replacement must be one character");
        // The add_prefix_space flag only supplies the default; an explicit prepend_scheme
        // overrides it.
        std::string scheme = boolMember(j, "add_prefix_space", true) ? "always" : "never";
        scheme = stringMember(j, "prepend_scheme", scheme);
        if (scheme != "always" && scheme != "first" && scheme != "never")
            fail("Unsupported Metaspace prepend_scheme '" + scheme + "'");
        const bool split = boolMember(j, "split", true);
        return [replacement, scheme, split](const std::string& s, bool first) {
            // Writing the replacement as "_", "hello world" under "always" becomes "_hello_world"
            // and splits into "_hello" and "_world". Text that began with a space already starts
            // with the replacement and gets no second one. Empty text under "always" yields the
            // replacement alone.
            std::string text = replaceAll(s, " ", replacement);
            if ((scheme == "always" || (scheme == "first" && first)) &&
                text.rfind(replacement, 0) != 0)
                text = replacement + text;
            std::vector<std::string> out;
            if (!split) {
                if (!text.empty()) out.push_back(text);
                return out;
            }
            // Each replacement character starts a new piece.
            std::string current;
            for (const auto& c : scalars(text)) {
                // In a run, each replacement character after the first closes the piece before it:
                // "_a__b" gives "_a", "_" and "_b".
                if (c == replacement && !current.empty()) {
                    out.push_back(std::move(current));
                    current.clear();
                }
                current += c;
            }
            if (!current.empty()) out.push_back(std::move(current));
            return out;
        };
    }
    fail("Unsupported pre_tokenizer type '" + type + "'");
}

// Accepts integers from 0 up to the int64 maximum. The separate unsigned comparison covers larger
// values, which do not fit the signed type. The second argument only names the item in the error
// message.
std::int64_t tokenId(const Json& value, const std::string& what) {
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0 ||
        (value.is_number_unsigned() &&
         value.get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        fail("Invalid id for " + what);
    return value.get<std::int64_t>();
}

// Multiplying the first id makes the hash depend on order. Where std::hash returns the integer
// itself, (1, 2) hashes to 1000001 and (2, 1) to 2000007.
struct PairHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& p) const noexcept {
        return std::hash<std::int64_t>{}(p.first) * 1000003u ^ std::hash<std::int64_t>{}(p.second);
    }
};

// A token looked for in the raw text, before normalising. The strip flags make a match swallow the
// whitespace on that side, and singleWord refuses a match that touches a letter, digit or
// underscore.
struct AddedToken {
    std::string content;
    std::int64_t id = 0;
    bool singleWord = false;
    bool lstrip = false;
    bool rstrip = false;
};

}  // namespace

// Filled by fromDefinition and only read afterwards through const methods. Every id in merges
// comes from vocab, so a merge result can be looked up in merges again.
struct HuggingFaceTokenizer::Model {
    std::unordered_map<std::string, std::int64_t> vocab;
    std::unordered_map<std::int64_t, std::string> tokens;  // id to text (vocab and added)
    // (left id, right id) -> (rank, merged id)
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::pair<std::size_t, std::int64_t>,
                       PairHash>
        merges;
    // When unset, characters that neither vocab nor the byte fallback covers vanish from the
    // output.
    std::optional<std::int64_t> unkId;
    std::string continuingSubwordPrefix;
    std::string endOfWordSuffix;
    bool fuseUnk = false;
    bool byteFallback = false;
    bool ignoreMerges = false;
    std::vector<AddedToken> addedTokens;  // longest first
    Normalize normalize;
    PreTokenize preTokenize;

    std::vector<std::int64_t> encodeWord(const std::string& word) const;
    std::vector<std::int64_t> encode(std::string_view text) const;
};

// Starts with one symbol per character, then joins neighbours by rank until no listed pair is
// left. With merges "l o" (rank 0) and "lo w" (rank 1), "low" goes from l, o, w to lo, w and then
// to low.
std::vector<std::int64_t> HuggingFaceTokenizer::Model::encodeWord(const std::string& word) const {
    // A word found whole skips merging. The lookup uses the bare word, without the subword prefix
    // or the end-of-word suffix.
    if (ignoreMerges)
        if (auto it = vocab.find(word); it != vocab.end()) return {it->second};

    std::vector<std::int64_t> symbols;
    // Holds back the latest unknown token so that the next one can fuse with it. It must be
    // written out before any known id to keep text order. With two unknown characters between a
    // and b, the result is a, unk, b when fused and a, unk, unk, b otherwise.
    std::optional<std::int64_t> pendingUnk;
    const auto pieces = scalars(word);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string s = pieces[i];
        // With the prefix "##" and the suffix "</w>", "ab" is looked up as "a" and "##b</w>". A
        // one-character word gets only the suffix.
        if (i > 0) s = continuingSubwordPrefix + s;
        if (i + 1 == pieces.size()) s += endOfWordSuffix;
        if (auto it = vocab.find(s); it != vocab.end()) {
            if (pendingUnk) symbols.push_back(*pendingUnk);
            pendingUnk.reset();
            symbols.push_back(it->second);
            continue;
        }
        if (byteFallback) {
            std::vector<std::int64_t> bytes;
            // Uses the bytes of the bare character, without prefix or suffix: "é" becomes "<0xC3>"
            // and "<0xA9>". Each name is six characters, which fits the buffer with its
            // terminator.
            for (unsigned char b : pieces[i]) {
                char name[8];
                std::snprintf(name, sizeof name, "<0x%02X>", b);
                auto it = vocab.find(name);
                if (it == vocab.end()) break;
                bytes.push_back(it->second);
            }
            // All or nothing: if one byte has no token, the partial list is discarded and the
            // character is treated as unknown.
            if (bytes.size() == pieces[i].size()) {
                if (pendingUnk) symbols.push_back(*pendingUnk);
                pendingUnk.reset();
                symbols.insert(symbols.end(), bytes.begin(), bytes.end());
                continue;
            }
        }
        if (unkId) {
            // Consecutive unknown characters become one unknown token when fused.
            if (pendingUnk && !fuseUnk) symbols.push_back(*pendingUnk);
            pendingUnk = unkId;
        }
    }
    if (pendingUnk) symbols.push_back(*pendingUnk);

    // Lowest-ranked merge first; leftmost among equal ranks.
    while (symbols.size() > 1) {
        std::size_t best = symbols.size();
        std::pair<std::size_t, std::int64_t> bestMerge{std::numeric_limits<std::size_t>::max(), 0};
        // Every merge creates new neighbours that may rank lower than the pairs already seen, so
        // all pairs are scanned again each round.
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto it = merges.find({symbols[i], symbols[i + 1]});
            // The strict comparison keeps the leftmost of equal pairs: with a merge of "a a", the
            // symbols a, a, a become aa, a.
            if (it != merges.end() && it->second.first < bestMerge.first) {
                best = i;
                bestMerge = it->second;
            }
        }
        // Still at its starting value, so no adjacent pair has a merge.
        if (best == symbols.size()) break;
        symbols[best] = bestMerge.second;
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    return symbols;
}

// Scans the raw text for added tokens and encodes the stretches between them. Added tokens
// contribute their id directly and are neither normalised nor split. Nothing is added at the start
// or end of the result.
std::vector<std::int64_t> HuggingFaceTokenizer::Model::encode(std::string_view text) const {
    std::vector<std::int64_t> ids;
    bool firstSegment = true;
    auto encodeSegment = [&](std::string_view segment) {
        if (segment.empty()) return;
        const auto pieces = preTokenize(normalize(std::string(segment)), firstSegment);
        // Cleared even when normalising left no pieces, so at most one segment is ever treated as
        // the start of the input.
        firstSegment = false;
        for (const auto& piece : pieces) {
            auto wordIds = encodeWord(piece);
            ids.insert(ids.end(), wordIds.begin(), wordIds.end());
        }
    };
    auto isWordCharacter = [](UChar32 c) { return c >= 0 && (u_isalnum(c) || c == '_'); };
    auto scalarBefore = [&](std::size_t at) -> UChar32 {
        // The start of the text reports -1, which is no word character and so counts as a word
        // boundary.
        if (at == 0) return -1;
        int32_t i = static_cast<int32_t>(at);
        UChar32 c;
        U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
        return c;
    };
    auto scalarAt = [&](std::size_t at) -> UChar32 { return firstScalar(text.substr(at)); };

    std::size_t segmentStart = 0;
    std::size_t position = 0;
    while (position < text.size()) {
        const AddedToken* matched = nullptr;
        for (const auto& token : addedTokens) {
            // compare stops at the end of the text, so a token longer than what remains simply
            // does not match. The first hit wins, which is the longest one because of the order of
            // addedTokens.
            if (text.compare(position, token.content.size(), token.content) != 0) continue;
            // With this flag, "cat" is found in "a cat." but not in "concat" or "cats".
            if (token.singleWord && (isWordCharacter(scalarBefore(position)) ||
                                     isWordCharacter(scalarAt(position + token.content.size()))))
                continue;
            matched = &token;
            break;
        }
        if (!matched) {
            // Step over one whole scalar.
            int32_t next = static_cast<int32_t>(position);
            UChar32 c;
            U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next,
                    static_cast<int32_t>(text.size()), c);
            position = static_cast<std::size_t>(next);
            continue;
        }
        // With both strip flags, "hi <m> yo" matches "<m>" at 3. The end moves back to 2, so "hi"
        // is encoded, and position goes from 6 to 7, so the next segment is "yo". Stopping at
        // segmentStart keeps the scan out of text already consumed.
        std::size_t segmentEnd = position;
        if (matched->lstrip)
            while (segmentEnd > segmentStart && isWhitespace(scalarBefore(segmentEnd))) {
                int32_t i = static_cast<int32_t>(segmentEnd);
                UChar32 c;
                U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, c);
                segmentEnd = static_cast<std::size_t>(i);
            }
        encodeSegment(text.substr(segmentStart, segmentEnd - segmentStart));
        // Needed when the text opens with an added token: the empty segment before it returns
        // early, yet what follows is no longer the start of the input.
        firstSegment = false;
        ids.push_back(matched->id);
        position += matched->content.size();
        if (matched->rstrip)
            while (position < text.size() && isWhitespace(scalarAt(position))) {
                int32_t i = static_cast<int32_t>(position);
                UChar32 c;
                U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i,
                        static_cast<int32_t>(text.size()), c);
                position = static_cast<std::size_t>(i);
            }
        segmentStart = position;
    }
    // Encodes what follows the last added token, or the whole text when none matched.
    encodeSegment(text.substr(segmentStart));
    return ids;
}

HuggingFaceTokenizer HuggingFaceTokenizer::fromFolder(const std::filesystem::path& folder) {
    const auto definition =
        velto::rt::json::parse(ModelFile(folder, "tokenizer.json").read(definitionMaxBytes));
    // The configuration must be readable JSON; encoding without special tokens needs nothing
    // from it.
    (void)velto::rt::json::parse(
        ModelFile(folder, "tokenizer_config.json").read(ModelFile::vocabularyMaxBytes));
    return fromDefinition(definition);
}

// The order of the sections matters: unk_token and the merges look up ids in vocab, and the merges
// also need the subword prefix. Added tokens come after vocab so that their text replaces the
// vocabulary's for the same id.
HuggingFaceTokenizer HuggingFaceTokenizer::fromDefinition(const Json& j) {
    if (!j.is_object()) fail("tokenizer.json must hold an object");
    auto model = std::make_shared<Model>();
    const auto modelJson = j.find("model");
    if (modelJson == j.end() || !modelJson->is_object()) fail("tokenizer.json has no model");
    std::string type = stringMember(*modelJson, "type", "");
    // A model without a type is taken as BPE if it has merges.
    if (type.empty() && modelJson->contains("merges")) type = "BPE";
    if (type != "BPE") fail("Unsupported tokenizer model type '" + type + "'");

    const auto vocab = modelJson->find("vocab");
    if (vocab == modelJson->end() || !vocab->is_object()) fail("BPE model without a vocab object");
    for (const auto& [token, id] : vocab->items()) {
        const auto value = tokenId(id, "token '" + token + "'");
        model->vocab[token] = value;
        // If two tokens share an id, both still encode to it, but only the one read last is kept
        // as its text.
        model->tokens[value] = token;
    }
    model->continuingSubwordPrefix = stringMember(*modelJson, "continuing_subword_prefix", "");
    model->endOfWordSuffix = stringMember(*modelJson, "end_of_word_suffix", "");
    model->fuseUnk = boolMember(*modelJson, "fuse_unk", false);
    model->byteFallback = boolMember(*modelJson, "byte_fallback", false);
    model->ignoreMerges = boolMember(*modelJson, "ignore_merges", false);
    if (auto unk = modelJson->find("unk_token"); unk != modelJson->end() && !unk->is_null()) {
        if (!unk->is_string()) fail("\"unk_token\" must be a string");
        // Only vocab is searched, so an unknown token listed solely among the added tokens is
        // rejected.
        auto it = model->vocab.find(unk->get<std::string>());
        if (it == model->vocab.end())
            fail("Unknown token '" + unk->get<std::string>() + "' is not in the vocabulary");
        model->unkId = it->second;
    }

    const auto merges = modelJson->find("merges");
    if (merges != modelJson->end() && !merges->is_null()) {
        if (!merges->is_array()) fail("\"merges\" must be an array");
        // Rank is the position in the list, so earlier merges are applied first.
        std::size_t rank = 0;
        for (const auto& merge : *merges) {
            std::string left, right;
            // A merge is either a string with exactly one space, such as "l o", or an array of two
            // strings. Only the array form can name tokens that contain spaces themselves.
            if (merge.is_string()) {
                const auto text = merge.get<std::string>();
                const auto space = text.find(' ');
                if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos)
                    fail("Invalid merge '" + text + "'");
                left = text.substr(0, space);
                right = text.substr(space + 1);
            } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
                       merge[1].is_string()) {
                left = merge[0].get<std::string>();
                right = merge[1].get<std::string>();
            } else {
                fail("Invalid merge " + merge.dump());
            }
            std::string suffix = right;
            const auto& prefix = model->continuingSubwordPrefix;
            // The merged token carries no prefix in its middle: with "##", "un" and "##able" give
            // "unable". The right half itself is still looked up with its prefix.
            if (!prefix.empty() && suffix.rfind(prefix, 0) == 0) suffix.erase(0, prefix.size());
            auto a = model->vocab.find(left), b = model->vocab.find(right),
                 merged = model->vocab.find(left + suffix);
            if (a == model->vocab.end() || b == model->vocab.end() || merged == model->vocab.end())
                fail("Merge '" + left + " " + right + "' names a token outside the vocabulary");
            // A repeated pair keeps its first and therefore lowest rank. The counter still
            // advances, which is harmless because only the order of ranks matters.
            model->merges.try_emplace({a->second, b->second}, rank++, merged->second);
        }
    }

    if (auto added = j.find("added_tokens"); added != j.end() && !added->is_null()) {
        if (!added->is_array()) fail("\"added_tokens\" must be an array");
        for (const auto& entry : *added) {
            if (!entry.is_object()) fail("Added tokens must be objects");
            AddedToken token;
            token.content = stringMember(entry, "content", "");
            auto id = entry.find("id");
            if (id == entry.end()) fail("Added token '" + token.content + "' has no id");
            token.id = tokenId(*id, "added token '" + token.content + "'");
            token.singleWord = boolMember(entry, "single_word", false);
            token.lstrip = boolMember(entry, "lstrip", false);
            token.rstrip = boolMember(entry, "rstrip", false);
            // Done before the token is moved into the list, and also for empty content, so the id
            // counts towards the vocabulary size.
            model->tokens[token.id] = token.content;
            // Empty content would match at every position without advancing, and encode would
            // never finish.
            if (!token.content.empty()) model->addedTokens.push_back(std::move(token));
        }
        // encode takes the first match, so "<s>" must be tried before "<s". Tokens of equal length
        // keep their order in the file.
        std::stable_sort(model->addedTokens.begin(), model->addedTokens.end(),
                         [](const AddedToken& a, const AddedToken& b) {
                             return a.content.size() > b.content.size();
                         });
    }

    // A missing entry is passed as null, which makes both builders return closures that change
    // nothing.
    model->normalize = makeNormalizer(j.contains("normalizer") ? j["normalizer"] : Json());
    model->preTokenize =
        makePreTokenizer(j.contains("pre_tokenizer") ? j["pre_tokenizer"] : Json());
    return HuggingFaceTokenizer(std::move(model));
}

std::vector<std::int64_t> HuggingFaceTokenizer::encode(std::string_view text) const {
    return model_->encode(text);
}

// Gives one string per id, so the result lines up with encode. These are the tokens as stored,
// including any prefix, suffix or replacement character, not slices of the input.
std::vector<std::string> HuggingFaceTokenizer::tokenize(std::string_view text) const {
    std::vector<std::string> out;
    for (auto id : encode(text)) {
        auto it = model_->tokens.find(id);
        out.push_back(it == model_->tokens.end() ? std::string() : it->second);
    }
    return out;
}

std::optional<std::int64_t> HuggingFaceTokenizer::tokenToId(const std::string& token) const {
    // Added tokens take precedence over vocab entries with the same text, as they do in encode.
    for (const auto& added : model_->addedTokens)
        if (added.content == token) return added.id;
    if (auto it = model_->vocab.find(token); it != model_->vocab.end()) return it->second;
    return std::nullopt;
}

// Counts distinct ids, including added tokens. It is not the highest id plus one: ids 0, 1 and 5
// give 3.
std::int64_t HuggingFaceTokenizer::vocabularySize() const {
    return static_cast<std::int64_t>(model_->tokens.size());
}

}  // namespace sonaro
