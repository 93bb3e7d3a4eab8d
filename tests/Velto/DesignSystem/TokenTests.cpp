/*
 * Pins the design tokens to literal values: how hex text becomes a colour, which colour each
 * palette entry has in light and dark, and what the theme derives from them. The tests compare
 * with colours parsed by the same function that the first test checks against plain numbers, so a
 * parsing error is best looked for there first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "VeltoCore/DesignSystem/VeltoBrandPalette.h"
#include "VeltoCore/DesignSystem/VeltoTheme.h"

namespace velto::core {
namespace {

// Channels are fractions of 255, compared with a tiny tolerance for the division. Alpha must be
// exactly 1, even when the text has eight digits.
void expectRgb(const Rgba& c, int r, int g, int b) {
    EXPECT_NEAR(c.red, r / 255.0, 1e-12);
    EXPECT_NEAR(c.green, g / 255.0, 1e-12);
    EXPECT_NEAR(c.blue, b / 255.0, 1e-12);
    EXPECT_EQ(c.alpha, 1.0);
}

struct HexCase {
    const char* text;
    int r, g, b;
};

TEST(HexParsing, CasesOfTheBrandPalette) {
    // The text is read as one hexadecimal number up to the first character that is no digit, and
    // its lowest 24 bits are the colour. So "FFF" is 0x000FFF, giving 0, 15, 255 and not white,
    // "12g456" stops at 0x12, which lands in blue, and longer text keeps its last six digits. Text
    // without digits gives black.
    const HexCase cases[] = {
        {"#84a98c", 132, 169, 140},
        {"84A98C", 132, 169, 140},
        {"  #84A98C  ", 132, 169, 140},
        {"", 0, 0, 0},
        {"xyz", 0, 0, 0},
        {"#", 0, 0, 0},
        {"FFF", 0, 15, 255},
        {"FF84A98C", 132, 169, 140},
        {"52796F", 0x52, 0x79, 0x6F},
        {"12g456", 0, 0, 0x12},
        {"1234567890ABCDEF", 0xAB, 0xCD, 0xEF},
        {"#e47a73!", 0xE4, 0x7A, 0x73},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expectRgb(VeltoBrandPalette::color(c.text), c.r, c.g, c.b);
    }
}

TEST(BrandPalette, LightAndDarkColumns) {
    struct Row {
        const DynamicColor& color;
        const char* light;
        const char* dark;
    };
    namespace P = VeltoBrandPalette;
    const Row rows[] = {
        {P::sage(), "84A98C", "9BC4A6"},       {P::deepSage(), "52796F", "4A7A5A"},
        {P::lightSage(), "A8C5AE", "B8D4BE"},  {P::coral(), "E8998D", "F2ADA3"},
        {P::terracotta(), "E07A5F", "EA8F77"}, {P::sky(), "7BB8E0", "8FC8E8"},
        {P::lightSky(), "B8D8EF", "C5E1F5"},   {P::deepSky(), "4E97C9", "62A8D6"},
        {P::success(), "4F9D69", "66B984"},    {P::warning(), "DB8D46", "E2A364"},
        {P::error(), "CF5E57", "E47A73"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.light);
        EXPECT_EQ(r.color.resolve(Appearance::light), P::color(r.light));
        // The vibrant appearances have no column of their own and must give the same colour as
        // their plain counterparts.
        EXPECT_EQ(r.color.resolve(Appearance::vibrantLight), P::color(r.light));
        EXPECT_EQ(r.color.resolve(Appearance::dark), P::color(r.dark));
        EXPECT_EQ(r.color.resolve(Appearance::vibrantDark), P::color(r.dark));
    }
}

TEST(VeltoThemeTokens, CopiesOfThePalette) {
    EXPECT_EQ(VeltoTheme::Status::error().resolve(Appearance::dark),
              VeltoBrandPalette::color("E47A73"));
    EXPECT_EQ(VeltoTheme::Brand::deepSage().resolve(Appearance::light),
              VeltoBrandPalette::color("52796F"));
    EXPECT_EQ(VeltoTheme::Brand::sky(), VeltoBrandPalette::sky());
    // The light colour comes before the dark one in the arguments, so a dark appearance picks
    // black here.
    EXPECT_EQ(VeltoBrandPalette::resolve(Appearance::vibrantDark, Rgba::white(), Rgba::black()),
              Rgba::black());
}

TEST(VeltoThemeTokens, StaggerAndTextColours) {
    EXPECT_NEAR(VeltoTheme::Animation::staggerDelay(3, 0.05), 0.15, 1e-12);
    // The first item has no delay whatever the step, so the result equals the plain gentle
    // animation. Item 2 with a step of 0.02 waits 0.04.
    EXPECT_EQ(VeltoTheme::Animation::staggered(0, 0.7), VeltoTheme::Animation::gentle);
    EXPECT_DOUBLE_EQ(VeltoTheme::Animation::staggered(2, 0.02).delay, 0.04);
    EXPECT_EQ(VeltoTheme::Text::secondary(Appearance::light), Rgba::black(0.58));
    EXPECT_EQ(VeltoTheme::Text::secondary(Appearance::dark), Rgba::white(0.68));
    EXPECT_EQ(VeltoTheme::Text::tertiary(Appearance::vibrantDark), Rgba::white(0.46));
    EXPECT_EQ(VeltoTheme::Text::tertiary(Appearance::vibrantLight), Rgba::black(0.40));
}

TEST(VeltoThemeTokens, RoleIcons) {
    namespace I = VeltoTheme::Icons;
    // Roles are compared by the icon's raw name, so pointing a role at another icon shows up here
    // as a readable difference.
    const std::pair<NucleoIcon, const char*> rows[] = {
        {I::settings, "gear"},
        {I::info, "circleInfo"},
        {I::close, "xmark"},
        {I::microphoneOff, "microphoneSlash"},
        {I::record, "mediaRecord"},
        {I::processing, "hourglass"},
        {I::success, "circleCheck"},
        {I::warning, "alertWarning"},
        {I::error, "circleWarning"},
        {I::clear, "circleXmark"},
        {I::delete_, "trash"},
        {I::edit, "circlePencil"},
        {I::history, "clockRotateAnticlockwise"},
        {I::chat, "chatBubble"},
        {I::model, "microchip"},
        {I::account, "circleUser"},
        {I::home, "house"},
        {I::waveform, "waveformLines"},
        {I::ai, "sparkle"},
        {I::language, "earth"},
        {I::search, "searchContent"},
        {I::checkmark, "check"},
        {I::favorite, "star"},
        {I::add, "circlePlus"},
        {I::sync, "cloudRefresh"},
    };
    for (const auto& [icon, name] : rows) EXPECT_EQ(rt::rawValue(icon), name);
    // Stops the build if the enumeration grows beyond one byte.
    static_assert(sizeof(NucleoIcon) == 1);
}

}  // namespace
}  // namespace velto::core
