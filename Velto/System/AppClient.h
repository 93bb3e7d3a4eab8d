#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

// The settings panes the application opens. The raw values are the application's own names of
// the panes; on this platform each opens the desktop's matching settings panel.
enum class SystemSettingsPane { accessibility, security, privacy, microphone, general };

std::string_view rawValue(SystemSettingsPane pane);
std::optional<SystemSettingsPane> systemSettingsPane(std::string_view raw);
std::string_view caseName(SystemSettingsPane pane);
// The command that opens the pane in the desktop's settings application.
std::vector<std::string> settingsCommand(SystemSettingsPane pane);

// The application itself (`appClient`): URLs, settings panes, version and launch at login.
struct AppClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "appClient";

    std::function<bool(const std::string& url)> openURL;
    std::function<void(SystemSettingsPane)> openSystemSettings;
    std::function<std::string()> getAppVersion;
    std::function<std::string()> getAppBuild;
    // Writes or removes the session's autostart entry; a failure is thrown as rt::GenericError
    // saying why, as a person reads it ("the folder ~/.config/autostart cannot be written to").
    std::function<void(bool)> setLaunchAtLogin;
    std::function<bool()> isLaunchAtLoginEnabled;
    // Whether something is seen, without changing anything, that would make
    // setLaunchAtLogin(enabled) fail now.
    std::function<bool(bool enabled)> launchAtLoginObstacle;

    // "CFBundleShortVersionString" / "CFBundleVersion" of the build's information, when text.
    static std::string appVersion();
    static std::string appBuild();

    static AppClient liveValue();
    static AppClient previewValue();
    static AppClient testValue() { return previewValue(); }
};

}  // namespace velto
