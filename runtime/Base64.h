#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::rt {

// Encodes bytes as Base64 in the standard alphabet, padded with '=' to whole groups of four.
std::string base64Encoded(std::string_view bytes);

// Decodes Base64 in the standard alphabet with '=' padding to whole groups of four. Nothing for
// a length that is no multiple of four, a misplaced '=' or (unless they are to be skipped, as in
// text wrapped over lines) a character outside the alphabet.
std::optional<std::string> base64Decoded(std::string_view text,
                                         bool skipUnknownCharacters = false);

}  // namespace velto::rt
