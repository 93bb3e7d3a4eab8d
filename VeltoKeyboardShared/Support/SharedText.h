#pragma once

#include <string>
#include <string_view>

// Text rules of the shared store (internal).
namespace velto::keyboard::detail {

// Removes white space and line breaks (the Unicode white-space-and-newline set) from both ends.
std::string trimmed(std::string_view s);
// Locale-independent Unicode lower-casing.
std::string lowercased(std::string_view s);

}  // namespace velto::keyboard::detail
