#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "runtime/RawValue.h"

namespace velto::core {

// The two ways the global shortcut drives a recording; the raw value is also the display name.
enum class ShortcutMode { toggle, pushToTalk };

}  // namespace velto::core

template <>
struct velto::rt::RawValueTable<velto::core::ShortcutMode> {
    static constexpr std::array entries{
        std::pair{core::ShortcutMode::toggle, std::string_view("Toggle")},
        std::pair{core::ShortcutMode::pushToTalk, std::string_view("Push to Talk")},
    };
};

namespace velto::core {

constexpr std::string_view displayName(ShortcutMode mode) {
    return rt::rawValue(mode);
}

constexpr std::string_view description(ShortcutMode mode) {
    return mode == ShortcutMode::toggle ? "Click to start/stop recording"
                                        : "Hold to record, release to stop";
}

}  // namespace velto::core
