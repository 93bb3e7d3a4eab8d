#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velto::core {

struct PathPoint {
    double x = 0;
    double y = 0;
    friend constexpr bool operator==(const PathPoint&, const PathPoint&) = default;
};

// One path operation. Curves are cubic: `to` is the end point, `c1` and `c2` the controls.
// Ellipses and rectangles are whole subpaths given by their box: origin `to`, size `c1`.
struct PathElement {
    enum class Kind : std::uint8_t { move, line, curve, close, ellipse, rect };
    Kind kind = Kind::move;
    PathPoint to;
    PathPoint c1;
    PathPoint c2;
    friend constexpr bool operator==(const PathElement&, const PathElement&) = default;
};

struct PathBounds {
    double left = 0, top = 0, right = 0, bottom = 0;
};

// A filled vector outline made of closed subpaths (y grows downward).
struct IconPath {
    std::vector<PathElement> elements;

    std::size_t subpathCount() const;
    std::size_t count(PathElement::Kind kind) const;
    // The same outline with ellipses and rectangles written out as moves, lines, curves and
    // closes, in the direction every renderer of these paths uses: clockwise on screen,
    // starting at the box's right middle (ellipse) or top-left corner (rectangle).
    IconPath expanded() const;
    // The tight box of the drawn outline (curves measured, not their control points).
    PathBounds bounds() const;
    // The winding number of the outline around a point; non-zero filling fills where it is not
    // 0, even-odd filling where it is odd.
    int winding(double x, double y) const;
    bool fillsNonZero(double x, double y) const { return winding(x, y) != 0; }
    bool fillsEvenOdd(double x, double y) const;
    // Each closed subpath as a polygon (curves flattened), after expansion.
    std::vector<std::vector<PathPoint>> polygons(int stepsPerCurve = 24) const;

    friend bool operator==(const IconPath&, const IconPath&) = default;
};

// Signed area of a closed polygon in y-down coordinates: negative for a contour that runs
// anticlockwise on screen.
double signedArea(const std::vector<PathPoint>& polygon);

// Scales a grid-unit outline into a rectangle of `width` by `height`: each coordinate is stored
// as its grid value over the grid size rounded to ten decimal places, then multiplied by the
// rectangle's side. The rectangle's origin is never added.
IconPath scaleGridPath(const IconPath& grid, double gridWidth, double gridHeight, double width,
                       double height);

}  // namespace velto::core
