#pragma once

#include <filesystem>
#include <optional>

namespace velto::rt {

// The value of the environment variable `name` as a path when it is absolute; nothing when it
// is unset, empty or relative.
std::optional<std::filesystem::path> absoluteEnvironmentPath(const char* name);

enum class XdgBase { config, data, state, cache };

// The user's base folder of that kind: $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_STATE_HOME or
// $XDG_CACHE_HOME when absolute (a relative value is invalid and ignored), else ~/.config,
// ~/.local/share, ~/.local/state or ~/.cache under an absolute $HOME; nothing when neither is
// usable. Callers with a further fallback (the password database, a shared folder) add it.
std::optional<std::filesystem::path> xdgBaseFolder(XdgBase base);

}  // namespace velto::rt
