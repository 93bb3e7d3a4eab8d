/*
 * Builds the values behind the theme's colours, fonts, materials and shadows. Colour and shadow
 * tokens are made on first use and then shared by reference, while fonts are assembled afresh on
 * each call. Tokens are layered: neutral and brand colours come first, role colours, materials and
 * glows are derived from them, so a change to one base colour spreads to every token built on it.
 * The tokens hold colours that a painter resolves later for its scheme, whereas the rim gradients
 * at the end take the scheme at once and return plain colours.
 */
#include "Velto/DesignSystem/Theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <cmath>

namespace velto::Theme {

namespace {

using core::VeltoBrandPalette::color;

// The arguments are hex colours, light scheme first; swapping them compiles without complaint and
// inverts the token.
DynamicColor pair(const char* light, const char* dark) {
    return {color(light), color(dark)};
}
// Neutral ink that flips with the scheme: black over light backgrounds, white over dark ones. The
// two alphas are separate because equal values need not read equally strong, so secondaryLabel
// uses 0.5 in light and 0.55 in dark.
DynamicColor grey(double lightBlackAlpha, double darkWhiteAlpha) {
    return {Rgba::black(lightBlackAlpha), Rgba::white(darkWhiteAlpha)};
}

// Starts from the desktop's own general or fixed-width font, so the family follows the user's
// system. The font database needs the application object, so no font may be requested before that
// exists. Fractional sizes are rounded to whole pixels: 12.4 gives 12 and 12.5 gives 13.
QFont systemFont(double points, QFont::Weight weight = QFont::Normal, bool monospaced = false) {
    QFont f = QFontDatabase::systemFont(monospaced ? QFontDatabase::FixedFont
                                                   : QFontDatabase::GeneralFont);
    if (monospaced) f.setStyleHint(QFont::Monospace);
    // Sizes are in points of a 1x display: one point is one pixel, as the design's metrics assume.
    f.setPixelSize(static_cast<int>(std::lround(points)));
    f.setWeight(weight);
    return f;
}

}  // namespace

// Defines an accessor around a function-local static, so the value is built once, on the first
// call, and the reference stays valid while the program runs. Tokens can therefore use one another
// without depending on the order in which source files are initialised. The preprocessor splits
// arguments at commas inside braces, which is why the ShadowStyle{...} expressions below carry an
// extra pair of parentheses.
#define VELTO_TOKEN(type, name, expr) \
    const type& name() {              \
        static const type v = expr;   \
        return v;                     \
    }

namespace System {
// The four label strengths step down in light mode from 0.85 through 0.5 and 0.26 to 0.1; text and
// border roles further down are copied from them.
VELTO_TOKEN(DynamicColor, label, grey(0.85, 0.85))
VELTO_TOKEN(DynamicColor, secondaryLabel, grey(0.5, 0.55))
VELTO_TOKEN(DynamicColor, tertiaryLabel, grey(0.26, 0.25))
VELTO_TOKEN(DynamicColor, quaternaryLabel, grey(0.1, 0.1))
VELTO_TOKEN(DynamicColor, windowBackground, pair("ECECEC", "323232"))
VELTO_TOKEN(DynamicColor, controlBackground, pair("FFFFFF", "1E1E1E"))
VELTO_TOKEN(DynamicColor, unemphasizedSelectedContentBackground, pair("DCDCDC", "464646"))
VELTO_TOKEN(DynamicColor, quaternarySystemFill, grey(0.05, 0.1))
VELTO_TOKEN(DynamicColor, separator, grey(0.1, 0.1))
VELTO_TOKEN(DynamicColor, red, pair("FF3B30", "FF453A"))
VELTO_TOKEN(DynamicColor, green, pair("34C759", "30D158"))
VELTO_TOKEN(DynamicColor, orange, pair("FF9500", "FF9F0A"))
}  // namespace System

namespace Colors {
namespace Brand {
// The brand accessors forward to VeltoTheme and add no values of their own, so a brand colour is
// changed there and reaches the tokens below.
const DynamicColor& sage() {
    return core::VeltoTheme::Brand::sage();
}
const DynamicColor& deepSage() {
    return core::VeltoTheme::Brand::deepSage();
}
const DynamicColor& lightSage() {
    return core::VeltoTheme::Brand::lightSage();
}
const DynamicColor& coral() {
    return core::VeltoTheme::Brand::coral();
}
const DynamicColor& terracotta() {
    return core::VeltoTheme::Brand::terracotta();
}
const DynamicColor& sky() {
    return core::VeltoTheme::Brand::sky();
}
const DynamicColor& lightSky() {
    return core::VeltoTheme::Brand::lightSky();
}
const DynamicColor& deepSky() {
    return core::VeltoTheme::Brand::deepSky();
}
}  // namespace Brand

// Roles may share a source yet stay separate tokens, so one can change alone: success and
// accuracyRating are both green, info and speedRating both sky, errorTint and recordingTint both
// red at 0.08. Note that accent is deepSage, while the selection colours and accent tints start
// from sage.
VELTO_TOKEN(DynamicColor, accent, Brand::deepSage())
VELTO_TOKEN(DynamicColor, textPrimary, System::label())
VELTO_TOKEN(DynamicColor, textSecondary, System::secondaryLabel())
VELTO_TOKEN(DynamicColor, textTertiary, System::tertiaryLabel())
VELTO_TOKEN(DynamicColor, background, System::windowBackground())
VELTO_TOKEN(DynamicColor, secondaryBackground, System::controlBackground())
VELTO_TOKEN(DynamicColor, tertiaryBackground, System::unemphasizedSelectedContentBackground())
VELTO_TOKEN(DynamicColor, clear, DynamicColor(Rgba::clear()))
VELTO_TOKEN(DynamicColor, selectedBackground, Brand::sage().opacity(0.18))
VELTO_TOKEN(DynamicColor, cardBackground, System::controlBackground().opacity(0.6))
VELTO_TOKEN(DynamicColor, hoverBackground, System::label().opacity(0.06))
VELTO_TOKEN(DynamicColor, success, System::green())
VELTO_TOKEN(DynamicColor, error, System::red())
VELTO_TOKEN(DynamicColor, warning, System::orange())
VELTO_TOKEN(DynamicColor, info, Brand::sky())
VELTO_TOKEN(DynamicColor, speedRating, Brand::sky())
VELTO_TOKEN(DynamicColor, accuracyRating, System::green())
VELTO_TOKEN(DynamicColor, accentStrong, Brand::sage().opacity(0.9))
VELTO_TOKEN(DynamicColor, progressTrack, System::quaternarySystemFill())
VELTO_TOKEN(DynamicColor, secondaryAccent, Brand::coral())
VELTO_TOKEN(DynamicColor, separator, System::separator())
VELTO_TOKEN(DynamicColor, selectedBorder, Brand::sage().opacity(0.35))
VELTO_TOKEN(DynamicColor, border, System::quaternaryLabel())
VELTO_TOKEN(DynamicColor, highlightOverlay, DynamicColor(Rgba::white(0.1)))
VELTO_TOKEN(DynamicColor, shadowOverlay, DynamicColor(Rgba::black(0.05)))
VELTO_TOKEN(DynamicColor, highlightOverlayStrong, DynamicColor(Rgba::white(0.2)))
VELTO_TOKEN(DynamicColor, subtleFill, System::label().opacity(0.05))
VELTO_TOKEN(DynamicColor, subtleFillStrong, System::label().opacity(0.1))
VELTO_TOKEN(DynamicColor, accentTintStrong, Brand::sage().opacity(0.15))
VELTO_TOKEN(DynamicColor, shimmerLeading, DynamicColor(Rgba::white(0)))
VELTO_TOKEN(DynamicColor, shimmerCenter, DynamicColor(Rgba::white(0.4)))
VELTO_TOKEN(DynamicColor, shimmerTrailing, DynamicColor(Rgba::white(0)))
VELTO_TOKEN(DynamicColor, errorTint, System::red().opacity(0.08))
VELTO_TOKEN(DynamicColor, accentTint, Brand::sage().opacity(0.08))
VELTO_TOKEN(DynamicColor, successTint, System::green().opacity(0.06))
VELTO_TOKEN(DynamicColor, warningTint, System::orange().opacity(0.1))
VELTO_TOKEN(DynamicColor, infoTint, Brand::sky().opacity(0.08))
VELTO_TOKEN(DynamicColor, recordingTint, System::red().opacity(0.08))
}  // namespace Colors

namespace Typography {
QFont largeTitle() {
    return systemFont(26);
}
QFont title() {
    return systemFont(22);
}
QFont title2() {
    return systemFont(17);
}
QFont title3() {
    return systemFont(15);
}
// Same 13 pixel size as body; the weight alone sets it apart.
QFont headline() {
    return systemFont(13, QFont::DemiBold);
}
QFont body() {
    return systemFont(13);
}
QFont callout() {
    return systemFont(12);
}
QFont subheadline() {
    return systemFont(11);
}
// Footnote, caption and caption2 give the same 10 pixel font, so choosing between them has no
// visible effect for now.
QFont footnote() {
    return systemFont(10);
}
QFont caption() {
    return systemFont(10);
}
QFont caption2() {
    return systemFont(10);
}
QFont body(QFont::Weight weight) {
    return systemFont(13, weight);
}
QFont headline(QFont::Weight weight) {
    return systemFont(13, weight);
}
QFont system(double pixels, QFont::Weight weight, bool monospaced) {
    return systemFont(pixels, weight, monospaced);
}
}  // namespace Typography

namespace Materials {
// One window colour at rising opacity, 0.55, 0.7, 0.82 and 0.9, so the steps differ in how much
// shows through and not in hue.
VELTO_TOKEN(DynamicColor, ultraThin, System::windowBackground().opacity(0.55))
VELTO_TOKEN(DynamicColor, thin, System::windowBackground().opacity(0.7))
VELTO_TOKEN(DynamicColor, regular, System::windowBackground().opacity(0.82))
VELTO_TOKEN(DynamicColor, bar, System::windowBackground().opacity(0.9))
}  // namespace Materials

namespace Shadows {
namespace {
// Arguments run alpha, radius, x, y.
ShadowStyle black(double a, double r, double x, double y) {
    return {DynamicColor(Rgba::black(a)), r, x, y};
}
}  // namespace
// The black shadows drop straight down by half their radius, as in radius 4 with y = 2, while the
// coloured glows have no offset and spread evenly around the shape.
VELTO_TOKEN(ShadowStyle, subtle, black(0.08, 4, 0, 2))
VELTO_TOKEN(ShadowStyle, medium, black(0.12, 8, 0, 4))
VELTO_TOKEN(ShadowStyle, elevated, black(0.15, 20, 0, 10))
VELTO_TOKEN(ShadowStyle, floating, black(0.15, 20, 0, 10))
VELTO_TOKEN(ShadowStyle, accentGlow, (ShadowStyle{Colors::Brand::sage().opacity(0.2), 8, 0, 0}))
VELTO_TOKEN(ShadowStyle, accentGlowMedium,
            (ShadowStyle{Colors::Brand::sage().opacity(0.3), 16, 0, 0}))
VELTO_TOKEN(ShadowStyle, accentGlowStrong,
            (ShadowStyle{Colors::Brand::sage().opacity(0.4), 24, 0, 0}))
VELTO_TOKEN(ShadowStyle, lifted, black(0.18, 12, 0, 6))
VELTO_TOKEN(ShadowStyle, hairline, black(0.06, 2, 0, 1))
VELTO_TOKEN(ShadowStyle, coralGlow, (ShadowStyle{Colors::Brand::coral().opacity(0.4), 12, 0, 0}))
VELTO_TOKEN(ShadowStyle, successGlow, (ShadowStyle{System::green().opacity(0.3), 10, 0, 0}))
VELTO_TOKEN(ShadowStyle, errorGlow, (ShadowStyle{System::red().opacity(0.3), 10, 0, 0}))
VELTO_TOKEN(ShadowStyle, recordingGlow, (ShadowStyle{System::red().opacity(0.3), 10, 0, 0}))
VELTO_TOKEN(ShadowStyle, infoGlow, (ShadowStyle{Colors::Brand::sky().opacity(0.3), 10, 0, 0}))
}  // namespace Shadows

#undef VELTO_TOKEN

namespace Skeuomorphic {
// The first colour is the bright end, which the card painter places at the top left; the second
// goes to the bottom right. Light mode needs stronger white, 0.35 to 0.1 against 0.2 to 0.05.
std::array<Rgba, 2> borderGradient(core::Appearance s) {
    return core::isDark(s) ? std::array{Rgba::white(0.2), Rgba::white(0.05)}
                           : std::array{Rgba::white(0.35), Rgba::white(0.1)};
}
// Slightly brighter than the plain rim at both ends, for example 0.4 instead of 0.35 at the light
// scheme's start.
std::array<Rgba, 2> selectedBorderGradient(core::Appearance s) {
    return core::isDark(s) ? std::array{Rgba::white(0.25), Rgba::white(0.08)}
                           : std::array{Rgba::white(0.4), Rgba::white(0.15)};
}
}  // namespace Skeuomorphic

}  // namespace velto::Theme
