#pragma once

#include <string>

#include "VeltoCore/DesignSystem/IconPath.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"

namespace velto::core {

// The side of the square design grid every icon is drawn on.
inline constexpr double kIconGrid = 18;

// The icon's outline in grid units (0...18, y down), built anew on every call.
IconPath nucleoIconGridPath(NucleoIcon icon);

// The icon's outline for a rectangle of `width` by `height`: grid points scaled by the stored
// factors (grid value / 18 to ten places). The rectangle's origin is not added, so callers
// position the path themselves; a rectangle that is not square stretches the icon.
IconPath nucleoIconPath(NucleoIcon icon, double width, double height);

// The name of the shape that draws the case: the case name with a capital initial and "Icon".
std::string nucleoIconShapeName(NucleoIcon icon);

}  // namespace velto::core
