#include "Sonaro/Shared/ApplicationSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace sonaro {

namespace {
std::optional<std::filesystem::path> absoluteEnvironmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}
}  // namespace

std::optional<std::filesystem::path> userHomeDirectory() {
    if (auto home = absoluteEnvironmentPath("HOME")) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] == '/')
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> userApplicationSupportDirectory() {
    if (auto data = absoluteEnvironmentPath("XDG_DATA_HOME")) return data;
    if (auto home = userHomeDirectory()) return *home / ".local" / "share";
    return std::nullopt;
}

std::filesystem::path modelsRootOf(const std::filesystem::path& variantDirectory) {
    return variantDirectory.has_filename() ? variantDirectory.parent_path()
                                           : variantDirectory.parent_path().parent_path();
}

}  // namespace sonaro
