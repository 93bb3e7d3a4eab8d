#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Text.h"

// Text helpers with the Unicode rules the shared values rely on. Strings are UTF-8; malformed
// sequences are treated as U+FFFD and never crash.
namespace velto::core::text {

// White space, trimming and lower-casing are the runtime's.
using rt::text::isWhitespaceOrNewline;
using rt::text::lowercased;
using rt::text::trimmed;

// First letter of each word upper case, the rest lower case (locale-independent).
std::string capitalized(std::string_view s);

// User-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view s);

// The non-empty pieces between white-space and line-break characters.
std::vector<std::string> splitOnWhitespace(std::string_view s);
// How many substrings splitOnWhitespace finds, without making them.
std::size_t wordCount(std::string_view s);

}  // namespace velto::core::text
