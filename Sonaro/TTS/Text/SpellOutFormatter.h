#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonaro {

// English cardinal words of whole numbers ("en_US_POSIX" spell-out rules, rounding down): lower
// case, tens and units joined by a hyphen, no "and", negatives led by "minus". Shared by the
// whole synthesis text front end; safe from any thread.
class SpellOutFormatter {
public:
    // Nothing when the platform's rules give no text.
    std::optional<std::string> string(std::int64_t value) const;
};

// The one shared formatter, created on first use.
const SpellOutFormatter& spellOutFormatter();

}  // namespace sonaro
