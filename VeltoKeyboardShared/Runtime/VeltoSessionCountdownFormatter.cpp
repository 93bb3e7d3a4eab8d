/*
 * Formats the time left until a session expires as minutes and seconds.
 */
#include "VeltoKeyboardShared/Runtime/VeltoSessionCountdownFormatter.h"

#include <cinttypes>
#include <cstdio>

#include "VeltoKeyboardShared/Support/SharedTime.h"

namespace velto::keyboard {

std::optional<std::string> VeltoSessionCountdownFormatter::format(std::optional<std::int64_t> expiresAtMs,
                                                                  std::int64_t nowMs) {
    if (!expiresAtMs || *expiresAtMs <= 0) return std::nullopt;
    std::int64_t remaining = detail::ageMs(*expiresAtMs, nowMs);  // max(0, expiry - now)
    // Adding 999 before dividing rounds up: 60001 ms gives 61 s and "1:01", and 1 ms still shows
    // "0:01". At or past the expiry the result is "0:00".
    std::int64_t seconds = detail::saturatingAdd(remaining, 999) / 1000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%" PRId64 ":%02" PRId64, seconds / 60, seconds % 60);
    return std::string(buf);
}

}  // namespace velto::keyboard
