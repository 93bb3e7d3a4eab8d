#pragma once

#include <compare>
#include <string_view>

namespace velto::platform::persistence {

// The order a file browser shows names in, for the user's locale (ICU collation): letter case
// is ignored, digit runs compare by their numeric value ("2" before "10"), accents count. Texts
// that differ only in case or in ways the collation ignores still get a fixed order, so only
// identical texts compare equal. A "C"/"POSIX" locale uses the root collation.
std::strong_ordering localizedStandardCompare(std::string_view a, std::string_view b);

enum class TextMatch { caseSensitive, caseInsensitive };

// Whether `needle` occurs in `haystack`; caseInsensitive compares the Unicode case folds.
// Every text contains the empty text.
bool textContains(std::string_view haystack, std::string_view needle, TextMatch match);

// The case fold textContains compares with, as UTF-8 (malformed input reads as U+FFFD):
// textContains(h, n, caseInsensitive) is searchFold(h) containing searchFold(n).
std::string searchFold(std::string_view text);

}  // namespace velto::platform::persistence
