#include "Velto/System/PermissionsClient.h"

#include <cstdio>
#include <string>

#include "Velto/Audio/AudioDeviceManager.h"
#include "Velto/System/AppClient.h"
#include "platform/desktop/Desktop.h"
#include "runtime/MainActor.h"
#include "runtime/MainExecutor.h"

namespace velto {
namespace {

void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

PermissionsClient PermissionsClient::liveValue() {
    return liveValue([] { return AudioDeviceManager::shared(); });
}

PermissionsClient PermissionsClient::liveValue(
    std::function<std::shared_ptr<AudioDeviceManager>()> devices) {
    PermissionsClient c;
    // The sound server asks no consent per application, and the capture layer takes recording
    // as authorised: access is a microphone to record from. The checks read the list the
    // manager keeps (main thread, no round trip); the request, on its task, reads it afresh.
    auto listed = [devices] {
        auto manager = devices();
        return manager && !manager->inputDevices->empty();
    };
    c.checkMicrophonePermission = [listed] {
        return listed() ? PermissionStatus::granted : PermissionStatus::denied;
    };
    c.hasMicrophonePermission = listed;
    c.requestMicrophonePermission = [devices, listed] {
        if (!rt::MainExecutor::shared() || rt::MainExecutor::onSharedMainThread()) return listed();
        auto manager = devices();
        if (!manager) return false;
        manager->refreshDevices();  // read here, applied on the main thread before it returns
        bool found = false;
        rt::onMainActor([&] { found = !manager->inputDevices->empty(); });
        return found;
    };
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
