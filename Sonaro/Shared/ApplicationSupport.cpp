/*
 * Finds the user's home, data and cache folders from the environment, with the password database
 * as the fallback for the home. Nothing is created, and an empty result means no base folder was
 * found.
 */
#include "Sonaro/Shared/ApplicationSupport.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "runtime/XdgFolders.h"

namespace sonaro {

std::optional<std::filesystem::path> userHomeDirectory() {
    if (auto home = velto::rt::absoluteEnvironmentPath("HOME")) return home;
    // sysconf gives -1 when it has no fixed limit; 16384 bytes are used then.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r also returns 0 when no entry matches, so result is tested too. Its strings point
    // into buffer, and the path copies them before that is freed.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
        result->pw_dir && result->pw_dir[0] == '/')
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

namespace {

// The base folder, or without an absolute HOME, its default under the password database's home.
std::optional<std::filesystem::path> baseFolder(velto::rt::XdgBase base, const char* underHome) {
    if (auto folder = velto::rt::xdgBaseFolder(base)) return folder;
    if (auto home = userHomeDirectory()) return *home / underHome;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> userApplicationSupportDirectory() {
    return baseFolder(velto::rt::XdgBase::data, ".local/share");
}

std::optional<std::filesystem::path> userCacheDirectory() {
    auto base = baseFolder(velto::rt::XdgBase::cache, ".cache");
    if (!base) return std::nullopt;
    return *base / "sonaro";
}

std::filesystem::path modelsRootOf(const std::filesystem::path& variantDirectory) {
    // With a trailing slash the first parent_path only drops the slash: "a/b/" becomes "a/b", then
    // "a".
    return variantDirectory.has_filename() ? variantDirectory.parent_path()
                                           : variantDirectory.parent_path().parent_path();
}

}  // namespace sonaro
