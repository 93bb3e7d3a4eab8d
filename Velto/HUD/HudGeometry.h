#pragma once

#include <optional>
#include <string>

namespace velto {

// Geometry of the HUD windows in the global screen space: origin at the bottom-left corner of
// the primary display, y growing upwards. The desktop's own y-down coordinates are flipped once,
// where screens, the pointer and window frames are read.
struct HudPoint {
    double x = 0;
    double y = 0;
    friend bool operator==(const HudPoint&, const HudPoint&) = default;
};

struct HudSize {
    double width = 0;
    double height = 0;
    friend bool operator==(const HudSize&, const HudSize&) = default;
};

struct HudRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    HudPoint center() const { return {midX(), midY()}; }
    HudSize size() const { return {width, height}; }
    double area() const { return width * height; }
    // Half-open: the minimum edges belong to the rectangle, the maximum ones do not.
    bool contains(HudPoint p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    // "{{x, y}, {w, h}}", the form the follow log prints frames in.
    std::string description() const;

    friend bool operator==(const HudRect&, const HudRect&) = default;
};

// The overlap of two rectangles; nothing when they are apart. Rectangles that only share an
// edge meet in a rectangle of zero width or height.
std::optional<HudRect> intersection(const HudRect& a, const HudRect& b);
// The smallest rectangle holding both; `acc` absent stands for the null rectangle.
HudRect unite(const std::optional<HudRect>& acc, const HudRect& r);

// Mirrors a rectangle or point across the horizontal line y = axis / 2: with `axis` the bottom
// edge of the primary display in y-down desktop coordinates, it converts between those and the
// global screen space (both ways).
HudRect flipped(const HudRect& r, double axis);
HudPoint flipped(HudPoint p, double axis);

}  // namespace velto
