#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/Date.h"

namespace velto::history_view {

// Writes the text whole or not at all: into a temporary file beside the target, then renamed
// over it. The reason it failed, none on success.
std::optional<std::string> writeTextAtomically(const std::filesystem::path& path,
                                               const std::string& text);

// The entry's date as file names, rows and exports write it, in the user's locale and time
// zone: abbreviated date ("Jan 5, 2025"), with the short time ("Jan 5, 2025 at 3:04 PM"), and
// numeric date with short time ("1/5/25, 3:04 PM").
std::string abbreviatedDate(rt::Date date);
std::string abbreviatedDateTime(rt::Date date);
std::string numericDateTime(rt::Date date);

}  // namespace velto::history_view
