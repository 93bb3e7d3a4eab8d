#include "Velto/Audio/AudioSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/defaults/UserDefaults.h"

namespace velto {

std::string applicationLogSubsystem() {
    return platform::UserDefaults::standardDomain();
}

std::shared_ptr<platform::audio::AudioDeviceService> sharedAudioDeviceService() {
    // Lives until the process ends, as the services that use it do.
    static auto* service = new std::shared_ptr<platform::audio::AudioDeviceService>(
        std::make_shared<platform::audio::AudioDeviceService>());
    return *service;
}

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absoluteEnvironmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (!value || *value != '/') return std::nullopt;
    return fs::path(value);
}

// The folder, created or checked as private: a real folder (not a link) owned by this user,
// then closed to everyone else.
bool usablePrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    if (!createPrivateDirectories(dir, ec)) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    return (st.st_mode & 0077) == 0 || ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

bool createPrivateDirectories(const std::filesystem::path& dir, std::error_code& ec) {
    ec.clear();
    if (dir.empty() || fs::is_directory(dir, ec)) return !ec;
    if (dir.has_parent_path() && dir.parent_path() != dir &&
        !createPrivateDirectories(dir.parent_path(), ec))
        return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = std::error_code(errno, std::generic_category());
        return false;
    }
    return fs::is_directory(dir, ec);
}

std::filesystem::path temporaryAudioDirectory() {
    const auto app = applicationLogSubsystem();
    std::vector<fs::path> candidates;
    if (auto runtime = absoluteEnvironmentPath("XDG_RUNTIME_DIR"))
        candidates.push_back(*runtime / app / "Audio");
    if (auto cache = absoluteEnvironmentPath("XDG_CACHE_HOME"))
        candidates.push_back(*cache / app / "Audio");
    else if (auto home = absoluteEnvironmentPath("HOME"))
        candidates.push_back(*home / ".cache" / app / "Audio");
    for (const auto& dir : candidates)
        if (usablePrivateDirectory(dir)) return dir;

    // Neither folder is usable: a private folder of this process in the shared temporary folder.
    static const fs::path fallback = [] {
        std::error_code ec;
        auto base = fs::temp_directory_path(ec);
        std::string pattern = ((ec ? fs::path("/tmp") : base) / "velto-audio-XXXXXX").string();
        return ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }();
    if (!fallback.empty()) return fallback;
    std::error_code ec;
    return fs::temp_directory_path(ec);
}

std::string formatFixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace velto
