/*
 * Turns hex strings into colours and offers a palette of named light and dark pairs. Each named
 * function parses its two strings through pair and color on first use, then hands out the same
 * stored object. Choosing between the two variants is left to resolve, which takes the appearance
 * from the caller.
 */
#include "VeltoCore/DesignSystem/VeltoBrandPalette.h"

#include <cctype>
#include <cstdint>

namespace velto::core::VeltoBrandPalette {

namespace {

bool isAlnum(char c) {
    // The cast matters because isalnum is undefined for negative values other than EOF, and char
    // may be signed.
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

DynamicColor pair(std::string_view light, std::string_view dark) {
    return dynamicColor(color(light), color(dark));
}

}  // namespace

// Trims punctuation and spaces at both ends, then reads up to the first non-hex character.
// "#84A98C" gives 132, 169 and 140 over 255. Only the low 24 bits count, so "FFF" reads as 000FFF,
// eight digits lose their first two, and no digits give opaque black.
Rgba color(std::string_view hex) {
    std::size_t b = 0, e = hex.size();
    while (b < e && !isAlnum(hex[b])) ++b;
    while (e > b && !isAlnum(hex[e - 1])) --e;
    std::uint64_t value = 0;
    for (std::size_t i = b; i < e; ++i) {
        const int d = hexDigit(hex[i]);
        if (d < 0) break;
        value = (value << 4) | static_cast<std::uint64_t>(d);  // wraps like a 64-bit scanner
    }
    return {static_cast<double>((value >> 16) & 0xFF) / 255.0,
            static_cast<double>((value >> 8) & 0xFF) / 255.0,
            static_cast<double>(value & 0xFF) / 255.0, 1.0};
}

DynamicColor dynamicColor(Rgba light, Rgba dark) {
    return {light, dark};
}

Rgba resolve(Appearance appearance, Rgba light, Rgba dark) {
    return isDark(appearance) ? dark : light;
}

// The function-local static is initialised once, even with concurrent first calls, so returning a
// reference is valid after the call ends.
#define VELTO_PALETTE_COLOR(name, light, dark)           \
    const DynamicColor& name() {                         \
        static const DynamicColor c = pair(light, dark); \
        return c;                                        \
    }

VELTO_PALETTE_COLOR(sage, "84A98C", "9BC4A6")
VELTO_PALETTE_COLOR(deepSage, "52796F", "4A7A5A")
VELTO_PALETTE_COLOR(lightSage, "A8C5AE", "B8D4BE")
VELTO_PALETTE_COLOR(coral, "E8998D", "F2ADA3")
VELTO_PALETTE_COLOR(terracotta, "E07A5F", "EA8F77")
VELTO_PALETTE_COLOR(sky, "7BB8E0", "8FC8E8")
VELTO_PALETTE_COLOR(lightSky, "B8D8EF", "C5E1F5")
VELTO_PALETTE_COLOR(deepSky, "4E97C9", "62A8D6")
VELTO_PALETTE_COLOR(success, "4F9D69", "66B984")
VELTO_PALETTE_COLOR(warning, "DB8D46", "E2A364")
VELTO_PALETTE_COLOR(error, "CF5E57", "E47A73")

#undef VELTO_PALETTE_COLOR

}  // namespace velto::core::VeltoBrandPalette
