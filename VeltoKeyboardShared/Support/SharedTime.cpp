/*
 * Turns clock readings and stored values into 64-bit milliseconds. Doubles are range-checked
 * before they are cast, and integer arithmetic stops at the ends of the range instead of wrapping.
 */
#include "VeltoKeyboardShared/Support/SharedTime.h"

#include <cmath>

#include "runtime/Dependencies.h"

namespace velto::keyboard::detail {
namespace {

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
// kMax has no exact double and would round up to this value, so the upper test uses it with >=.
constexpr double kLimit = 9223372036854775808.0;  // 2^63

std::int64_t truncateSaturating(double d) {
    if (std::isnan(d)) return 0;
    if (d >= kLimit) return kMax;
    // -2^63 itself fits, hence the strict comparison.
    if (d < -kLimit) return kMin;
    return static_cast<std::int64_t>(d);
}

}  // namespace

std::int64_t millisecondsFromSeconds(double secondsSince1970) {
    return truncateSaturating(secondsSince1970 * 1000.0);
}

std::int64_t nowMs() {
    return millisecondsFromSeconds(rt::dependency<rt::DateKey>()().timeIntervalSince1970());
}

std::int64_t saturatingSub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // Subtraction can only overflow upwards when `b` is negative: 0 - kMin gives kMax.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
    return r;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
    return r;
}

std::optional<std::int64_t> exactInteger(const std::optional<rt::PreferenceValue>& v) {
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    // 3.0 gives 3, while 3.5 gives absent.
    if (auto* d = std::get_if<double>(&*v))
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -kLimit && *d < kLimit)
            return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

std::optional<std::int64_t> read64(const std::optional<rt::PreferenceValue>& v) {
    // Integers are taken first and never pass through a double, which would lose digits above
    // 2^53. Of the rest, 1234.9 gives 1234 and infinity saturates.
    if (auto i = exactInteger(v)) return i;
    if (v)
        if (auto* d = std::get_if<double>(&*v))
            if (!std::isnan(*d)) return truncateSaturating(*d);
    return std::nullopt;
}

std::int64_t readIntegerOrZero(const std::optional<rt::PreferenceValue>& v) {
    if (auto i = exactInteger(v)) return *i;
    return rt::coerceInteger(v);
}

}  // namespace velto::keyboard::detail
