#pragma once

#include "VeltoCore/DesignSystem/DesignColor.h"
#include "VeltoCore/DesignSystem/IconPath.h"

// The sign-in providers' marks as single-colour or four-colour outlines of our own drawing.
namespace velto::core::SocialIcons {

// Grids of the marks: every point is scaled by width / gridWidth and height / gridHeight.
inline constexpr double kAppleGridWidth = 384, kAppleGridHeight = 512;
inline constexpr double kGitHubGridWidth = 98, kGitHubGridHeight = 96;
inline constexpr double kGoogleGrid = 24;

// Outlines in grid units.
IconPath appleGridPath();
IconPath gitHubGridPath();
IconPath googleGridPath(int piece);  // 0 blue, 1 green, 2 yellow, 3 red

// Outlines for a rectangle of `width` by `height` (its origin is not added).
IconPath appleShape(double width, double height);
IconPath gitHubLogo(double width, double height);
inline IconPath gitHubShape(double width, double height) {
    return gitHubLogo(width, height);
}
IconPath googlePathShape(int piece, double width, double height);
// The colour each Google piece is filled with.
Rgba googleColor(int piece);

}  // namespace velto::core::SocialIcons
