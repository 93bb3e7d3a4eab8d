#pragma once

// Unicode helpers of the synthesis text front end, over ICU. Internal to Sonaro/TTS: the
// front end works on UTF-16 texts between its steps and hands UTF-8 to its callers.
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaro/Vocabulary/VocabularyText.h"

namespace sonaro::tts {

icu::UnicodeString u16(std::string_view text);
// A copy of [start, end) (never an alias of the source's buffer).
inline icu::UnicodeString substring(const icu::UnicodeString& s, int32_t start, int32_t end) {
    return icu::UnicodeString(s, start, end - start);
}
std::string u8(const icu::UnicodeString& text);

// A compiled pattern; a constant pattern that fails to compile is a programming error and
// stops the process. Call sites keep theirs in a function-local static.
std::unique_ptr<icu::RegexPattern> makePattern(const icu::UnicodeString& pattern,
                                               bool caseInsensitive = false);
// The pattern text matching `literal` exactly.
icu::UnicodeString escapePattern(const icu::UnicodeString& literal);

// One match of a pattern: the whole text and the capture groups (absent when a group did not
// take part), as UTF-16 offsets into the searched text.
struct RegexMatch {
    int32_t start = 0;
    int32_t end = 0;
    icu::UnicodeString text;
    std::vector<std::optional<icu::UnicodeString>> groups;  // index 0 is group 1
    const std::optional<icu::UnicodeString>& group(int n) const { return groups[n - 1]; }
};

std::vector<RegexMatch> allMatches(const icu::RegexPattern& pattern,
                                   const icu::UnicodeString& text);
// Every match, left to right, replaced by what `replace` gives (nothing keeps the match). The
// result equals replacing the matches from the last to the first.
icu::UnicodeString rewriteMatches(
    const icu::RegexPattern& pattern, const icu::UnicodeString& text,
    const std::function<std::optional<icu::UnicodeString>(const RegexMatch&)>& replace);
// Every match replaced by a "$1"-style template.
icu::UnicodeString replaceAll(const icu::RegexPattern& pattern, const icu::UnicodeString& text,
                              const icu::UnicodeString& replacement);

// Extended grapheme clusters, as [start, end) UTF-16 ranges.
std::vector<std::pair<int32_t, int32_t>> graphemeRanges(const icu::UnicodeString& text);
std::vector<std::string> graphemes(std::string_view text);

// Scalars of one character.
template <class F>
bool anyScalar(const icu::UnicodeString& s, int32_t start, int32_t end, F&& f) {
    for (int32_t i = start; i < end;) {
        const UChar32 c = s.char32At(i);
        if (f(c)) return true;
        i = s.moveIndex32(i, 1);
    }
    return false;
}
inline UChar32 firstScalar(const icu::UnicodeString& s, int32_t start) {
    return s.char32At(start);
}

bool isEmojiScalar(UChar32 c);
bool isWhiteSpaceScalar(UChar32 c);     // the White_Space property
bool isLineBreakScalar(UChar32 c);      // U+000A-U+000D, U+0085, U+2028, U+2029
bool isSpaceSeparatorOrTab(UChar32 c);  // Zs and tab
bool isLetterScalar(UChar32 c);         // categories L and M
bool isDecimalDigitScalar(UChar32 c);   // Nd
bool isNumericScalar(UChar32 c);        // any numeric type
bool isApostropheVariant(UChar32 c);

// Trimming: of White_Space (line breaks included); of spaces and tabs only.
icu::UnicodeString trimWhitespaceAndNewlines(const icu::UnicodeString& s);
icu::UnicodeString trimSpacesAndTabs(const icu::UnicodeString& s);
std::string trimWhitespaceAndNewlines(std::string_view s);
std::string trimSpacesAndTabs(std::string_view s);

using velto::rt::text::lowercased;
icu::UnicodeString lowercased(const icu::UnicodeString& s);
std::string composedNFC(std::string_view s);
// Unicode scalars as strings of their own.
std::vector<std::string> scalarStrings(std::string_view s);
// Number of UTF-16 code units of a UTF-8 text.
std::size_t utf16Length(std::string_view s);

// A whole signed decimal number of 64 bits: optional sign, ASCII digits, nothing else.
std::optional<std::int64_t> parseInt64(const icu::UnicodeString& s);
std::optional<std::int64_t> parseInt64(std::string_view s);

// The texts between the separators, empty pieces dropped when `dropEmpty`.
std::vector<icu::UnicodeString> split(const icu::UnicodeString& s, UChar separator, bool dropEmpty);
inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    return vocabularytext::joined(parts, separator);
}

}  // namespace sonaro::tts
