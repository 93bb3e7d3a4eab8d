#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace velto {

class AudioDeviceManager;

enum class PermissionStatus { notDetermined, granted, denied, restricted };

// Microphone and accessibility permissions (`permissions`).
struct PermissionsClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "permissions";

    std::function<PermissionStatus()> checkMicrophonePermission;
    std::function<bool()> requestMicrophonePermission;
    std::function<bool()> hasMicrophonePermission;
    std::function<bool()> checkAccessibilityPermission;
    std::function<bool()> requestAccessibilityPermission;
    std::function<bool()> hasAccessibilityPermission;
    std::function<void()> openMicrophoneSettings;
    std::function<void()> openAccessibilitySettings;

    static PermissionsClient liveValue();
    // The live client, with microphone access judged from the microphones `devices` lists.
    static PermissionsClient liveValue(std::function<std::shared_ptr<AudioDeviceManager>()> devices);
    static PermissionsClient previewValue();
    static PermissionsClient testValue() { return previewValue(); }
};

}  // namespace velto
