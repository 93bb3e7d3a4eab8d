/*
 * Measures, flattens and scales filled outlines held as lists of path elements. Ellipses and
 * rectangles stay whole boxes until expanded() writes them out; polygons() builds on that and
 * turns curves into points. The bounds and both fill tests work on those polygons, so their
 * results are as fine as the step count each one passes. The polygons leave out the closing edge,
 * and code that walks their edges joins the last point to the first by index wrap-around.
 */
#include "VeltoCore/DesignSystem/IconPath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velto::core {

namespace {

using K = PathElement::Kind;

// Control-point distance of a quarter circle drawn as one cubic, per unit of radius.
constexpr double kQuarter = 0.5522847498;

PathPoint cubicAt(PathPoint p0, PathPoint c1, PathPoint c2, PathPoint p3, double t) {
    const double u = 1 - t;
    const double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * p0.x + b * c1.x + c * c2.x + d * p3.x, a * p0.y + b * c1.y + c * c2.y + d * p3.y};
}

// Rounds to ten decimals before the caller multiplies by the side, so 8 on a grid of 24 becomes
// 0.3333333333.
double stored(double gridValue, double gridSize) {
    return std::round(gridValue / gridSize * 1e10) / 1e10;
}

// Four quarter curves through the right, bottom, left and top of the box. A box at (0,0) of size
// (4,2) starts at (4,1) and goes to (2,2) first, which is clockwise with y downward.
void appendEllipse(std::vector<PathElement>& out, PathPoint o, PathPoint s) {
    const double rx = s.x / 2, ry = s.y / 2, cx = o.x + rx, cy = o.y + ry;
    const double kx = rx * kQuarter, ky = ry * kQuarter;
    out.push_back({K::move, {cx + rx, cy}});
    out.push_back({K::curve, {cx, cy + ry}, {cx + rx, cy + ky}, {cx + kx, cy + ry}});
    out.push_back({K::curve, {cx - rx, cy}, {cx - kx, cy + ry}, {cx - rx, cy + ky}});
    out.push_back({K::curve, {cx, cy - ry}, {cx - rx, cy - ky}, {cx - kx, cy - ry}});
    out.push_back({K::curve, {cx + rx, cy}, {cx + kx, cy - ry}, {cx + rx, cy - ky}});
    out.push_back({K::close});
}

void appendRect(std::vector<PathElement>& out, PathPoint o, PathPoint s) {
    out.push_back({K::move, o});
    out.push_back({K::line, {o.x + s.x, o.y}});
    out.push_back({K::line, {o.x + s.x, o.y + s.y}});
    out.push_back({K::line, {o.x, o.y + s.y}});
    out.push_back({K::close});
}

}  // namespace

std::size_t IconPath::subpathCount() const {
    return static_cast<std::size_t>(std::count_if(elements.begin(), elements.end(), [](auto& e) {
        // Counts the elements that open a subpath; a whole ellipse or rectangle opens its own, so
        // expanding leaves the count unchanged.
        return e.kind == K::move || e.kind == K::ellipse || e.kind == K::rect;
    }));
}

std::size_t IconPath::count(PathElement::Kind kind) const {
    return static_cast<std::size_t>(std::count_if(elements.begin(), elements.end(),
                                                  [kind](auto& e) { return e.kind == kind; }));
}

IconPath IconPath::expanded() const {
    IconPath out;
    out.elements.reserve(elements.size());
    for (const auto& e : elements) {
        if (e.kind == K::ellipse) {
            // For these kinds `to` is the box origin and `c1` its size, not a control point.
            appendEllipse(out.elements, e.to, e.c1);
        } else if (e.kind == K::rect) {
            appendRect(out.elements, e.to, e.c1);
        } else {
            out.elements.push_back(e);
        }
    }
    return out;
}

std::vector<std::vector<PathPoint>> IconPath::polygons(int steps) const {
    std::vector<std::vector<PathPoint>> result;
    PathPoint current;
    for (const auto& e : expanded().elements) {
        switch (e.kind) {
            case K::move:
                result.push_back({e.to});
                current = e.to;
                break;
            case K::line:
                // An outline that begins without a move gets a polygon starting at the current
                // point, which is (0,0) by default.
                if (result.empty()) result.push_back({current});
                result.back().push_back(e.to);
                current = e.to;
                break;
            case K::curve:
                if (result.empty()) result.push_back({current});
                // Starts at 1 because the curve's first point is already in the polygon; i equal
                // to steps gives the end point.
                for (int i = 1; i <= steps; ++i) {
                    result.back().push_back(
                        cubicAt(current, e.c1, e.c2, e.to, static_cast<double>(i) / steps));
                }
                current = e.to;
                break;
            case K::close:
                // Closing adds no point, but moves the current point back to the subpath's start.
                if (!result.empty() && !result.back().empty()) current = result.back().front();
                break;
            case K::ellipse:
            case K::rect:
                break;  // expanded away
        }
    }
    return result;
}

PathBounds IconPath::bounds() const {
    PathBounds b{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                 -std::numeric_limits<double>::infinity(),
                 -std::numeric_limits<double>::infinity()};
    // Uses far finer steps than the fill tests, because a curve's extreme may fall between samples
    // and the box can only come out too small, not too large.
    for (const auto& poly : polygons(256)) {
        for (const auto& p : poly) {
            b.left = std::min(b.left, p.x);
            b.top = std::min(b.top, p.y);
            b.right = std::max(b.right, p.x);
            b.bottom = std::max(b.bottom, p.y);
        }
    }
    // With no points the infinities are still in place, so left exceeds right and a zero box is
    // returned.
    if (b.left > b.right) return {};
    return b;
}

// Adds 1 for an edge running down to the right of the point and subtracts 1 for one running up, so
// a clockwise contour counts +1 inside. One end of the y test is inclusive and the other strict,
// so a vertex level with the point isn't counted twice by the edges passing through it.
int IconPath::winding(double x, double y) const {
    int w = 0;
    for (const auto& poly : polygons(64)) {
        const std::size_t n = poly.size();
        for (std::size_t i = 0; i < n; ++i) {
            const PathPoint a = poly[i], b = poly[(i + 1) % n];
            // y grows downward; count crossings of the ray toward +x.
            if (a.y <= y) {
                if (b.y > y && (b.x - a.x) * (y - a.y) - (x - a.x) * (b.y - a.y) > 0) ++w;
            } else if (b.y <= y && (b.x - a.x) * (y - a.y) - (x - a.x) * (b.y - a.y) < 0) {
                --w;
            }
        }
    }
    return w;
}

bool IconPath::fillsEvenOdd(double x, double y) const {
    int crossings = 0;
    for (const auto& poly : polygons(64)) {
        const std::size_t n = poly.size();
        for (std::size_t i = 0; i < n; ++i) {
            const PathPoint a = poly[i], b = poly[(i + 1) % n];
            // True only when the ends lie on different sides of y, which also skips horizontal
            // edges and keeps the division below from dividing by zero.
            if ((a.y > y) != (b.y > y)) {
                const double xi = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
                if (xi > x) ++crossings;
            }
        }
    }
    return crossings % 2 == 1;
}

// Shoelace sum over all edges, closing edge included. The corners (0,0), (2,0), (2,1), (0,1) run
// clockwise on screen and give 4 / 2 = 2; the opposite order gives -2. An empty polygon gives 0.
double signedArea(const std::vector<PathPoint>& p) {
    double s = 0;
    for (std::size_t i = 0, n = p.size(); i < n; ++i) {
        const PathPoint a = p[i], b = p[(i + 1) % n];
        s += a.x * b.y - b.x * a.y;
    }
    return s / 2;
}

IconPath scaleGridPath(const IconPath& grid, double gw, double gh, double width, double height) {
    IconPath out;
    out.elements.reserve(grid.elements.size());
    auto pt = [&](PathPoint p) {
        // Divides by the grid size, so both grid sides must be non-zero. Width and height scale
        // separately and may stretch the outline.
        return PathPoint{stored(p.x, gw) * width, stored(p.y, gh) * height};
    };
    for (const auto& e : grid.elements) {
        PathElement s = e;
        s.to = pt(e.to);
        if (e.kind == K::curve) {
            s.c1 = pt(e.c1);
            s.c2 = pt(e.c2);
        } else if (e.kind == K::ellipse || e.kind == K::rect) {
            s.c1 = pt(e.c1);  // the box size scales like a point
        }
        out.elements.push_back(s);
    }
    return out;
}

}  // namespace velto::core
