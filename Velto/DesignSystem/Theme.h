/*
 * Gives drawing code one vocabulary for the application's look, so that widgets name a role
 * instead of a literal value. Scheme-dependent colours and shadows are handed out as references to
 * shared constants, fonts as fresh copies the caller may alter, and sizes, radii and icons as
 * compile-time constants. A colour token carries its light and dark variants together, and the
 * painter picks one when it draws by supplying the current appearance. The references can be kept,
 * but a colour already resolved from one must be resolved again when the scheme changes.
 */
#pragma once

#include <QFont>
#include <array>

#include "VeltoCore/DesignSystem/VeltoTheme.h"

// The application's tokens: colours, fonts, spacing, radii, materials, shadows, skeuomorphic
// constants, animations, layout sizes and icons. Brand colours and animations come from
// VeltoTheme; the neutral colours stand in for the desktop's semantic colours as light/dark
// pairs, resolved at draw time like every other token.
namespace velto::Theme {

using core::DynamicColor;
using core::Rgba;

namespace System {
// The semantic colours the neutral tokens are built on.
const DynamicColor& label();           // primary foreground
const DynamicColor& secondaryLabel();  // secondary foreground
// Fainter than secondaryLabel, at about a quarter opacity in either scheme.
const DynamicColor& tertiaryLabel();
const DynamicColor& quaternaryLabel();
const DynamicColor& windowBackground();
const DynamicColor& controlBackground();
const DynamicColor& unemphasizedSelectedContentBackground();
// Black at 0.05 in light and white at 0.1 in dark; progressTrack is built from it.
const DynamicColor& quaternarySystemFill();
const DynamicColor& separator();
const DynamicColor& red();
const DynamicColor& green();
const DynamicColor& orange();
}  // namespace System

namespace Colors {
namespace Brand {
const DynamicColor& sage();
const DynamicColor& deepSage();
const DynamicColor& lightSage();
const DynamicColor& coral();
const DynamicColor& terracotta();
const DynamicColor& sky();
const DynamicColor& lightSky();
const DynamicColor& deepSky();
}  // namespace Brand
// Takes the deeper brand green, deepSage, whereas accentStrong and the accent tints are derived
// from sage.
const DynamicColor& accent();
const DynamicColor& textPrimary();
const DynamicColor& textSecondary();
const DynamicColor& textTertiary();
const DynamicColor& background();
const DynamicColor& secondaryBackground();
const DynamicColor& tertiaryBackground();
const DynamicColor& clear();
const DynamicColor& selectedBackground();
const DynamicColor& cardBackground();
const DynamicColor& hoverBackground();
const DynamicColor& success();
const DynamicColor& error();
const DynamicColor& warning();
const DynamicColor& info();
const DynamicColor& speedRating();
const DynamicColor& accuracyRating();
const DynamicColor& accentStrong();
const DynamicColor& progressTrack();
const DynamicColor& secondaryAccent();
const DynamicColor& separator();
const DynamicColor& selectedBorder();
const DynamicColor& border();
// The overlays use a fixed white or black instead of a light/dark pair, so they lighten or darken
// whatever lies beneath.
const DynamicColor& highlightOverlay();
const DynamicColor& shadowOverlay();
const DynamicColor& highlightOverlayStrong();
const DynamicColor& subtleFill();
const DynamicColor& subtleFillStrong();
const DynamicColor& accentTintStrong();
// The three shimmer colours form one gradient: white at alpha 0, 0.4 and 0 again. Both ends must
// stay fully transparent, or the moving band would show hard edges.
const DynamicColor& shimmerLeading();
const DynamicColor& shimmerCenter();
const DynamicColor& shimmerTrailing();
// Tint strengths are set per colour: 0.08 for error, accent and info, 0.06 for success and 0.1 for
// warning.
const DynamicColor& errorTint();
const DynamicColor& accentTint();
const DynamicColor& successTint();
const DynamicColor& warningTint();
const DynamicColor& infoTint();
// Tint of the HUD card while recording.
const DynamicColor& recordingTint();
}  // namespace Colors

namespace Typography {
QFont largeTitle();
QFont title();
QFont title2();
QFont title3();
QFont headline();
QFont body();
QFont callout();
QFont subheadline();
QFont footnote();
QFont caption();
QFont caption2();
// The weight has no default value here, because a default would make a plain body() call ambiguous
// with the overload above. The same holds for headline.
QFont body(QFont::Weight weight);
QFont headline(QFont::Weight weight);
// The system font at a size the design gives in pixels (one design point is one pixel).
QFont system(double pixels, QFont::Weight weight = QFont::Normal, bool monospaced = false);
}  // namespace Typography

namespace Spacing {
using namespace core::VeltoTheme::Spacing;
// These names join the ones imported from VeltoTheme. If both define a name, Spacing::name finds
// the one declared here.
inline constexpr double cardPadding = 12, itemSpacing = 12, sectionSpacing = 24, windowPadding = 20;
}  // namespace Spacing

namespace CornerRadius {
// From sm to xxl the scale climbs in steps of 4; xs sits 2 below sm.
inline constexpr double xs = 6, sm = 8, md = 12, lg = 16, xl = 20, xxl = 24;
// Card, window and button repeat the values of md, xl and sm as separate literals, so changing the
// scale does not move them. SkeuomorphicCardConfiguration likewise has its own radius of 12.
inline constexpr double card = 12, window = 20, button = 8, badge = 3;
}  // namespace CornerRadius

// Translucent backgrounds. QPainter has no behind-window blur, so a material is a translucent
// fill of the window colour, thinner materials letting more through.
namespace Materials {
const DynamicColor& ultraThin();
const DynamicColor& thin();
const DynamicColor& regular();
const DynamicColor& bar();
// The role names return the very same object as the material they stand for, so restyling
// ultraThin also restyles each card that uses it.
inline const DynamicColor& card() {
    return ultraThin();
}
inline const DynamicColor& panel() {
    return regular();
}
inline const DynamicColor& sidebar() {
    return thin();
}
inline const DynamicColor& toolbar() {
    return bar();
}
}  // namespace Materials

namespace Shadows {
// Theme.cpp fills this by position as colour, radius, x, y. The last three are all doubles, so
// reordering them would still compile and silently turn a blur radius into an offset.
struct ShadowStyle {
    DynamicColor color;
    double radius = 0;
    double x = 0;
    double y = 0;
    friend bool operator==(const ShadowStyle&, const ShadowStyle&) = default;
};
const ShadowStyle& subtle();
const ShadowStyle& medium();
const ShadowStyle& elevated();
const ShadowStyle& floating();
// Stands in as the glow of a selected card when its configuration names none.
const ShadowStyle& accentGlow();
const ShadowStyle& accentGlowMedium();
const ShadowStyle& accentGlowStrong();
// Replaces a card's own shadow while the pointer is over it, provided the card has a shadow at
// all.
const ShadowStyle& lifted();
const ShadowStyle& hairline();
const ShadowStyle& coralGlow();
const ShadowStyle& successGlow();
const ShadowStyle& errorGlow();
const ShadowStyle& recordingGlow();
const ShadowStyle& infoGlow();
}  // namespace Shadows

namespace Skeuomorphic {
// Card defaults are kept apart from these: SkeuomorphicCardConfiguration starts with a specular
// intensity of 0.6, not 0.8, so editing this line leaves such cards as they are.
inline constexpr double specularIntensity = 0.8, bevelIntensity = 0.4, innerShadowIntensity = 1.0;
inline constexpr Rgba innerShadowColor = Rgba::black(0.12);
inline constexpr double innerShadowRadius = 3.0;
inline constexpr double innerShadowOffsetX = 1.0, innerShadowOffsetY = 2.0;
inline constexpr double borderWidth = 1.0;
inline constexpr double highlightOpacity = 0.6, shadeOpacity = 0.4;
// Returns two colours in gradient order, first the top-left end and then the bottom-right, already
// chosen for the given scheme; call it again when the appearance changes.
std::array<Rgba, 2> borderGradient(core::Appearance scheme);
std::array<Rgba, 2> selectedBorderGradient(core::Appearance scheme);
}  // namespace Skeuomorphic

namespace Animation {
using namespace core::VeltoTheme::Animation;
}  // namespace Animation

namespace Layout {
// Keep each minimum at or below its default size. With window and sidebar side by side, the
// defaults leave 700 - 280 = 420 for content and the minimums leave 600 - 260 = 340.
inline constexpr double windowWidth = 700, windowHeight = 500, minWindowWidth = 600,
                        minWindowHeight = 400, sidebarWidth = 280, minSidebarWidth = 260,
                        popoverWidth = 320, gutter = 6, labelWidth = 140, buttonMinWidth = 100;
}

namespace Icons {
using core::NucleoIcon;
// Icons are named by role, so a glyph can be swapped here without touching its users. Two roles
// may share one, as settings and general share the gear.
inline constexpr NucleoIcon settings = NucleoIcon::gear;
inline constexpr NucleoIcon info = NucleoIcon::circleInfo;
inline constexpr NucleoIcon close = NucleoIcon::xmark;
inline constexpr NucleoIcon microphone = NucleoIcon::microphone;
inline constexpr NucleoIcon microphoneOff = NucleoIcon::microphoneSlash;
inline constexpr NucleoIcon record = NucleoIcon::mediaRecord;
inline constexpr NucleoIcon stop = NucleoIcon::mediaStop;
inline constexpr NucleoIcon pause = NucleoIcon::mediaPause;
inline constexpr NucleoIcon processing = NucleoIcon::hourglass;
inline constexpr NucleoIcon success = NucleoIcon::circleCheck;
inline constexpr NucleoIcon warning = NucleoIcon::alertWarning;
inline constexpr NucleoIcon error = NucleoIcon::circleWarning;
inline constexpr NucleoIcon copy = NucleoIcon::copy;
inline constexpr NucleoIcon paste = NucleoIcon::clipboard;
inline constexpr NucleoIcon download = NucleoIcon::download;
// The trailing underscore is needed because delete is a C++ keyword.
inline constexpr NucleoIcon delete_ = NucleoIcon::trash;
inline constexpr NucleoIcon edit = NucleoIcon::circlePencil;
inline constexpr NucleoIcon history = NucleoIcon::clockRotateAnticlockwise;
inline constexpr NucleoIcon general = NucleoIcon::gear;
inline constexpr NucleoIcon models = NucleoIcon::microchip;
inline constexpr NucleoIcon language = NucleoIcon::earth;
inline constexpr NucleoIcon behavior = NucleoIcon::sliders;
inline constexpr NucleoIcon advanced = NucleoIcon::gears;
inline constexpr NucleoIcon sync = NucleoIcon::cloud;
inline constexpr NucleoIcon mobile = NucleoIcon::mobile;
inline constexpr NucleoIcon shortcuts = NucleoIcon::bolt;
inline constexpr NucleoIcon modes = NucleoIcon::target;
}  // namespace Icons

}  // namespace velto::Theme
