#include "Velto/System/PermissionsClient.h"

#include <cstdio>
#include <string>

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
    // The sound server grants every local client its sources: there is no per-application
    // microphone consent to ask for.
    c.checkMicrophonePermission = [] { return PermissionStatus::granted; };
    c.requestMicrophonePermission = [] { return true; };
    c.hasMicrophonePermission = [] { return true; };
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
