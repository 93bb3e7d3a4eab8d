#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Text helpers with the Unicode rules the shared values rely on. Strings are UTF-8; malformed
// sequences are treated as U+FFFD and never crash.
namespace velto::core::text {

// Whether the code point is in the Unicode white-space-and-newline set (White_Space property:
// tab, line feed, vertical tab, form feed, carriage return, space, next line, no-break space,
// the Zs/Zl/Zp separators).
bool isWhitespaceOrNewline(char32_t c);

// Removes white space and line breaks from both ends and nothing else.
std::string trimmed(std::string_view s);

// Locale-independent Unicode lower-casing.
std::string lowercased(std::string_view s);

// First letter of each word upper case, the rest lower case (locale-independent).
std::string capitalized(std::string_view s);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);

// The non-empty pieces between white-space and line-break characters.
std::vector<std::string> splitOnWhitespace(std::string_view s);

}  // namespace velto::core::text
