#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velto/Audio/AudioDeviceClient.h"
#include "runtime/AppStorage.h"
#include "runtime/Effect.h"

namespace velto {

// The reducer behind the settings pages. Only what the application root and its menu read is
// here so far; the pages and their loads are not built yet, so the reducer does nothing.
struct SettingsFeature {
    struct State {
        std::vector<AudioDeviceInfo> audioDevices;
        std::optional<std::uint32_t> selectedAudioDeviceId;

        rt::AppStorage<std::string> selectedModelID{"selectedModelID", ""};
        rt::AppStorage<std::string> shortcutModeRaw{"shortcutModeRaw", "toggle"};

        friend bool operator==(const State&, const State&) = default;
    };

    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    struct selectAudioDevice {
        std::uint32_t id = 0;
        friend bool operator==(const selectAudioDevice&, const selectAudioDevice&) = default;
    };
    using Action = std::variant<onAppear, selectAudioDevice>;

    rt::Effect<Action> reduce(State&, const Action&) const { return {}; }
};

}  // namespace velto
