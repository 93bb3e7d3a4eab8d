/*
 * Text helpers for speech synthesis built on ICU: conversion between UTF-8 and UTF-16, regular
 * expressions, grapheme and scalar walks, character tests, trimming, splitting and number parsing.
 * u16 and u8 are the bridge between the two encodings, and the UTF-8 overloads of the trimming
 * functions go through them. Positions in the regex, grapheme and splitting code are UTF-16
 * offsets, cut out with substring. Where an ICU call fails, the text functions fall back to a
 * plainer result, such as no matches or the text unchanged, while makePattern ends the process.
 */
#include "Sonaro/TTS/Text/TtsUnicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/utf8.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "Sonaro/Shared/StringUtils.h"

namespace sonaro::tts {

icu::UnicodeString u16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string u8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::unique_ptr<icu::RegexPattern> makePattern(const icu::UnicodeString& pattern,
                                               bool caseInsensitive) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        pattern, caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
    // Aborting here lets callers use the returned pattern without checking it for null.
    if (U_FAILURE(status) || !compiled) {
        std::fprintf(stderr, "Invalid constant pattern %s: %s\n", u8(pattern).c_str(),
                     u_errorName(status));
        std::abort();
    }
    return compiled;
}

// ICU reads a backslash before punctuation or a space as that literal character, so a.b becomes
// a\.b. Letters stay bare, because a backslash would give some of them a special meaning, as in \d
// or \b.
icu::UnicodeString escapePattern(const icu::UnicodeString& literal) {
    static const icu::UnicodeString meta = u"\\^$.|?*+()[]{}-/#&~ ";
    icu::UnicodeString out;
    for (int32_t i = 0; i < literal.length(); ++i) {
        const UChar c = literal.charAt(i);
        if (meta.indexOf(c) >= 0) out.append(u'\\');
        out.append(c);
    }
    return out;
}

// The matcher refers to the text without copying it, so the text must stay unchanged while the
// loop runs. The results hold copies and may outlive it.
std::vector<RegexMatch> allMatches(const icu::RegexPattern& pattern,
                                   const icu::UnicodeString& text) {
    std::vector<RegexMatch> out;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
    if (U_FAILURE(status) || !m) return out;
    const int32_t groups = m->groupCount();
    // An error during the search ends the loop and keeps the matches found so far.
    while (m->find(status) && U_SUCCESS(status)) {
        RegexMatch match;
        match.start = m->start(status);
        match.end = m->end(status);
        match.text = substring(text, match.start, match.end);
        for (int32_t g = 1; g <= groups; ++g) {
            const int32_t s = m->start(g, status);
            // An absent group still takes a slot, since RegexMatch::group(n) reads index n - 1.
            // For (a)|(b) on "b" the groups are nullopt and "b".
            if (s < 0) {
                match.groups.emplace_back(std::nullopt);
            } else {
                match.groups.emplace_back(substring(text, s, m->end(g, status)));
            }
        }
        out.push_back(std::move(match));
    }
    return out;
}

icu::UnicodeString rewriteMatches(
    const icu::RegexPattern& pattern, const icu::UnicodeString& text,
    const std::function<std::optional<icu::UnicodeString>(const RegexMatch&)>& replace) {
    // The matches are collected before the first callback runs, so their offsets refer to the
    // original text whatever the replacements' lengths.
    const auto matches = allMatches(pattern, text);
    if (matches.empty()) return text;
    icu::UnicodeString out;
    int32_t last = 0;
    for (const auto& match : matches) {
        auto replacement = replace(match);
        // Leaving last where it is makes the next append copy the kept match along with the text
        // around it. In "a1b2" with digit matches, keeping 1 and replacing 2 by X appends "a1b",
        // then X.
        if (!replacement) continue;
        out.append(text, last, match.start - last);
        out.append(*replacement);
        last = match.end;
    }
    out.append(text, last, text.length() - last);
    return out;
}

icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(text, status));
    if (U_FAILURE(status) || !m) return text;
    icu::UnicodeString out = m->replaceAll(replacement, status);
    // On failure the partial output is dropped and the input returned whole.
    return U_FAILURE(status) ? text : out;
}

std::vector<std::pair<int32_t, int32_t>> graphemeRanges(const icu::UnicodeString& text) {
    std::vector<std::pair<int32_t, int32_t>> out;
    if (text.isEmpty()) return out;
    // Built once and then only cloned: setText and next change an iterator, so each call needs one
    // of its own.
    static const std::unique_ptr<icu::BreakIterator> prototype = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    std::unique_ptr<icu::BreakIterator> it(prototype ? prototype->clone() : nullptr);
    // Without a break iterator each code point becomes its own range, so the ranges still cover
    // the whole text and split no surrogate pair.
    if (!it) {
        for (int32_t i = 0; i < text.length();) {
            const int32_t next = text.moveIndex32(i, 1);
            out.emplace_back(i, next);
            i = next;
        }
        return out;
    }
    it->setText(text);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next())
        out.emplace_back(start, end);
    return out;
}

std::vector<std::string> graphemes(std::string_view text) {
    const auto u = u16(text);
    std::vector<std::string> out;
    for (auto [s, e] : graphemeRanges(u)) out.push_back(u8(substring(u, s, e)));
    return out;
}

// The Emoji property also holds for the ASCII digits, # and *, so those pass this test too.
bool isEmojiScalar(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_EMOJI) || u_hasBinaryProperty(c, UCHAR_EMOJI_PRESENTATION);
}
bool isWhiteSpaceScalar(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}
bool isLineBreakScalar(UChar32 c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}
// No-break space (U+00A0) is in Zs and passes; line breaks do not.
bool isSpaceSeparatorOrTab(UChar32 c) {
    return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}
// Marks count as letters, so both scalars of a decomposed é (e and U+0301) pass.
bool isLetterScalar(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}
bool isDecimalDigitScalar(UChar32 c) {
    return u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}
// Wider than isDecimalDigitScalar: ½ (U+00BD) has a numeric type but is not Nd.
bool isNumericScalar(UChar32 c) {
    return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isApostropheVariant(UChar32 c) {
    return c == 0x27 || c == 0x2019 || c == 0x02BC || c == 0x201B || c == 0x2035 || c == 0x2032;
}

namespace {
// Moves both ends inward by whole code points, so pred sees a surrogate pair as one scalar. The
// second loop stops at start, so a text made wholly of trimmed characters gives an empty string.
template <class Pred>
icu::UnicodeString trimBy(const icu::UnicodeString& s, Pred pred) {
    int32_t start = 0, end = s.length();
    while (start < end && pred(s.char32At(start))) start = s.moveIndex32(start, 1);
    while (end > start) {
        const int32_t prev = s.moveIndex32(end, -1);
        if (!pred(s.char32At(prev))) break;
        end = prev;
    }
    return substring(s, start, end);
}
}  // namespace

icu::UnicodeString trimWhitespaceAndNewlines(const icu::UnicodeString& s) {
    return trimBy(s, isWhiteSpaceScalar);
}
icu::UnicodeString trimSpacesAndTabs(const icu::UnicodeString& s) {
    return trimBy(s, isSpaceSeparatorOrTab);
}
std::string trimWhitespaceAndNewlines(std::string_view s) {
    return u8(trimWhitespaceAndNewlines(u16(s)));
}
std::string trimSpacesAndTabs(std::string_view s) {
    return u8(trimSpacesAndTabs(u16(s)));
}

// The root locale keeps the result independent of the system's language; Turkish rules for I, for
// example, do not apply.
icu::UnicodeString lowercased(const icu::UnicodeString& s) {
    icu::UnicodeString out(s);
    out.toLower(icu::Locale::getRoot());
    return out;
}

// If ICU fails, the input comes back as it was, not normalized.
std::string composedNFC(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(s);
    const auto out = nfc->normalize(u16(s), status);
    return U_FAILURE(status) ? std::string(s) : u8(out);
}

std::vector<std::string> scalarStrings(std::string_view s) {
    std::vector<std::string> out;
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        const int32_t start = i;
        UChar32 c;
        // Moves i past one scalar. Ill-formed bytes also advance it and are kept as pieces, so
        // joining the pieces gives back the input.
        U8_NEXT(s.data(), i, n, c);
        (void)c;
        out.emplace_back(
            s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

std::size_t utf16Length(std::string_view s) {
    std::size_t units = 0;
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        // Scalars from U+10000 up need a surrogate pair: U+1F600 counts 2, é counts 1. An
        // ill-formed sequence gives a negative c and counts 1.
        units += (c >= 0x10000) ? 2 : 1;
    }
    return units;
}

// The UnicodeString overload ends here too, so both accept the same texts.
std::optional<std::int64_t> parseInt64(std::string_view text) {
    return StringUtils::wholeInt64(text);
}

std::optional<std::int64_t> parseInt64(const icu::UnicodeString& s) {
    // Only ASCII can parse; anything else fails before conversion.
    std::string ascii;
    ascii.reserve(static_cast<std::size_t>(s.length()));
    for (int32_t i = 0; i < s.length(); ++i) {
        const UChar c = s.charAt(i);
        if (c > 0x7F) return std::nullopt;
        ascii.push_back(static_cast<char>(c));
    }
    return parseInt64(ascii);
}

std::vector<icu::UnicodeString> split(const icu::UnicodeString& s, UChar separator,
                                      bool dropEmpty) {
    std::vector<icu::UnicodeString> out;
    int32_t start = 0;
    // Runs one step past the last character to close the final piece; the length test comes first,
    // so charAt is not asked for that position. "a,,b," gives "a", "", "b", "", or just "a", "b"
    // with dropEmpty. An empty text gives one empty piece unless dropped.
    for (int32_t i = 0; i <= s.length(); ++i) {
        if (i == s.length() || s.charAt(i) == separator) {
            if (!(dropEmpty && i == start)) out.push_back(substring(s, start, i));
            start = i + 1;
        }
    }
    return out;
}

}  // namespace sonaro::tts
