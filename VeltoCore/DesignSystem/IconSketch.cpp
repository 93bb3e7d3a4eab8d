/*
 * Builds icon outlines from strokes, arcs, rounded polygons and smooth curves. The free functions
 * return a Contour, a start point followed by line and curve segments, which can then be reversed,
 * transformed or fitted to a box. Sketch turns contours into path elements, closing each one, and
 * collects them in path_ together with whole ellipses and rectangles; fit and mirrorX then work on
 * everything collected so far, so they belong after the shapes they should affect. Angles are in
 * degrees and, with y downward, grow clockwise on screen.
 */
#include "VeltoCore/DesignSystem/IconSketch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace velto::core::sketch {

namespace {

using K = PathElement::Kind;

constexpr double kQuarter = 0.5522847498;

P add(P a, P b) {
    return {a.x + b.x, a.y + b.y};
}
P sub(P a, P b) {
    return {a.x - b.x, a.y - b.y};
}
P mul(P a, double s) {
    return {a.x * s, a.y * s};
}
double len(P a) {
    return std::hypot(a.x, a.y);
}
P unit(P a) {
    const double l = len(a);
    // A zero vector stays zero instead of dividing by zero; offsetPolyline relies on this when a
    // line doubles back and its two normals cancel out.
    return l > 0 ? mul(a, 1 / l) : P{0, 0};
}
P normal(P d) {
    return {-d.y, d.x};
}  // left of the direction on screen
double rad(double deg) {
    return deg * std::numbers::pi / 180;
}
P polar(P c, double r, double deg) {
    return {c.x + r * std::cos(rad(deg)), c.y + r * std::sin(rad(deg))};
}

// The close element draws the last edge, so a contour needn't end with a line back to its start.
IconPath toPath(const Contour& c) {
    IconPath p;
    p.elements.push_back({K::move, c.start});
    for (const auto& s : c.segments) {
        p.elements.push_back(s.curve ? PathElement{K::curve, s.to, s.c1, s.c2}
                                     : PathElement{K::line, s.to});
    }
    p.elements.push_back({K::close});
    return p;
}

// A half circle from c+a to c-a bulging toward `out` (unit), as two quarter curves.
void cap(Contour& c, P centre, P a, P out) {
    const double h = len(a);
    const P A = add(centre, a), M = add(centre, mul(out, h)), B = sub(centre, a);
    // Joins up only when the contour doesn't already stand at the cap's first point, which avoids
    // a zero-length line.
    if (len(sub(c.end(), A)) > 1e-9) c.line(A);
    c.curve(M, add(A, mul(out, h * kQuarter)), add(M, mul(a, kQuarter)));
    c.curve(B, sub(M, mul(a, kQuarter)), add(B, mul(out, h * kQuarter)));
}

// Offsets a polyline by h to its left with mitred joins (bevelled when too sharp).
std::vector<P> offsetPolyline(const std::vector<P>& pts, double h) {
    std::vector<P> out;
    const std::size_t n = pts.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0) {
            // Needs at least two points. An edge running toward +x is shifted toward +y for a
            // positive h.
            out.push_back(add(pts[0], mul(normal(unit(sub(pts[1], pts[0]))), h)));
        } else if (i == n - 1) {
            out.push_back(add(pts[i], mul(normal(unit(sub(pts[i], pts[i - 1]))), h)));
        } else {
            const P n0 = normal(unit(sub(pts[i], pts[i - 1])));
            const P n1 = normal(unit(sub(pts[i + 1], pts[i])));
            const P m = unit(add(n0, n1));
            // Cosine of half the turning angle. Moving h / cosHalf along the bisector keeps both
            // edges h away: a right-angle turn has cosHalf 0.707 and so a corner about 1.41 h out.
            // The 0.35 limit caps that distance at about 2.86 h; sharper turns get two points
            // instead.
            const double cosHalf = m.x * n1.x + m.y * n1.y;
            if (cosHalf > 0.35) {
                out.push_back(add(pts[i], mul(m, h / cosHalf)));
            } else {
                out.push_back(add(pts[i], mul(n0, h)));
                out.push_back(add(pts[i], mul(n1, h)));
            }
        }
    }
    return out;
}

// Catmull-Rom segment controls between p1 and p2.
void catmull(Contour& c, P p0, P p1, P p2, P p3) {
    // The tangent at p1 runs along p2 - p0. The segment before it ends at p1 with the same
    // tangent, so neighbouring segments join without a kink.
    c.curve(p2, add(p1, mul(sub(p2, p0), 1.0 / 6)), sub(p2, mul(sub(p3, p1), 1.0 / 6)));
}

}  // namespace

Contour& Contour::line(P to) {
    segments.push_back({false, to});
    return *this;
}

Contour& Contour::curve(P to, P c1, P c2) {
    segments.push_back({true, to, c1, c2});
    return *this;
}

// Appends the arc without drawing a line to its beginning, so the contour must already stand at
// angle a0 on the circle.
Contour& Contour::arc(P c, double r, double a0, double a1) {
    // At most 90 degrees per curve: 0 to 270 gives three pieces. The small subtraction keeps
    // rounding noise just above a multiple of 90 from adding another piece, and max keeps n from
    // being zero in the division below.
    const int n = std::max(1, static_cast<int>(std::ceil(std::abs(a1 - a0) / 90.0 - 1e-9)));
    const double step = (a1 - a0) / n;
    for (int i = 0; i < n; ++i) {
        const double s = a0 + step * i, e = s + step;
        // Control distance for a piece of this sweep; at 90 degrees it is about 0.5523 r. A
        // negative sweep makes k negative, which turns the tangents round for anticlockwise arcs.
        const double k = 4.0 / 3.0 * std::tan(rad(e - s) / 4) * r;
        const P p0 = polar(c, r, s), p3 = polar(c, r, e);
        const P t0{-std::sin(rad(s)), std::cos(rad(s))}, t1{-std::sin(rad(e)), std::cos(rad(e))};
        curve(p3, add(p0, mul(t0, k)), sub(p3, mul(t1, k)));
    }
    return *this;
}

Contour Contour::reversed() const {
    Contour r;
    r.start = end();
    for (std::size_t i = segments.size(); i-- > 0;) {
        // Walking backward, a segment ends where it used to begin, which is the previous segment's
        // end or the contour's start. Its two controls swap places for the same reason.
        const P to = i == 0 ? start : segments[i - 1].to;
        const auto& s = segments[i];
        r.segments.push_back(s.curve ? Segment{true, to, s.c2, s.c1} : Segment{false, to});
    }
    return r;
}

// Maps x to x * ax + bx and y to y * ay + by. A negative scale on just one axis also flips the
// running direction, which mirrorX has to undo.
Contour Contour::transformed(double ax, double bx, double ay, double by) const {
    auto t = [&](P p) { return P{p.x * ax + bx, p.y * ay + by}; };
    Contour r;
    r.start = t(start);
    for (const auto& s : segments) r.segments.push_back({s.curve, t(s.to), t(s.c1), t(s.c2)});
    return r;
}

PathBounds Contour::bounds() const {
    return toPath(*this).bounds();
}

Contour Contour::fitted(double left, double top, double right, double bottom) const {
    const PathBounds b = bounds();
    // Width and height must be non-zero. Fitting x bounds 2...6 into 0...8 gives ax = 2 and an
    // offset of -4, so 2 maps to 0 and 6 to 8.
    const double ax = (right - left) / (b.right - b.left), ay = (bottom - top) / (b.bottom - b.top);
    return transformed(ax, left - b.left * ax, ay, top - b.top * ay);
}

double Contour::signedArea() const {
    // toPath emits a single move, so there is exactly one polygon to measure.
    return core::signedArea(toPath(*this).polygons(16).front());
}

Contour start(P p) {
    return Contour{p, {}};
}

Contour circle(P c, double r) {
    // Runs from the top through left, bottom and right, which is anticlockwise on screen.
    Contour k = start({c.x, c.y - r});
    const double d = r * kQuarter;
    k.curve({c.x - r, c.y}, {c.x - d, c.y - r}, {c.x - r, c.y - d});
    k.curve({c.x, c.y + r}, {c.x - r, c.y + d}, {c.x - d, c.y + r});
    k.curve({c.x + r, c.y}, {c.x + d, c.y + r}, {c.x + r, c.y + d});
    k.curve({c.x, c.y - r}, {c.x + r, c.y - d}, {c.x + d, c.y - r});
    return k;
}

Contour roundRect(double x0, double y0, double x1, double y1, double r) {
    // With x0 < x1 and y0 < y1 the corners are listed clockwise on screen.
    return roundPoly({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, r);
}

// Outlines a polyline of width w with round ends: out along one side, round the end cap, back
// along the other and round the start cap. Needs at least two points.
Contour band(const std::vector<P>& pts, double w) {
    const double h = w / 2;
    const std::size_t n = pts.size();
    const auto left = offsetPolyline(pts, h);
    // Offsetting the reversed points by the same h yields the opposite side, already in the order
    // of the way back.
    std::vector<P> rev(pts.rbegin(), pts.rend());
    const auto right = offsetPolyline(rev, h);
    Contour c = start(left.front());
    for (std::size_t i = 1; i < left.size(); ++i) c.line(left[i]);
    const P dEnd = unit(sub(pts[n - 1], pts[n - 2]));
    cap(c, pts[n - 1], mul(normal(dEnd), h), dEnd);
    for (std::size_t i = 1; i < right.size(); ++i) c.line(right[i]);
    const P dStart = unit(sub(pts[0], pts[1]));
    cap(c, pts[0], mul(normal(dStart), h), dStart);  // ends where the contour started
    return c;
}

Contour smoothBand(const std::vector<P>& pts, double w) {
    const double h = w / 2;
    const std::size_t n = pts.size();
    std::vector<P> left, right;
    for (std::size_t i = 0; i < n; ++i) {
        // The direction at a point runs from its previous to its next neighbour; the ends use
        // themselves for the missing one. That makes the end normals match the cap directions
        // computed below.
        const P d = unit(sub(pts[std::min(i + 1, n - 1)], pts[i == 0 ? 0 : i - 1]));
        left.push_back(add(pts[i], mul(normal(d), h)));
        right.push_back(sub(pts[i], mul(normal(d), h)));
    }
    std::reverse(right.begin(), right.end());
    auto side = [](Contour& c, const std::vector<P>& s) {
        for (std::size_t i = 0; i + 1 < s.size(); ++i) {
            // An open side has no neighbours beyond its ends, so the end points are repeated.
            catmull(c, s[i == 0 ? 0 : i - 1], s[i], s[i + 1], s[std::min(i + 2, s.size() - 1)]);
        }
    };
    Contour c = start(left.front());
    side(c, left);
    const P dEnd = unit(sub(pts[n - 1], pts[n - 2]));
    cap(c, pts[n - 1], mul(normal(dEnd), h), dEnd);
    side(c, right);
    const P dStart = unit(sub(pts[0], pts[1]));
    const P a = mul(normal(dStart), h), M = add(pts[0], mul(dStart, h)), B = sub(pts[0], a);
    // The start cap is written out from c.end(), so the contour closes on left.front().
    c.curve(M, add(c.end(), mul(dStart, h * kQuarter)), add(M, mul(a, kQuarter)));
    c.curve(B, sub(M, mul(a, kQuarter)), add(B, mul(dStart, h * kQuarter)));
    return c;
}

// Draws the outer edge forward, a cap, the inner edge backward and a second cap. With r = 10 and w
// = 4 the edges lie at radii 12 and 8.
Contour arcBand(P c, double r, double a0, double a1, double w) {
    const double h = w / 2;
    // Caps must bulge away from the band: along the direction of travel at a1 and against it at
    // a0, whichever way the sweep goes.
    const double sign = a1 > a0 ? 1 : -1;
    Contour k = start(polar(c, r + h, a0));
    k.arc(c, r + h, a0, a1);
    const P tEnd = mul(P{-std::sin(rad(a1)), std::cos(rad(a1))}, sign);
    cap(k, polar(c, r, a1), mul(unit(sub(polar(c, r, a1), c)), h), tEnd);
    k.arc(c, r - h, a1, a0);
    const P tStart = mul(P{-std::sin(rad(a0)), std::cos(rad(a0))}, -sign);
    cap(k, polar(c, r, a0), mul(unit(sub(c, polar(c, r, a0))), h), tStart);
    return k;
}

Contour roundPoly(const std::vector<P>& pts, double r) {
    return roundPoly(pts, std::vector<double>(pts.size(), r));
}

// Cuts each corner at equal distances along its two edges and bridges the cut with one curve.
// `radii` must hold one entry per point.
Contour roundPoly(const std::vector<P>& pts, const std::vector<double>& radii) {
    const std::size_t n = pts.size();
    std::vector<P> in(n), out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const P v = pts[i], prev = pts[(i + n - 1) % n], next = pts[(i + 1) % n];
        // Limiting the cut to half of each adjacent edge keeps neighbouring corners from
        // overlapping: radius 5 between edges of 6 and 20 becomes 3.
        const double r = std::min({radii[i], len(sub(prev, v)) / 2, len(sub(next, v)) / 2});
        in[i] = add(v, mul(unit(sub(prev, v)), r));
        out[i] = add(v, mul(unit(sub(next, v)), r));
    }
    Contour c = start(out[0]);
    // Starts after corner 0 and handles that corner last, so the outline ends where it began.
    for (std::size_t k = 1; k <= n; ++k) {
        const std::size_t i = k % n;
        c.line(in[i]);
        if (len(sub(in[i], out[i])) > 1e-9) {
            c.curve(out[i], add(in[i], mul(sub(pts[i], in[i]), kQuarter)),
                    add(out[i], mul(sub(pts[i], out[i]), kQuarter)));
        }
    }
    // With a sharp corner 0 the last line merely returns to the start, which the close element
    // draws anyway.
    if (!c.segments.empty() && !c.segments.back().curve) c.segments.pop_back();
    return c;
}

Contour polygon(const std::vector<P>& pts) {
    Contour c = start(pts.front());
    for (std::size_t i = 1; i < pts.size(); ++i) c.line(pts[i]);
    return c;
}

Contour smooth(const std::vector<P>& pts) {
    const std::size_t n = pts.size();
    Contour c = start(pts[0]);
    for (std::size_t i = 0; i < n; ++i) {
        // Indices wrap, so the curve passes through each point and ends at pts[0] with a smooth
        // join there too.
        catmull(c, pts[(i + n - 1) % n], pts[i], pts[(i + 1) % n], pts[(i + 2) % n]);
    }
    return c;
}

void Sketch::add(const Contour& c, Dir dir) {
    const bool anticlockwise = c.signedArea() < 0;
    // Reverses only when the measured direction differs from the wanted one. Under non-zero
    // filling, a contour running opposite to the one around it cuts a hole.
    raw(anticlockwise == (dir == Dir::anticlockwise) ? c : c.reversed());
}

void Sketch::raw(const Contour& c) {
    const IconPath p = toPath(c);
    path_.elements.insert(path_.elements.end(), p.elements.begin(), p.elements.end());
}

void Sketch::ellipse(double x, double y, double w, double h) {
    path_.elements.push_back({K::ellipse, {x, y}, {w, h}});
}

void Sketch::rect(double x, double y, double w, double h) {
    path_.elements.push_back({K::rect, {x, y}, {w, h}});
}

void Sketch::fit(double left, double top, double right, double bottom) {
    // Measured once before the loop, because the elements change while it runs.
    const PathBounds b = path_.bounds();
    const double ax = (right - left) / (b.right - b.left), ay = (bottom - top) / (b.bottom - b.top);
    for (auto& e : path_.elements) {
        auto t = [&](P& p) { p = {p.x * ax + left - b.left * ax, p.y * ay + top - b.top * ay}; };
        t(e.to);
        if (e.kind == K::curve) {
            t(e.c1);
            t(e.c2);
        } else if (e.kind == K::ellipse || e.kind == K::rect) {
            // A box size is scaled but not shifted; adding the offset would distort the box.
            e.c1 = {e.c1.x * ax, e.c1.y * ay};
        }
    }
}

void Sketch::mirrorX(double axis) {
    IconPath out;
    // Mirroring turns every contour round; rebuild each reversed so directions are kept.
    std::vector<PathElement> current;
    auto flush = [&] {
        if (current.empty()) return;
        // Takes the first collected element as the start point, whatever its kind, so a subpath is
        // expected to begin with a move.
        Contour c = start(current.front().to);
        for (std::size_t i = 1; i < current.size(); ++i) {
            const auto& e = current[i];
            if (e.kind == K::line) c.line(e.to);
            if (e.kind == K::curve) c.curve(e.to, e.c1, e.c2);
        }
        // Maps x to 2 * axis - x.
        Contour m = c.transformed(-1, 2 * axis, 1, 0).reversed();
        const IconPath p = toPath(m);
        out.elements.insert(out.elements.end(), p.elements.begin(), p.elements.end());
        current.clear();
    };
    for (const auto& e : path_.elements) {
        if (e.kind == K::ellipse || e.kind == K::rect) {
            flush();
            PathElement m = e;
            // The box's old right edge becomes its new left one: with axis 10, a box at x = 2 of
            // width 4 lands at 20 - 2 - 4 = 14.
            m.to.x = 2 * axis - e.to.x - e.c1.x;
            out.elements.push_back(m);
        } else if (e.kind == K::close) {
            flush();
        } else {
            current.push_back(e);
        }
    }
    // Catches a last subpath that has no close element; it gains one here.
    flush();
    path_ = out;
}

}  // namespace velto::core::sketch
