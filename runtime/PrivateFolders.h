#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace velto::rt {

// Creates the folder and its missing parents for this user alone (0700). An existing folder is
// left as it is. False, with the reason in `ec`, when a level cannot be made.
bool createPrivateDirectories(const std::filesystem::path& dir, std::error_code& ec);

// The folder, created or checked as private: a real folder (not a link) owned by this user,
// then closed to everyone else (0700). Whether it is now such a folder.
bool makePrivateDirectory(const std::filesystem::path& dir);

// A folder for temporary files that only this user can enter (0700): `name` under
// $XDG_RUNTIME_DIR, else under the cache folder ($XDG_CACHE_HOME, else ~/.cache), else a new
// private folder "<fallbackPrefix>-XXXXXX" of this process in the system's temporary folder.
// An existing folder is used only when it is a real folder owned by this user, and is closed
// to others first.
std::filesystem::path privateTemporaryDirectory(const std::filesystem::path& name,
                                                std::string_view fallbackPrefix);

}  // namespace velto::rt
