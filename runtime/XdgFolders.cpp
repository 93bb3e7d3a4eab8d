/*
 * Finds a user's base folder by trying the kind's own variable first and then a fixed subfolder of
 * the home folder, accepting only absolute paths from the environment.
 */
#include "runtime/XdgFolders.h"

#include <cstdlib>

namespace velto::rt {

namespace fs = std::filesystem;

std::optional<fs::path> absoluteEnvironmentPath(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails here too, since its first character is the terminator.
    if (!value || *value != '/') return std::nullopt;
    return fs::path(value);
}

namespace {

struct BaseFolder {
    const char* variable;
    const char* underHome;
};

BaseFolder baseFolder(XdgBase base) {
    switch (base) {
        case XdgBase::config:
            return {"XDG_CONFIG_HOME", ".config"};
        case XdgBase::data:
            return {"XDG_DATA_HOME", ".local/share"};
        case XdgBase::state:
            return {"XDG_STATE_HOME", ".local/state"};
        case XdgBase::cache:
            return {"XDG_CACHE_HOME", ".cache"};
    }
    // Reached only by a value outside the enumerators.
    std::abort();
}

}  // namespace

std::optional<fs::path> xdgBaseFolder(XdgBase base) {
    auto folder = baseFolder(base);
    if (auto set = absoluteEnvironmentPath(folder.variable)) return set;
    // underHome must stay relative, as an absolute right side would replace the home folder:
    // /home/ada gives /home/ada/.config.
    if (auto home = absoluteEnvironmentPath("HOME")) return *home / folder.underHome;
    return std::nullopt;
}

}  // namespace velto::rt
