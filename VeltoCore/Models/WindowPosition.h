#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "VeltoCore/Support/RawValue.h"

namespace velto::core {

// Where the floating window sits; the raw value is the display text and what the setting
// "windowPosition" stores.
enum class WindowPosition { topCenter, bottomCenter, topRight, bottomRight };

template <>
struct RawValueTable<WindowPosition> {
    static constexpr std::array entries{
        std::pair{WindowPosition::topCenter, std::string_view("Top Center")},
        std::pair{WindowPosition::bottomCenter, std::string_view("Bottom Center")},
        std::pair{WindowPosition::topRight, std::string_view("Top Right")},
        std::pair{WindowPosition::bottomRight, std::string_view("Bottom Right")},
    };
};

}  // namespace velto::core
