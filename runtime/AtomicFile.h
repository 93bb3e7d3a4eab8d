#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace velto::rt {

// Writes `bytes` whole or not at all: into a new file beside `path`, flushed to disk and then
// renamed over it, so a write that fails part-way (a full disk) leaves the file that was there
// as it was. A file replaced keeps its permissions; a symbolic link stays and the file it leads
// to is the one written, as a plain write would. The error that stopped the write, none on
// success; the temporary file never stays behind.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velto::rt
