/*
 * Turns numbers into text, either as the shortest form that reads back equal or with a fixed
 * number of decimals.
 */
#include "Sonaro/Shared/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "runtime/Text.h"

namespace sonaro {

namespace {

// Kept generic so that a float is shortened as a float: 0.1f gives "0.1", not the longer digits of
// its double value.
template <class T>
std::string shortest(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Tested apart because -0.0 == 0; only the sign bit tells them apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    char sci[64];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    (void)ec;
    const std::string_view s(sci, static_cast<std::size_t>(end - sci));
    const auto e = s.find('e');
    const int exponent = std::stoi(std::string(s.substr(e + 1)));
    // Exponents -4 to 15 are written in plain form: 0.0001 stays "0.0001" while 0.00001 becomes
    // "1e-05".
    if (exponent >= -5 + 1 && exponent < 16) {
        char fixed[400];
        auto [fend, fec] =
            std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
        (void)fec;
        std::string out(fixed, fend);
        // Whole numbers come without a point, so 100000 becomes "100000.0".
        if (out.find('.') == std::string::npos) out += ".0";
        return out;
    }
    // Exponent form with at least two exponent digits: "1e-05", "1.5e+16".
    std::string mantissa(s.substr(0, e));
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return mantissa + buf;
}

}  // namespace

std::string numberText(double value) {
    return shortest(value);
}
std::string numberText(float value) {
    return shortest(value);
}

std::string fixedText(double value, int decimals) {
    return velto::rt::text::fixedText(value, decimals);
}

}  // namespace sonaro
