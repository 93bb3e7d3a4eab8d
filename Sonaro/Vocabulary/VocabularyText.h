#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Text.h"

// Unicode text helpers shared by the vocabulary loaders, the BK-tree and the rescorer. Texts
// are UTF-8; lengths count user-perceived characters (grapheme clusters).
namespace sonaro::vocabularytext {

// Lower-cased without a locale (full case mapping).
using velto::rt::text::lowercased;

// The first Unicode scalar value; -1 when the text is empty or starts with invalid UTF-8.
std::int32_t firstScalar(std::string_view text);

// Number of grapheme clusters.
std::int64_t characterCount(std::string_view text);

// Letters, digits, apostrophes and hyphens kept; spaces, tabs and line feeds collapsed into
// one space between kept text; everything else dropped; ends trimmed. Lower-cased first.
std::string normalizeForMatching(std::string_view text);

// 1 - edit distance / longer length over the lower-cased characters; 1 when both are empty.
float stringSimilarity(std::string_view a, std::string_view b);

// The text less its leading and trailing Unicode whitespace (line breaks included).
using velto::rt::text::trimmed;

// Non-empty pieces of `text` between single spaces.
std::vector<std::string> splitOnSpaces(std::string_view text);

using velto::rt::text::joined;

// printf-style number formats used in log lines.
std::string fixed(double value, int decimals);
// The shortest text that reads back as the same Float ("3.0", "0.52").
std::string decimal(float value);
std::string decimal(double value);

// The whole file; throws a file error (the platform's file-error domain and codes) naming it.
std::string readFile(const std::filesystem::path& path);
// The whole file as UTF-8 text; invalid UTF-8 is a file error as well.
std::string readUtf8File(const std::filesystem::path& path);

}  // namespace sonaro::vocabularytext
