/*
 * Implements the rectangle arithmetic that placing windows on displays rests on: overlap, union,
 * mirroring and a printable form. The functions are pure and work on edges, turning them back into
 * origin and size at the end.
 */
#include "Velto/HUD/HudGeometry.h"

#include <algorithm>
#include <cstdio>

namespace velto {
namespace {

std::string number(double v) {
    char buf[64];
    // Six significant digits, without trailing zeros: 1920 prints as "1920" and 0.5 as "0.5".
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

std::string HudRect::description() const {
    return "{{" + number(x) + ", " + number(y) + "}, {" + number(width) + ", " + number(height) +
           "}}";
}

std::optional<HudRect> intersection(const HudRect& a, const HudRect& b) {
    const double x0 = std::max(a.minX(), b.minX());
    const double y0 = std::max(a.minY(), b.minY());
    const double x1 = std::min(a.maxX(), b.maxX());
    const double y1 = std::min(a.maxY(), b.maxY());
    // Touching edges pass this test, so callers that need a real overlap must check the area too.
    if (x1 < x0 || y1 < y0) return std::nullopt;
    return HudRect{x0, y0, x1 - x0, y1 - y0};
}

HudRect unite(const std::optional<HudRect>& acc, const HudRect& r) {
    if (!acc) return r;
    const double x0 = std::min(acc->minX(), r.minX());
    const double y0 = std::min(acc->minY(), r.minY());
    const double x1 = std::max(acc->maxX(), r.maxX());
    const double y1 = std::max(acc->maxY(), r.maxY());
    return HudRect{x0, y0, x1 - x0, y1 - y0};
}

HudRect flipped(const HudRect& r, double axis) {
    // The height is subtracted because the origin moves to the opposite edge: with axis 1080, y
    // 100 and height 200 give 780, and flipping again gives 100.
    return HudRect{r.x, axis - r.y - r.height, r.width, r.height};
}

HudPoint flipped(HudPoint p, double axis) {
    return HudPoint{p.x, axis - p.y};
}

}  // namespace velto
