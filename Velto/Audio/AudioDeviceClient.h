#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/Audio/AudioDeviceManager.h"
#include "runtime/AsyncStream.h"

namespace velto {

// An input device as features list and select it.
struct AudioDeviceInfo {
    std::uint32_t id = 0;
    std::string name;
    std::string displayName;  // the name, followed by " (Default)" for the default input
    bool isDefault = false;

    static AudioDeviceInfo from(const AudioDevice& device);
    friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

// Input devices, the selection and its observation (`audioDeviceClient`). No operation throws.
struct AudioDeviceClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "audioDeviceClient";

    std::function<std::vector<AudioDeviceInfo>()> getInputDevices;
    std::function<std::optional<std::uint32_t>()> getSelectedDeviceId;
    std::function<void(std::uint32_t)> selectDevice;
    std::function<std::optional<AudioDeviceInfo>()> getCurrentDevice;
    std::function<void()> refreshDevices;
    // The current list at once, then again after every "audioInputDeviceChanged"; devices
    // plugged in or removed are not announced by themselves.
    std::function<rt::AsyncStream<std::vector<AudioDeviceInfo>>()> observeDevices;

    // The client over one manager; every operation runs on the main executor.
    static AudioDeviceClient forManager(
        std::function<std::shared_ptr<AudioDeviceManager>()> manager);

    static AudioDeviceClient liveValue();
    static AudioDeviceClient previewValue();
    static AudioDeviceClient testValue();
};

}  // namespace velto
