#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonaro {

// Renders the content of an SSML say-as element as the words to speak, by its interpret-as
// value (characters, cardinal, ordinal, digits, date, time, telephone, fraction). Never
// fails: content a rendering cannot read comes back as text.
struct SayAsInterpreter {
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 std::optional<std::string_view> format = std::nullopt);

    static std::string cardinalWords(std::string_view text);
    static std::string ordinalWords(std::int64_t n);
    static std::string yearWords(std::int64_t year);
    static std::string spellDigits(std::string_view text);
    static std::string fractionWords(std::int64_t numerator, std::int64_t denominator);
};

}  // namespace sonaro
