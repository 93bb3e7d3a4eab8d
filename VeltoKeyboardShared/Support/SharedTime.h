#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "runtime/PreferenceStore.h"

// Millisecond timestamps of the shared store (internal). Arithmetic saturates at the ends of
// the 64-bit range instead of overflowing.
namespace velto::keyboard::detail {

// Seconds since 1970 times 1000, truncated toward zero (saturating; NaN gives 0).
std::int64_t millisecondsFromSeconds(double secondsSince1970);
// Now from the `date` dependency, in milliseconds since 1970.
std::int64_t nowMs();

std::int64_t saturatingSub(std::int64_t a, std::int64_t b);
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
// max(0, now - timestamp).
inline std::int64_t ageMs(std::int64_t nowMs, std::int64_t timestampMs) {
    auto age = saturatingSub(nowMs, timestampMs);
    return age < 0 ? 0 : age;
}

// A stored number that is exactly a 64-bit integer.
std::optional<std::int64_t> exactInteger(const std::optional<rt::PreferenceValue>& v);
// The 64-bit reading: an exact integer as is, another number truncated; anything else absent.
std::optional<std::int64_t> read64(const std::optional<rt::PreferenceValue>& v);
// The integer-or-zero reading: an exact integer as is, else the suite's integer coercion.
std::int64_t readIntegerOrZero(const std::optional<rt::PreferenceValue>& v);

}  // namespace velto::keyboard::detail
