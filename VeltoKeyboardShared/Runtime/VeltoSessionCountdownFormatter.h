#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velto::keyboard {

struct VeltoSessionCountdownFormatter {
    // "m:ss" of the time left until the expiry (any started second counts whole; minutes are
    // not capped); nothing when there is no expiry or it is 0 or less.
    static std::optional<std::string> format(std::optional<std::int64_t> expiresAtMs, std::int64_t nowMs);
};

}  // namespace velto::keyboard
