#pragma once

#include "VeltoCore/DesignSystem/IconPath.h"

namespace velto::core {

// The product's logo: one closed zigzag outline of three slanted strokes, scaled to a
// rectangle of `width` by `height` (x and y independently; the origin is not added).
IconPath veltoLogoPath(double width, double height);

// The stroke laid over the filled logo thickens every edge by a fortieth of the size.
inline constexpr double veltoLogoStrokeWidth(double size) {
    return 0.05 * size;
}

}  // namespace velto::core
