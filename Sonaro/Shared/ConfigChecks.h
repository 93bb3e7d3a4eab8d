#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

// The sentences a family's config gives from validate() for a field outside its limits, so every
// config words them alike; each check gives none for a value inside.
namespace sonaro::configcheck {

// "<name> must be at least <least>, got <value>".
std::optional<std::string> atLeast(std::string_view name, std::int64_t value, std::int64_t least);
// "<name> must be a finite number of at least 0, got <value>"; NaN and infinities fail.
std::optional<std::string> finiteNonNegative(std::string_view name, double value);
std::optional<std::string> finiteNonNegative(std::string_view name, float value);
// "<name> must lie between <low> and <high>, got <value>"; NaN fails.
std::optional<std::string> between(std::string_view name, std::int64_t value, std::int64_t low,
                                   std::int64_t high);
std::optional<std::string> between(std::string_view name, double value, double low, double high);
std::optional<std::string> between(std::string_view name, float value, float low, float high);

// The first problem of the checks in order, none when they all pass.
std::optional<std::string> firstProblem(std::initializer_list<std::optional<std::string>> checks);

}  // namespace sonaro::configcheck
