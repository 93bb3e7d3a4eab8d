/*
 * Provides the application's dealings with the desktop as a struct of callbacks: opening URLs and
 * settings panels, reporting the version, and managing launch at login. liveValue connects them to
 * the platform, while previewValue prints lines and gives fixed answers. Pane lookups share one
 * table that ties each pane to its raw value, name and desktop panel. The launch at login
 * callbacks work out the autostart entry afresh on every call and keep nothing between calls.
 */
#include "Velto/System/AppClient.h"

#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/MainActor.h"
#include "VeltoClient/Configuration/InfoDictionary.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/desktop/Autostart.h"
#include "platform/desktop/Desktop.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"

extern char** environ;

namespace velto {
namespace {

struct PaneEntry {
    SystemSettingsPane pane;
    std::string_view raw;
    std::string_view name;
    std::string_view panel;  // the desktop settings panel
};

// The general pane must stay last, because entry falls back to the final row. Two panes share the
// panel "privacy", so a panel does not identify a pane, whereas the raw values are distinct.
constexpr std::array<PaneEntry, 5> panes{{
    {SystemSettingsPane::accessibility,
     "x-apple.systempreferences:com.apple.preference.universalaccess", "accessibility",
     "universal-access"},
    {SystemSettingsPane::security, "x-apple.systempreferences:com.apple.preference.security",
     "security", "privacy"},
    {SystemSettingsPane::privacy, "x-apple.systempreferences:com.apple.preference.security?Privacy",
     "privacy", "privacy"},
    {SystemSettingsPane::microphone,
     "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", "microphone",
     "sound"},
    {SystemSettingsPane::general, "x-apple.systempreferences:com.apple.preference.general",
     "general", "info-overview"},
}};

// The reference points into the constant table and so stays valid for the life of the program.
const PaneEntry& entry(SystemSettingsPane pane) {
    for (const auto& e : panes)
        if (e.pane == pane) return e;
    return panes.back();
}

void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Flushed so that the line shows at once even when the output is a pipe or file and therefore
    // fully buffered.
    std::fflush(stdout);
}

// Starts a program without a shell and without waiting for it.
void launch(const std::vector<std::string>& command) {
    // The pointers refer to the strings in command, which must stay alive until the spawn call
    // returns. The command needs at least the program's name, since argv[0] is what gets started.
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    // The spawn call finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // This variant searches PATH, so a bare program name works. The detached thread does nothing
    // but wait for the child, which would otherwise remain a zombie after it ends.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0)
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();  // reaped when it ends
}

const rt::Logger& appLogger() {
    // Built on first use, so the settings' domain is not asked for during static initialisation.
    static const rt::Logger log(platform::UserDefaults::standardDomain(), "AppClient");
    return log;
}

// The application's entry in the user's autostart folder (named after its settings' domain,
// the application id); nothing without a home folder.
std::optional<platform::Autostart> userAutostart() {
    auto folder = platform::Autostart::userFolder();
    if (!folder) return std::nullopt;
    return platform::Autostart(*folder, platform::UserDefaults::standardDomain());
}

// Why launch at login cannot be changed without a home folder, or turned on without the
// program's own path.
constexpr const char* noHomeFolder = "no home folder is known";
constexpr const char* noOwnPath = "the path of its program is unknown";

// The absolute path of the running program, which the entry starts.
std::optional<std::filesystem::path> ownExecutable() {
    // The link names the running binary whatever the working directory or argv[0]. The error_code
    // overload turns a failed read into an empty result instead of an exception.
    std::error_code ec;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !executable.is_absolute()) return std::nullopt;
    return executable;
}

// Why the entry could not be written or removed, for the settings page: the folder or file
// concerned and what is wrong with it, not the system's error text.
std::string launchAtLoginFailure(const platform::Autostart& autostart, std::error_code error,
                                 bool enabled) {
    const auto folder = autostart.file().parent_path().string();
    const auto file = autostart.file().string();
    // Compares errno values and gives related ones the same wording: a read-only file system and a
    // missing permission both read as a folder that cannot be written to.
    switch (error.value()) {
        case EACCES:
        case EPERM:
        case EROFS:
            return "the folder " + folder + " cannot be written to";
        case ENOTDIR:
        case EEXIST:
            return folder + " is not a folder";
        case EINVAL:
            return file + " is not a regular file";
        case ENOSPC:
        case EDQUOT:
            return "the disk is full";
        // Only this wording depends on whether the entry was being written or removed.
        default:
            return file + (enabled ? " could not be written" : " could not be removed");
    }
}

void openPane(SystemSettingsPane pane) {
    rt::onMainActor([pane] { launch(settingsCommand(pane)); });
}

std::optional<std::string> infoString(std::string_view key) {
    // A value of another JSON type, such as the number 12, counts as missing, so the callers use
    // their default.
    auto value = client::InfoDictionary::value(key);
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

}  // namespace

std::string_view rawValue(SystemSettingsPane pane) {
    return entry(pane).raw;
}
std::string_view caseName(SystemSettingsPane pane) {
    return entry(pane).name;
}

// The whole string must match: the security pane's value is a prefix of the privacy and microphone
// ones, so a prefix test would confuse them.
std::optional<SystemSettingsPane> systemSettingsPane(std::string_view raw) {
    for (const auto& e : panes)
        if (e.raw == raw) return e.pane;
    return std::nullopt;
}

std::vector<std::string> settingsCommand(SystemSettingsPane pane) {
    return {"gnome-control-center", std::string(entry(pane).panel)};
}

std::string AppClient::appVersion() {
    return infoString("CFBundleShortVersionString").value_or("1.0.0");
}

std::string AppClient::appBuild() {
    return infoString("CFBundleVersion").value_or("1");
}

AppClient AppClient::liveValue() {
    AppClient c;
    c.openURL = [](const std::string& url) {
        // The handler's answer waits for xdg-open, which a browser can hold up: the caller waits
        // for it on its own task, never the main thread.
        return platform::DesktopServices::current().workspace->openURL(url);
    };
    c.openSystemSettings = [](SystemSettingsPane pane) { openPane(pane); };
    c.getAppVersion = [] { return appVersion(); };
    c.getAppBuild = [] { return appBuild(); };
    c.setLaunchAtLogin = [](bool enabled) {
        // Opens the log line of all three failures below; the log gets the technical detail, the
        // thrown error the wording for a person.
        const std::string turning =
            std::string("Could not turn launch at login ") + (enabled ? "on" : "off");
        auto autostart = userAutostart();
        if (!autostart) {
            appLogger().error(turning + ": no home folder");
            throw rt::GenericError(noHomeFolder);
        }
        const auto executable = ownExecutable();
        // The program's path matters only when turning the entry on; turning it off goes ahead
        // without one.
        if (enabled && !executable) {
            appLogger().error(turning + ": the program's own path is unknown");
            throw rt::GenericError(noOwnPath);
        }
        // A set error code means failure. The empty path can be passed only when turning off,
        // because the check above has already thrown otherwise.
        if (auto error = autostart->setEnabled(enabled, executable.value_or(""))) {
            appLogger().error(turning + " (" + autostart->file().string() +
                              "): " + error.message());
            throw rt::GenericError(launchAtLoginFailure(*autostart, error, enabled));
        }
    };
    c.isLaunchAtLoginEnabled = [] {
        auto autostart = userAutostart();
        // Without a home folder the answer is simply off, with no error.
        return autostart && autostart->isEnabled();
    };
    c.launchAtLoginObstacle = [](bool enabled) {
        auto autostart = userAutostart();
        // Repeats the checks of setLaunchAtLogin in the same order and has to be kept in step with
        // them. The first test also guards the last one, which dereferences autostart.
        return !autostart || (enabled && !ownExecutable()) || bool(autostart->obstacle(enabled));
    };
    return c;
}

// Changes nothing on the system. The switch does not remember what it was set to:
// isLaunchAtLoginEnabled stays true even after turning it off.
AppClient AppClient::previewValue() {
    AppClient c;
    c.openURL = [](const std::string& url) {
        printLine("📱 [Preview] Open URL: " + url);
        return true;
    };
    c.openSystemSettings = [](SystemSettingsPane pane) {
        printLine("📱 [Preview] Open system settings: " + std::string(caseName(pane)));
    };
    c.getAppVersion = [] { return std::string("1.0.0-preview"); };
    c.getAppBuild = [] { return std::string("999"); };
    c.setLaunchAtLogin = [](bool enabled) {
        printLine(std::string("📱 [Preview] Set launch at login: ") + (enabled ? "true" : "false"));
    };
    c.isLaunchAtLoginEnabled = [] { return true; };
    c.launchAtLoginObstacle = [](bool) { return false; };
    return c;
}

}  // namespace velto
