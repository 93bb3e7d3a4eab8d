#include "Sonaro/Shared/ApplicationSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "runtime/XdgFolders.h"

namespace sonaro {

std::optional<std::filesystem::path> userHomeDirectory() {
    if (auto home = velto::rt::absoluteEnvironmentPath("HOME")) return home;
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
    if (auto data = velto::rt::xdgBaseFolder(velto::rt::XdgBase::data)) return data;
    // Without an absolute HOME, the password database's home folder.
    if (auto home = userHomeDirectory()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> userCacheDirectory() {
    auto base = velto::rt::xdgBaseFolder(velto::rt::XdgBase::cache);
    // Without an absolute HOME, the password database's home folder.
    if (!base)
        if (auto home = userHomeDirectory()) base = *home / ".cache";
    if (!base) return std::nullopt;
    return *base / "sonaro";
}

std::filesystem::path modelsRootOf(const std::filesystem::path& variantDirectory) {
    return variantDirectory.has_filename() ? variantDirectory.parent_path()
                                           : variantDirectory.parent_path().parent_path();
}

}  // namespace sonaro
