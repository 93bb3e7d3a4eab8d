#include "Velto/System/PermissionsClient.h"

#include <cstdio>
#include <string>

#include "Velto/Audio/AudioPermissions.h"
#include "Velto/System/AppClient.h"
#include "platform/desktop/Desktop.h"

namespace velto {
namespace {

void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

PermissionsClient PermissionsClient::liveValue() {
    PermissionsClient c;
    // The sound server asks no consent per application: access is having a source to record
    // from on a server that answers, which the request checks again (with the alert on refusal).
    c.checkMicrophonePermission = [] {
        return AudioPermissions::shared().isAuthorized() ? PermissionStatus::granted
                                                         : PermissionStatus::denied;
    };
    c.requestMicrophonePermission = [] { return AudioPermissions::shared().requestPermissionAndWait(); };
    c.hasMicrophonePermission = [] { return AudioPermissions::shared().isAuthorized(); };
    auto trusted = [](bool prompt) {
        return platform::DesktopServices::current().accessibility->isProcessTrusted(prompt);
    };
    c.checkAccessibilityPermission = [trusted] { return trusted(false); };
    c.requestAccessibilityPermission = [trusted] { return trusted(true); };
    c.hasAccessibilityPermission = [trusted] { return trusted(false); };
    c.openMicrophoneSettings = [] {
        AppClient::liveValue().openSystemSettings(SystemSettingsPane::microphone);
    };
    c.openAccessibilitySettings = [] {
        AppClient::liveValue().openSystemSettings(SystemSettingsPane::accessibility);
    };
    return c;
}

PermissionsClient PermissionsClient::previewValue() {
    PermissionsClient c;
    c.checkMicrophonePermission = [] { return PermissionStatus::granted; };
    c.requestMicrophonePermission = [] { return true; };
    c.hasMicrophonePermission = [] { return true; };
    c.checkAccessibilityPermission = [] { return true; };
    c.requestAccessibilityPermission = [] { return true; };
    c.hasAccessibilityPermission = [] { return true; };
    c.openMicrophoneSettings = [] { printLine("[Preview] Open microphone settings"); };
    c.openAccessibilitySettings = [] { printLine("[Preview] Open accessibility settings"); };
    return c;
}

}  // namespace velto
