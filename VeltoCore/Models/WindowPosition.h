#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "runtime/RawValue.h"

namespace velto::core {

// Where the floating window sits; the raw value is the display text and what the setting
// "windowPosition" stores.
enum class WindowPosition { topCenter, bottomCenter, topRight, bottomRight };

}  // namespace velto::core

template <>
struct velto::rt::RawValueTable<velto::core::WindowPosition> {
    static constexpr std::array entries{
        std::pair{core::WindowPosition::topCenter, std::string_view("Top Center")},
        std::pair{core::WindowPosition::bottomCenter, std::string_view("Bottom Center")},
        std::pair{core::WindowPosition::topRight, std::string_view("Top Right")},
        std::pair{core::WindowPosition::bottomRight, std::string_view("Bottom Right")},
    };
};
