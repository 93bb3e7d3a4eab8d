/*
 * Holds the design tokens shared by the package: icons, colours, spacing, radii, animations and
 * text opacities. The numeric, animation and icon tokens are inline constants, while the brand and
 * status colours are functions because their values are built at run time on first read. The Icons
 * namespace is opened twice, first with tokens named after the icons themselves and then with
 * tokens named after roles, so both sets share one scope and a name may appear in only one of
 * them.
 */
#pragma once

#include "VeltoCore/DesignSystem/NucleoIcon.h"

// The shared theme's icon tokens: each names the icon it holds.
namespace velto::core::VeltoTheme::Icons {

// Tokens here repeat the enumerator's name. A role such as copy, lock or keyboard that needs no
// other name is served by this block and must not be declared again in the role block below.
inline constexpr NucleoIcon gear = NucleoIcon::gear;
inline constexpr NucleoIcon circleInfo = NucleoIcon::circleInfo;
inline constexpr NucleoIcon xmark = NucleoIcon::xmark;
inline constexpr NucleoIcon microphone = NucleoIcon::microphone;
inline constexpr NucleoIcon microphoneSlash = NucleoIcon::microphoneSlash;
inline constexpr NucleoIcon mediaRecord = NucleoIcon::mediaRecord;
inline constexpr NucleoIcon mediaStop = NucleoIcon::mediaStop;
inline constexpr NucleoIcon mediaPause = NucleoIcon::mediaPause;
inline constexpr NucleoIcon mediaPlay = NucleoIcon::mediaPlay;
inline constexpr NucleoIcon hourglass = NucleoIcon::hourglass;
inline constexpr NucleoIcon circleCheck = NucleoIcon::circleCheck;
inline constexpr NucleoIcon alertWarning = NucleoIcon::alertWarning;
inline constexpr NucleoIcon circleWarning = NucleoIcon::circleWarning;
inline constexpr NucleoIcon copy = NucleoIcon::copy;
inline constexpr NucleoIcon circleXmark = NucleoIcon::circleXmark;
inline constexpr NucleoIcon trash = NucleoIcon::trash;
inline constexpr NucleoIcon circlePencil = NucleoIcon::circlePencil;
inline constexpr NucleoIcon clockRotateAnticlockwise = NucleoIcon::clockRotateAnticlockwise;
inline constexpr NucleoIcon chatBubble = NucleoIcon::chatBubble;
inline constexpr NucleoIcon microchip = NucleoIcon::microchip;
inline constexpr NucleoIcon textInput = NucleoIcon::textInput;
inline constexpr NucleoIcon keyboard = NucleoIcon::keyboard;
inline constexpr NucleoIcon circleUser = NucleoIcon::circleUser;
inline constexpr NucleoIcon chevronRight = NucleoIcon::chevronRight;
inline constexpr NucleoIcon chevronDown = NucleoIcon::chevronDown;
inline constexpr NucleoIcon chevronUp = NucleoIcon::chevronUp;
inline constexpr NucleoIcon house = NucleoIcon::house;
inline constexpr NucleoIcon waveformLines = NucleoIcon::waveformLines;
inline constexpr NucleoIcon sparkle = NucleoIcon::sparkle;
inline constexpr NucleoIcon crown = NucleoIcon::crown;
inline constexpr NucleoIcon earth = NucleoIcon::earth;
inline constexpr NucleoIcon searchContent = NucleoIcon::searchContent;
inline constexpr NucleoIcon check = NucleoIcon::check;
inline constexpr NucleoIcon star = NucleoIcon::star;
inline constexpr NucleoIcon lock = NucleoIcon::lock;
inline constexpr NucleoIcon circlePlus = NucleoIcon::circlePlus;
inline constexpr NucleoIcon cloud = NucleoIcon::cloud;
inline constexpr NucleoIcon cloudRefresh = NucleoIcon::cloudRefresh;

}  // namespace velto::core::VeltoTheme::Icons

#include "VeltoCore/DesignSystem/Animation.h"
#include "VeltoCore/DesignSystem/VeltoBrandPalette.h"

// The shared package's base tokens: brand and status colours from the palette, spacing, radii,
// named animations, text colours and the icon assigned to each role.
namespace velto::core::VeltoTheme {

namespace Brand {
// The returned reference is to a function-local static in VeltoTheme.cpp, so it can be kept
// without copying. A new colour needs a declaration here, a VELTO_THEME_COPY line there and a
// palette function of the same name.
const DynamicColor& sage();
const DynamicColor& deepSage();
const DynamicColor& lightSage();
const DynamicColor& coral();
const DynamicColor& terracotta();
const DynamicColor& sky();
const DynamicColor& lightSky();
const DynamicColor& deepSky();
}  // namespace Brand

namespace Status {
const DynamicColor& success();
const DynamicColor& warning();
const DynamicColor& error();
}  // namespace Status

namespace Spacing {
// Spacing and Radius reuse the same size names with different values: xs is 4 here and 6 there, xl
// is 24 here and 20 there. Qualify the name when using either.
inline constexpr double xxs = 2, xs = 4, sm = 8, md = 12, lg = 16, xl = 24, xxl = 32, xxxl = 48;
}

namespace Radius {
inline constexpr double xs = 6, sm = 8, md = 12, lg = 16, xl = 20, xxl = 24;
// The named shapes equal sm, md, lg and xl above, but they are separate literals, so changing a
// size step does not move the shape that matches it.
inline constexpr double button = 8, card = 12, panel = 16, window = 20;
}  // namespace Radius

namespace Animation {
// The type is written core::Animation because inside this namespace the bare name Animation finds
// the namespace itself.
inline constexpr core::Animation linearFast = core::Animation::linear(0.1);
inline constexpr core::Animation fadeFast = core::Animation::easeOut(0.15);
inline constexpr core::Animation smooth = core::Animation::easeInOut(0.25);
inline constexpr core::Animation fadeSlow = core::Animation::easeOut(0.6);
inline constexpr core::Animation linearInstant = core::Animation::linear(0.05);
inline constexpr core::Animation spring = core::Animation::spring(0.3, 0.85);
// Also the base of staggered() below, so a change here alters those animations too.
inline constexpr core::Animation gentle = core::Animation::spring(0.4, 1.0);
inline constexpr core::Animation bouncy = core::Animation::spring(0.5, 0.7);
inline constexpr core::Animation playful = core::Animation::spring(0.6, 0.6);
inline constexpr core::Animation relaxed = core::Animation::spring(0.7, 0.8);
namespace Interactive {
// The first argument, 0.2 for press and 0.15 for hover, is smaller than in the general springs
// above, whose values start at 0.3.
inline constexpr core::Animation press = core::Animation::spring(0.2, 0.9);
inline constexpr core::Animation hover = core::Animation::spring(0.15, 1.0);
inline constexpr core::Animation toggle = core::Animation::spring(0.35, 0.75);
}  // namespace Interactive
// The first three values repeat the numbers given to linearFast, fadeFast and smooth. They are not
// linked, so a change to one has to be made in both places.
inline constexpr double durationFast = 0.1, durationQuick = 0.15, durationNormal = 0.25,
                        durationSlow = 0.4;

// Delay grows linearly with the position: with a base of 0.05, index 0 gives 0 and index 3 gives
// 0.15.
inline double staggerDelay(int index, double base) {
    return static_cast<double>(index) * base;
}
// Applies the same index-times-delay product to the gentle spring. The constant itself stays as it
// is, and the delayed animation is returned as a new value.
inline core::Animation staggered(int index, double delay) {
    return gentle.delayed(static_cast<double>(index) * delay);
}
}  // namespace Animation

namespace Text {
// White at `darkOpacity` for the dark scheme, black at `lightOpacity` for any other.
inline Rgba schemeColor(Appearance scheme, double darkOpacity, double lightOpacity) {
    // The opacities are passed dark first, then light; swapping them still compiles, since both
    // are doubles.
    return isDark(scheme) ? Rgba::white(darkOpacity) : Rgba::black(lightOpacity);
}
// White at 0.68 in the dark scheme, black at 0.58 otherwise.
inline Rgba secondary(Appearance scheme) {
    return schemeColor(scheme, 0.68, 0.58);
}
// Fainter than secondary in both schemes: 0.46 against 0.68 in dark, 0.40 against 0.58 in light.
inline Rgba tertiary(Appearance scheme) {
    return schemeColor(scheme, 0.46, 0.40);
}
}  // namespace Text

// The icon of each role. `delete` is a keyword here, so its token is `delete_`.
namespace Icons {
inline constexpr NucleoIcon settings = NucleoIcon::gear;
inline constexpr NucleoIcon info = NucleoIcon::circleInfo;
// The plain cross closes, while clear below takes the circled one.
inline constexpr NucleoIcon close = NucleoIcon::xmark;
inline constexpr NucleoIcon microphoneOff = NucleoIcon::microphoneSlash;
inline constexpr NucleoIcon record = NucleoIcon::mediaRecord;
inline constexpr NucleoIcon stop = NucleoIcon::mediaStop;
inline constexpr NucleoIcon pause = NucleoIcon::mediaPause;
inline constexpr NucleoIcon play = NucleoIcon::mediaPlay;
inline constexpr NucleoIcon processing = NucleoIcon::hourglass;
inline constexpr NucleoIcon success = NucleoIcon::circleCheck;
inline constexpr NucleoIcon warning = NucleoIcon::alertWarning;
// The circled warning sign stands for an error; the warning role uses alertWarning instead.
inline constexpr NucleoIcon error = NucleoIcon::circleWarning;
inline constexpr NucleoIcon clear = NucleoIcon::circleXmark;
inline constexpr NucleoIcon delete_ = NucleoIcon::trash;
inline constexpr NucleoIcon edit = NucleoIcon::circlePencil;
inline constexpr NucleoIcon history = NucleoIcon::clockRotateAnticlockwise;
inline constexpr NucleoIcon chat = NucleoIcon::chatBubble;
inline constexpr NucleoIcon model = NucleoIcon::microchip;
inline constexpr NucleoIcon account = NucleoIcon::circleUser;
inline constexpr NucleoIcon home = NucleoIcon::house;
inline constexpr NucleoIcon waveform = NucleoIcon::waveformLines;
inline constexpr NucleoIcon ai = NucleoIcon::sparkle;
inline constexpr NucleoIcon language = NucleoIcon::earth;
inline constexpr NucleoIcon search = NucleoIcon::searchContent;
inline constexpr NucleoIcon checkmark = NucleoIcon::check;
inline constexpr NucleoIcon favorite = NucleoIcon::star;
inline constexpr NucleoIcon add = NucleoIcon::circlePlus;
inline constexpr NucleoIcon sync = NucleoIcon::cloudRefresh;
}  // namespace Icons

}  // namespace velto::core::VeltoTheme
