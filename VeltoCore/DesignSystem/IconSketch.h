#pragma once

#include <vector>

#include "VeltoCore/DesignSystem/IconPath.h"

// Drawing helpers for the vector artwork: closed contours of lines and cubic curves laid out in
// grid units, added to a path with a chosen direction (under non-zero filling a hole runs
// opposite to the outline around it).
namespace velto::core::sketch {

using P = PathPoint;

struct Segment {
    bool curve = false;
    P to;
    P c1;
    P c2;
};

struct Contour {
    P start;
    std::vector<Segment> segments;

    Contour& line(P to);
    Contour& curve(P to, P c1, P c2);
    // A circular arc about `c` from angle a0 to a1 (degrees; 0 is +x, 90 is down the screen),
    // starting from the current end point, which must lie on it.
    Contour& arc(P c, double r, double a0, double a1);
    P end() const { return segments.empty() ? start : segments.back().to; }

    Contour reversed() const;
    Contour mapped(double (*fx)(double), double (*fy)(double)) const;
    Contour transformed(double ax, double bx, double ay, double by) const;  // x*ax+bx, y*ay+by
    PathBounds bounds() const;
    // Scaled and moved so that its drawn outline spans exactly the given box.
    Contour fitted(double left, double top, double right, double bottom) const;
    double signedArea() const;  // negative: anticlockwise on screen
};

Contour start(P p);
// Circle from its top, anticlockwise on screen (top, left, bottom, right).
Contour circle(P c, double r);
Contour roundRect(double x0, double y0, double x1, double y1, double r);
// A band of width `w` along a polyline, with round ends and mitred joins.
Contour band(const std::vector<P>& pts, double w = 1.5);
// A band of width `w` along a smooth curve through `pts`, with round ends.
Contour smoothBand(const std::vector<P>& pts, double w = 1.5);
inline Contour bar(P a, P b, double w = 1.5) {
    return band({a, b}, w);
}
// A band of width `w` along an arc of radius r about c, from a0 to a1 degrees, round ends.
Contour arcBand(P c, double r, double a0, double a1, double w = 1.5);
// A closed polygon whose corners are rounded with radius r (limited by the edges).
Contour roundPoly(const std::vector<P>& pts, double r);
Contour roundPoly(const std::vector<P>& pts, const std::vector<double>& radii);
Contour polygon(const std::vector<P>& pts);
// A closed smooth curve through the points (Catmull-Rom turned into cubic curves).
Contour smooth(const std::vector<P>& pts);

enum class Dir { anticlockwise, clockwise };

// Builds a path from contours in drawing order.
class Sketch {
public:
    // Adds the contour running anticlockwise on screen (the outline direction).
    void outline(const Contour& c) { add(c, Dir::anticlockwise); }
    // Adds the contour running clockwise on screen (holes in an outline).
    void hole(const Contour& c) { add(c, Dir::clockwise); }
    void add(const Contour& c, Dir dir);
    // Adds the contour exactly as drawn.
    void raw(const Contour& c);
    void ellipse(double x, double y, double w, double h);
    void rect(double x, double y, double w, double h);
    // Moves and scales everything drawn so far to span the given box.
    void fit(double left, double top, double right, double bottom);
    // Mirrors everything drawn so far about x = axis (directions are kept).
    void mirrorX(double axis);
    IconPath path() const { return path_; }

private:
    IconPath path_;
};

}  // namespace velto::core::sketch
