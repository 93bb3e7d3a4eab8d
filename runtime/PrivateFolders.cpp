/*
 * Makes folders with mode 0700 and picks one for temporary files. The picker runs its candidates
 * in order through the checking function, which first has the recursive creator make missing
 * levels. If none passes, it keeps one mkdtemp folder per prefix in a static map guarded by a
 * mutex.
 */
#include "runtime/PrivateFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/XdgFolders.h"

namespace velto::rt {

namespace fs = std::filesystem;

bool createPrivateDirectories(const fs::path& dir, std::error_code& ec) {
    ec.clear();
    if (dir.empty() || fs::is_directory(dir, ec)) return !ec;
    // Parents come first, since mkdir makes one level only. The recursion ends at an existing
    // folder, at the root, which is its own parent, or at a relative path's first name.
    if (dir.has_parent_path() && dir.parent_path() != dir &&
        !createPrivateDirectories(dir.parent_path(), ec))
        return false;
    // EEXIST passes because another process may have made the folder since the check; the last
    // line still demands a directory.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    return fs::is_directory(dir, ec);
}

bool makePrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    if (!createPrivateDirectories(dir, ec)) return false;
    struct stat st {};
    // lstat does not follow a link, so a link to a folder, which the creation step accepts, fails
    // here.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // Mode 0755 & 0077 leaves 0055, so chmod runs; 0700 leaves 0.
    return (st.st_mode & 0077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

fs::path privateTemporaryDirectory(const fs::path& name, std::string_view fallbackPrefix) {
    std::vector<fs::path> candidates;
    if (auto runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR"))
        candidates.push_back(*runtime / name);
    if (auto cache = xdgBaseFolder(XdgBase::cache)) candidates.push_back(*cache / name);
    for (const auto& dir : candidates)
        if (makePrivateDirectory(dir)) return dir;

    // Neither folder is usable: a private folder of this process in the shared temporary folder,
    // made once per prefix.
    static std::mutex mutex;
    static auto* fallbacks = new std::map<std::string, fs::path>();
    std::lock_guard lock(mutex);
    auto& fallback = (*fallbacks)[std::string(fallbackPrefix)];
    // An empty entry means not made yet; after a failed mkdtemp it stays empty and the next call
    // tries again.
    if (fallback.empty()) {
        std::error_code ec;
        auto base = fs::temp_directory_path(ec);
        std::string pattern =
            ((ec ? fs::path("/tmp") : base) / (std::string(fallbackPrefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data())) fallback = pattern;
    }
    if (!fallback.empty()) return fallback;
    std::error_code ec;
    return fs::temp_directory_path(ec);
}

}  // namespace velto::rt
