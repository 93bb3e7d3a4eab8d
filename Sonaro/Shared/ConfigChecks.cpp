/*
 * Tests configuration values against their limits and words the complaint when one fails. An empty
 * optional means the value passed; otherwise it holds a full sentence with the field name, the
 * limit and the value. The floating-point overloads share two templates, while the integer checks
 * format their numbers directly.
 */
#include "Sonaro/Shared/ConfigChecks.h"

#include <cmath>
#include <cstdio>

#include "Sonaro/Shared/NumberText.h"

namespace sonaro::configcheck {

namespace {
// Bounds as written in a sentence: "0", "1", "0.5".
std::string boundText(double value) {
    // %g keeps six significant digits and drops trailing zeros. A float bound of 0.1 widened to
    // double therefore still reads "0.1".
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

// Infinity and NaN fail isfinite, and negative zero passes because it compares equal to 0.
template <class T>
std::optional<std::string> finite(std::string_view name, T value) {
    if (std::isfinite(value) && value >= 0) return std::nullopt;
    return std::string(name) + " must be a finite number of at least 0, got " +
           numberText(value);
}

// Both ends are inclusive. The test asks whether the value is inside, not outside, because every
// ordered comparison with NaN is false and NaN must end in the message.
template <class T>
std::optional<std::string> inRange(std::string_view name, T value, T low, T high) {
    if (value >= low && value <= high) return std::nullopt;
    return std::string(name) + " must lie between " + boundText(low) + " and " + boundText(high) +
           ", got " + numberText(value);
}
}  // namespace

std::optional<std::string> atLeast(std::string_view name, std::int64_t value, std::int64_t least) {
    if (value >= least) return std::nullopt;
    return std::string(name) + " must be at least " + std::to_string(least) + ", got " +
           std::to_string(value);
}

std::optional<std::string> finiteNonNegative(std::string_view name, double value) {
    return finite(name, value);
}
std::optional<std::string> finiteNonNegative(std::string_view name, float value) {
    return finite(name, value);
}

// With limits 1 and 8, a value of 8 passes and 9 gives "must lie between 1 and 8, got 9".
std::optional<std::string> between(std::string_view name, std::int64_t value, std::int64_t low,
                                   std::int64_t high) {
    if (value >= low && value <= high) return std::nullopt;
    return std::string(name) + " must lie between " + std::to_string(low) + " and " +
           std::to_string(high) + ", got " + std::to_string(value);
}
std::optional<std::string> between(std::string_view name, double value, double low, double high) {
    return inRange(name, value, low, high);
}
std::optional<std::string> between(std::string_view name, float value, float low, float high) {
    return inRange(name, value, low, high);
}

// All checks have already run when the list reaches this function. Order decides only which
// problem is reported, so a later check cannot rely on an earlier one having passed.
std::optional<std::string> firstProblem(std::initializer_list<std::optional<std::string>> checks) {
    for (const auto& check : checks)
        if (check) return check;
    return std::nullopt;
}

}  // namespace sonaro::configcheck
