#pragma once

#include "VeltoCore/DesignSystem/NucleoIcon.h"

// The shared theme's icon tokens: each names the icon it holds.
namespace velto::core::VeltoTheme::Icons {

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
