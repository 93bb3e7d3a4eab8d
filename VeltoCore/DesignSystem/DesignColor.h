#pragma once

namespace velto::core {

// The appearance a colour is drawn in. Vibrant dark counts as dark.
enum class Appearance { light, dark, vibrantLight, vibrantDark };

// True for the appearances whose best match is one of the two dark appearance names.
constexpr bool isDark(Appearance a) {
    return a == Appearance::dark || a == Appearance::vibrantDark;
}

// An sRGB colour with components in 0...1.
struct Rgba {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    // The colour with its alpha multiplied by `opacity`.
    constexpr Rgba opacity(double o) const { return {red, green, blue, alpha * o}; }
    static constexpr Rgba white(double a = 1) { return {1, 1, 1, a}; }
    static constexpr Rgba black(double a = 1) { return {0, 0, 0, a}; }
    static constexpr Rgba clear() { return {0, 0, 0, 0}; }

    friend constexpr bool operator==(const Rgba&, const Rgba&) = default;
};

// A colour whose drawn value is chosen by the appearance at draw time.
struct DynamicColor {
    Rgba light;
    Rgba dark;

    constexpr DynamicColor() = default;
    constexpr DynamicColor(Rgba l, Rgba d) : light(l), dark(d) {}
    // One colour for both appearances.
    constexpr explicit DynamicColor(Rgba both) : light(both), dark(both) {}

    constexpr Rgba resolve(Appearance a) const { return isDark(a) ? dark : light; }
    constexpr DynamicColor opacity(double o) const { return {light.opacity(o), dark.opacity(o)}; }

    friend constexpr bool operator==(const DynamicColor&, const DynamicColor&) = default;
};

}  // namespace velto::core
