/*
 * Builds vector icons as filled paths on a grid 18 units across, centred at (9, 9), and scales
 * them to a requested size. nucleoIconGridPath picks a builder for the icon; the builder adds
 * contours to a fresh Sketch and returns its path, which nucleoIconPath then scales. Filling is by
 * non-zero winding, so contours added in the same direction merge where they overlap, while
 * opposite ones cancel there. outline() and hole() set that direction themselves, but raw() keeps
 * the order of the points. No state is kept between calls, so a path is rebuilt on each request.
 */
#include "VeltoCore/DesignSystem/NucleoIcons.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

#include "VeltoCore/DesignSystem/IconSketch.h"

namespace velto::core {

namespace {

using namespace sketch;

// The sketch arcs take degrees while the standard trigonometric functions work in radians, so the
// conversions below multiply or divide by kPi / 180.
constexpr double kPi = std::numbers::pi;

// Shared figures.
Contour disc() {
    // Radius 8 about (9, 9): from the top through the left, bottom and right.
    constexpr double k = 4.411;
    // The points run anticlockwise on screen, and discWith adds them with raw(), so this order is
    // what lets later hole() calls cut the disc. Reversing it would make disc and hole wind the
    // same way and the cut-outs would fill in.
    return start({9, 1})
        .curve({1, 9}, {9 - k, 1}, {1, 9 - k})
        .curve({9, 17}, {1, 9 + k}, {9 - k, 17})
        .curve({17, 9}, {9 + k, 17}, {17, 9 + k})
        .curve({9, 1}, {17, 9 - k}, {9 + k, 1});
}

// Inside radius 6.5 the two circles cancel to a winding of zero, leaving a band 1.5 wide, the same
// as the default stroke. A shape added in that open middle is therefore filled whichever way it
// runs; over the band itself its direction matters.
void ring(Sketch& s) {
    s.outline(circle({9, 9}, 8));
    s.hole(circle({9, 9}, 6.5));
}

// Carries no fixed direction, so the caller decides between cutting and filling. The fit pins the
// drawn stroke, round ends included, to x 5 to 13 and y 5.5 to 12.5.
Contour checkMark() {
    return band({{5.75, 9.4}, {7.9, 11.6}, {12.25, 6.25}}).fitted(5, 5.5, 13, 12.5);
}

// Each peg is drawn from y 0 to 3.5, as the round ends add 0.75 to the centre line. With a
// calendar top at y 2, the part above it is filled and the part from 2 to 3.5 cancels into a
// notch. A caller has to add its calendar body with outline() for this to work.
void calendarPegs(Sketch& s) {
    // Wound against the calendar's outline: where they cross its top edge nothing is filled.
    s.hole(bar({5.75, 0.75}, {5.75, 2.75}));
    s.hole(bar({12.25, 0.75}, {12.25, 2.75}));
}

// A round head of radius R about c with a straight handle of half width hw out to a round end
// at e, as one outline.
Contour headWithHandle(P c, double R, P e, double hw) {
    // The centre and the end must be different points, since the direction is divided by their
    // distance, and R must be larger than hw for the arcsine and the square root to be valid.
    const double dx = e.x - c.x, dy = e.y - c.y;
    const double a = std::atan2(dy, dx) * 180 / kPi;
    // Half the angle the handle takes out of the head. With R 3.75 and hw 0.75 it is asin(0.2),
    // about 11.5 degrees, so the handle covers about 23 degrees of the circle.
    const double da = std::asin(hw / R) * 180 / kPi;
    const double L = std::hypot(dx, dy);
    // u points along the handle and n is u turned a quarter clockwise on screen. For a handle
    // pointing right, n points down, so the contour starts on the lower edge.
    const P u{dx / L, dy / L}, n{-u.y, u.x};
    // Distance along the axis at which the handle's edges meet the circle. For R 3.75 and hw 0.75
    // it is sqrt(14.0625 - 0.5625), about 3.67. Using R itself would put the corners off the
    // circle, where the closing arc could not join them.
    const double d = std::sqrt(R * R - hw * hw);
    const P p1{c.x + u.x * d + n.x * hw, c.y + u.y * d + n.y * hw};
    Contour k = start(p1);
    const P q1{e.x + n.x * hw, e.y + n.y * hw}, q2{e.x - n.x * hw, e.y - n.y * hw};
    k.line(q1);
    // The usual control point distance, as a fraction of the radius, for drawing a quarter circle
    // with one cubic curve. Two such quarters make the round end.
    constexpr double kq = 0.5522847498;
    // The outermost point of the round end, hw beyond e, so the handle reaches further than the e
    // passed in.
    const P m{e.x + u.x * hw, e.y + u.y * hw};
    k.curve(m, {q1.x + u.x * hw * kq, q1.y + u.y * hw * kq},
            {m.x + n.x * hw * kq, m.y + n.y * hw * kq});
    k.curve(q2, {m.x - n.x * hw * kq, m.y - n.y * hw * kq},
            {q2.x + u.x * hw * kq, q2.y + u.y * hw * kq});
    k.line({c.x + u.x * d - n.x * hw, c.y + u.y * d - n.y * hw});
    // Goes the long way round the head, with falling angles, from the upper junction back to the
    // start. Subtracting 360 gives that direction; ending at a + da would sweep just the short
    // piece across the handle's mouth. arc() needs the current end to lie on the circle, which the
    // line before it ensures.
    k.arc(c, R, a - da, a + da - 360);
    return k;
}

IconPath alertWarning() {
    Sketch s;
    // A vertical stroke 1.5 wide from y 2 to 11.5, its ends rounded by quarter curves of radius
    // 0.75.
    s.raw(start({9, 11.5})
              .curve({9.75, 10.75}, {9.414, 11.5}, {9.75, 11.164})
              .line({9.75, 2.75})
              .curve({9, 2}, {9.75, 2.336}, {9.414, 2})
              .curve({8.25, 2.75}, {8.586, 2}, {8.25, 2.336})
              .line({8.25, 10.75})
              .curve({9, 11.5}, {8.25, 11.164}, {8.586, 11.5}));
    // The arguments are the box's left, top, width and height, so this dot is centred at (9, 15),
    // 2.5 below the stroke.
    s.ellipse(8, 14, 2, 2);
    return s.path();
}

// Returns the sketch rather than its path so that the caller can still mirror it. Shaft and head
// both run anticlockwise, which keeps them filled where they overlap at the tip.
Sketch arrowLeftSketch() {
    Sketch s;
    s.outline(bar({3, 9}, {15.25, 9}));
    s.outline(band({{7, 4}, {2.964, 9}, {7, 14}}));
    return s;
}

Sketch arrowRotateSketch() {
    Sketch s;
    // The arc sweeps about 303 degrees and leaves its gap on the left. Its first point is near
    // (2.35, 6.12), beside the corner of the arrowhead at (1.88, 6.25), so angle and head have to
    // be moved together. Radius 7.25 plus half the stroke gives an outer edge of 8.
    s.outline(arcBand({9, 9}, 7.25, -156.6, 146.3));
    s.outline(band({{1.88, 3.3}, {1.88, 6.25}, {5.23, 6.25}}));
    return s;
}

IconPath badgeCheck() {
    Sketch s;
    std::vector<P> pts;
    for (int i = 0; i < 16; ++i) {
        // Even points lie at radius 8 and odd ones at 6.7, starting at the top, which gives eight
        // lobes. Point 0 is (9, 1); point 1, at -67.5 degrees, is about (11.56, 2.81).
        const double a = (i * 22.5 - 90) * kPi / 180, r = i % 2 == 0 ? 8 : 6.7;
        pts.push_back({9 + r * std::cos(a), 9 + r * std::sin(a)});
    }
    s.outline(smooth(pts).fitted(1, 1, 17, 17));
    s.hole(checkMark());
    return s.path();
}

IconPath bellDot() {
    Sketch s;
    s.outline(start({7.3, 15})
                  .line({10.7, 15})
                  .curve({9, 17}, {10.7, 16.1}, {9.94, 17})
                  .curve({7.3, 15}, {8.06, 17}, {7.3, 16.1}));
    // The upper right side is hollowed out to leave room for the dot. The dot's left edge is at x
    // 11, 0.8 from the body's point at (10.2, 3.4), so changing one means checking the other.
    s.outline(start({2.25, 13.5})
                  .curve({1.5, 12.75}, {1.84, 13.5}, {1.5, 13.16})
                  .curve({2.25, 12}, {1.5, 12.34}, {1.84, 12})
                  .line({3.5, 12})
                  .line({3.5, 7.25})
                  .curve({9, 1}, {3.5, 3.8}, {6, 1})
                  .curve({10.2, 3.4}, {9.6, 1}, {10.2, 2.2})
                  .curve({13.6, 6.1}, {10.2, 5.2}, {11.8, 6.1})
                  .curve({14.5, 7.25}, {14.1, 6.2}, {14.5, 6.7})
                  .line({14.5, 12})
                  .line({15.75, 12})
                  .curve({16.5, 12.75}, {16.16, 12}, {16.5, 12.34})
                  .curve({15.75, 13.5}, {16.5, 13.16}, {16.16, 13.5}));
    s.ellipse(11, 1.5, 3.5, 3.5);
    return s.path();
}

IconPath bolt() {
    Sketch s;
    // Rounding the corners pulls the sharp tips inward, so the fit stretches the shape back to the
    // box of its original points. Other rounded shapes below are fitted for the same reason.
    s.outline(
        roundPoly({{10.5, 1}, {2.25, 10.25}, {8.25, 10.25}, {7.5, 17}, {15.75, 7.75}, {9.75, 7.75}},
                  0.8)
            .fitted(2.25, 1, 15.75, 17));
    return s.path();
}

IconPath book() {
    Sketch s;
    // This slanted shape and the rectangle after it are both outlines, so their overlap has a
    // winding of two. A single hole over that overlap leaves one and does not open it; the tall
    // slot therefore shows just below the slanted edge, while the second hole starts at y 6.5,
    // under the shape's lowest point at 6.25.
    s.outline(
        roundPoly({{2, 3.6}, {11.2, 0.15}, {12.47, 1.2}, {12.47, 2.6}, {3.5, 6.25}, {2, 6.25}}, 0.5)
            .fitted(2, 0.15, 12.47, 6.25));
    s.outline(roundRect(2, 3, 16, 17, 2));
    s.hole(roundRect(3.5, 4.5, 5, 15.5, 0.75));
    s.hole(roundRect(8, 6.5, 13, 10, 0.75));
    return s.path();
}

IconPath bracketsCurly() {
    Sketch s;
    const Contour left = smoothBand({{6.25, 2.75},
                                     {4.6, 3.0},
                                     {3.7, 4.2},
                                     {3.7, 7.2},
                                     {2.9, 8.6},
                                     {1.62, 9},
                                     {2.9, 9.4},
                                     {3.7, 10.8},
                                     {3.7, 13.8},
                                     {4.6, 15.0},
                                     {6.25, 15.25}})
                             .fitted(0.87, 2, 7, 16);
    s.outline(left);
    // Maps x to 18 - x, placing the right bracket from 11 to 17.13. Mirroring reverses the
    // winding, but outline() sets the direction again.
    s.outline(left.transformed(-1, 18, 1, 0));
    return s.path();
}

IconPath calendar() {
    Sketch s;
    calendarPegs(s);
    s.outline(roundRect(1.5, 2, 16.5, 16, 2.5));
    // Leaves walls 1.5 wide at the sides and bottom and a solid header down to y 7, which the
    // pegs, ending at 3.5, do not pass.
    s.hole(roundRect(3, 7, 15, 14.5, 1));
    return s.path();
}

IconPath calendarClock() {
    Sketch s;
    calendarPegs(s);
    // The clock covers 10 to 18 on both axes. The calendar frame below stops at y 8.75 on the
    // right and at x 8.6 along the bottom, leaving gaps of 1.25 and 1.4 around it.
    s.outline(circle({14, 14}, 4));
    s.hole(band({{14, 12.25}, {14, 14}, {15.62, 14.67}}).fitted(13.25, 11.5, 16.37, 15.42));
    // The frame is one contour with an open corner: round the outside along the top, then back
    // inside through (15, 7) and (3, 7). These points run clockwise, and outline() turns them so
    // that they oppose the pegs.
    s.outline(start({4, 2})
                  .line({14, 2})
                  .curve({16.5, 4.5}, {15.38, 2}, {16.5, 3.12})
                  .line({16.5, 8})
                  .curve({15.75, 8.75}, {16.5, 8.41}, {16.16, 8.75})
                  .curve({15, 8}, {15.34, 8.75}, {15, 8.41})
                  .line({15, 7})
                  .line({3, 7})
                  .line({3, 14.5})
                  .line({7.85, 14.5})
                  .curve({8.6, 15.25}, {8.26, 14.5}, {8.6, 14.84})
                  .curve({7.85, 16}, {8.6, 15.66}, {8.26, 16})
                  .line({4, 16})
                  .curve({1.5, 13.5}, {2.62, 16}, {1.5, 14.88})
                  .line({1.5, 4.5})
                  .curve({4, 2}, {1.5, 3.12}, {2.62, 2}));
    return s.path();
}

IconPath chart() {
    Sketch s;
    // The three bars share a baseline at y 16, so top plus height has to stay 16 (2 + 14, 7 + 9,
    // 11 + 5). The gaps between them are 1.5.
    s.rect(7, 2, 4, 14);
    s.rect(1.5, 7, 4, 9);
    s.rect(12.5, 11, 4, 5);
    return s.path();
}

IconPath chartActivity() {
    Sketch s;
    // The box is the range of the centre line widened by half the stroke: x 2 to 16 becomes 1.25
    // to 16.75 and y 4 to 14 becomes 3.25 to 14.75.
    s.outline(band({{2, 14}, {6, 8}, {9.5, 11.5}, {16, 4}}).fitted(1.25, 3.25, 16.75, 14.75));
    return s.path();
}

IconPath chatBubble() {
    Sketch s;
    // The radii pair up with the points by position, so a corner added to one list needs an entry
    // in the other. The small values belong to the tail around (2.6, 17).
    s.outline(
        roundPoly(
            {{1.5, 2}, {16.5, 2}, {16.5, 13.5}, {7.5, 13.5}, {2.6, 17}, {3.2, 13.5}, {1.5, 13.5}},
            {2.5, 2.5, 2.5, 0.8, 0.6, 0.6, 2.5})
            .fitted(1.5, 2, 16.5, 17));
    return s.path();
}

IconPath check() {
    Sketch s;
    s.outline(band({{2.75, 9}, {6.75, 14}, {15.25, 3.75}}).fitted(2, 3, 16, 15));
    return s.path();
}

// Up and left are down and right mirrored about 9: the down box spans y 5.75 to 13.5 and the up
// box 18 - 13.5 = 4.5 to 18 - 5.75 = 12.25. Values other than 0, 1 and 2 give the up form.
IconPath chevron(int dir) {
    // 0 down, 1 left, 2 right, 3 up.
    Sketch s;
    const Contour down = band({{2.75, 6.5}, {9, 12.4}, {15.25, 6.5}});
    switch (dir) {
        case 0:
            s.outline(down.fitted(2, 5.75, 16, 13.5));
            break;
        case 1:
            s.outline(band({{11.5, 2.75}, {5.6, 9}, {11.5, 15.25}}).fitted(4.5, 2, 12.25, 16));
            break;
        case 2:
            s.outline(band({{6.5, 2.75}, {12.4, 9}, {6.5, 15.25}}).fitted(5.75, 2, 13.5, 16));
            break;
        default:
            s.outline(band({{2.75, 11.5}, {9, 5.6}, {15.25, 11.5}}).fitted(2, 4.5, 16, 12.25));
            break;
    }
    return s.path();
}

// Gives a sketch that already holds the solid disc, ready for symbols to be cut with hole(). Its
// radius of 8 matches the outer edge of ring().
Sketch discWith() {
    Sketch s;
    s.raw(disc());
    return s;
}

IconPath circleCheck() {
    Sketch s = discWith();
    s.hole(checkMark());
    return s.path();
}

IconPath circleInfo() {
    Sketch s = discWith();
    // The foot of this stroke is at y 13.5 and its top at 8; the dot above ends at 6.75, so 1.25
    // of solid disc separates them.
    s.hole(band({{7.75, 8.75}, {9, 8.75}, {9, 12.75}}).fitted(7, 8, 9.75, 13.5));
    s.hole(circle({9, 5.75}, 1));
    return s.path();
}

IconPath circlePencil() {
    Sketch s = discWith();
    s.hole(
        roundPoly({{9, 4.75}, {10.74, 8.51}, {7.26, 8.51}}, 0.4).fitted(7.26, 4.75, 10.74, 8.51));
    // The lower edge is a curve whose control points sit at y 16, so it dips to (14.2 + 3 * 16 + 3
    // * 16 + 14.2) / 8 = 15.55 in the middle before the fit brings it to 15.5.
    s.hole(start({7.5, 10})
               .line({10.5, 10})
               .line({12.93, 14.2})
               .curve({5.07, 14.2}, {10.6, 16.0}, {7.4, 16.0})
               .fitted(5.07, 10, 12.93, 15.5));
    return s.path();
}

IconPath circlePlus() {
    Sketch s = discWith();
    // Going round the cross, two arm corners are followed by one inner corner, which is why the
    // radii repeat in threes. 0.75 is half the arm width of 1.5 and makes the arm ends round; 0.3
    // merely softens the inner corners.
    s.hole(roundPoly({{8.25, 5},
                      {9.75, 5},
                      {9.75, 8.25},
                      {13, 8.25},
                      {13, 9.75},
                      {9.75, 9.75},
                      {9.75, 13},
                      {8.25, 13},
                      {8.25, 9.75},
                      {5, 9.75},
                      {5, 8.25},
                      {8.25, 8.25}},
                     {0.75, 0.75, 0.3, 0.75, 0.75, 0.3, 0.75, 0.75, 0.3, 0.75, 0.75, 0.3}));
    return s.path();
}

IconPath circleUser() {
    Sketch s;
    // Although added with hole(), the head is filled, because it lies in the open middle of the
    // ring where there is nothing to cut.
    s.hole(circle({9, 7.75}, 2.25));
    // The shoulders reach into the ring's band: (4.42, 15.3) is about 7.8 from the centre. They
    // must run the same way as the ring's outer circle, since the opposite direction would cancel
    // the band where they meet.
    s.outline(start({4.42, 15.3})
                  .curve({9, 11.5}, {5.3, 13}, {7, 11.5})
                  .curve({13.58, 15.3}, {11, 11.5}, {12.7, 13})
                  .curve({9, 17}, {12.4, 16.4}, {10.8, 17})
                  .curve({4.42, 15.3}, {7.2, 17}, {5.6, 16.4}));
    ring(s);
    return s.path();
}

IconPath circleWarning() {
    Sketch s = discWith();
    s.hole(bar({9, 5.43}, {9, 9.5}));
    s.hole(circle({9, 12.42}, 1));
    return s.path();
}

IconPath circleWaveformLines() {
    Sketch s = discWith();
    const double xs[] = {4.5, 7, 9.5, 12}, hs[] = {3, 6, 10, 4};
    for (int i = 0; i < 4; ++i) {
        // xs holds left edges and hs full heights, so the centre is half a stroke further right
        // and the centre line is shortened by the round ends. For i = 1, x is 7.75 and h is 2.25:
        // the line runs from 6.75 to 11.25 and is drawn from 6 to 12, the height of 6 in the
        // table.
        const double x = xs[i] + 0.75, h = hs[i] / 2 - 0.75;
        s.hole(bar({x, 9 - h}, {x, 9 + h}));
    }
    return s.path();
}

IconPath circleXmark() {
    Sketch s = discWith();
    // Offset along an axis that gives diagonal arms 1.5 wide: the corners (5.5, 5.5 + a) and (5.5
    // + a, 5.5) are a * sqrt(2) = 1.5 apart.
    const double a = 0.75 * std::sqrt(2.0);
    s.hole(roundPoly({{5.5, 5.5 + a},
                      {5.5 + a, 5.5},
                      {9, 9 - a},
                      {12.5 - a, 5.5},
                      {12.5, 5.5 + a},
                      {9 + a, 9},
                      {12.5, 12.5 - a},
                      {12.5 - a, 12.5},
                      {9, 9 + a},
                      {5.5 + a, 12.5},
                      {5.5, 12.5 - a},
                      {9 - a, 9}},
                     {0.5, 0.5, 0.2, 0.5, 0.5, 0.2, 0.5, 0.5, 0.2, 0.5, 0.5, 0.2})
               .fitted(5.5, 5.5, 12.5, 12.5));
    return s.path();
}

IconPath clipboard() {
    Sketch s;
    s.outline(roundPoly(
        {{2.5, 2.5}, {6, 2.5}, {6, 0.5}, {12, 0.5}, {12, 2.5}, {15.5, 2.5}, {15.5, 17}, {2.5, 17}},
        {2, 0.3, 0.8, 0.8, 0.3, 2, 2, 2}));
    // Cuts the slot out of the tab, which runs from x 6 to 12 and starts at y 0.5, leaving 1 at
    // the sides and 1.5 above.
    s.hole(roundRect(7, 2, 11, 3.5, 0.75));
    return s.path();
}

// Makes the upper half of the turning arrow as one band: a short tick along y 6.2 followed by an
// arc from left to right over the top.
Contour clockArc() {
    std::vector<P> pts{{5.2, 6.2}, {1.88, 6.2}};
    // Samples -150, -138 and so on up to -6 degrees. The step of 12 never lands on -2, so that end
    // point is added separately after the loop. The first sample is about (2.72, 5.38), close
    // above the tick's corner at (1.88, 6.2).
    for (double a = -150; a <= -2.01; a += 12) {
        pts.push_back({9 + 7.25 * std::cos(a * kPi / 180), 9 + 7.25 * std::sin(a * kPi / 180)});
    }
    pts.push_back({9 + 7.25 * std::cos(-2 * kPi / 180), 9 + 7.25 * std::sin(-2 * kPi / 180)});
    return band(pts).fitted(1.13, 1, 17, 9.55);
}

IconPath clockRotateAnticlockwise() {
    Sketch s;
    s.outline(band({{9, 4.75}, {9, 9}, {5.75, 11.25}}).fitted(5, 4, 9.75, 12));
    const Contour upper = clockArc();
    s.outline(upper);
    // Turns the upper arrow half round (9, 9), sending x and y to 18 - x and 18 - y. The box is
    // the turned one, for example 18 - 9.55 = 8.45 for the top, so a change to the box in clockArc
    // must be carried over here.
    s.outline(upper.transformed(-1, 18, -1, 18).fitted(1, 8.45, 16.87, 17));
    return s.path();
}

// Points of a closed curve that starts along the flat bottom and goes up the right side, over the
// top and down the left. The curve passes through the points and may bulge between them, so the
// caller fits the result.
std::vector<P> cloudPoints() {
    return {{4.5, 15},   {13.5, 15},  {16.4, 13.6}, {17, 11.3},  {15.9, 9.0},
            {13.6, 8.3}, {13.1, 5.0}, {10.6, 2.6},  {7.6, 2.2},  {5.6, 3.6},
            {5.3, 6.3},  {4.4, 6.0},  {2.2, 7.6},   {1.0, 10.6}, {1.8, 13.7}};
}

IconPath cloud() {
    Sketch s;
    s.outline(smooth(cloudPoints()).fitted(1, 2, 17, 15));
    return s.path();
}

IconPath cloudRefresh() {
    Sketch s;
    // The first seven points replace the flat bottom with an arch that makes room for the arrow;
    // the remaining thirteen repeat those of cloudPoints from (16.4, 13.6) on. A change to the
    // cloud's shape has to be made in both lists.
    s.outline(smooth({{4.2, 14.9},  {4.6, 12.2},  {6.4, 10.0},  {9, 9.2},    {11.6, 10.0},
                      {13.4, 12.2}, {13.8, 14.9}, {16.4, 13.6}, {17, 11.3},  {15.9, 9.0},
                      {13.6, 8.3},  {13.1, 5.0},  {10.6, 2.6},  {7.6, 2.2},  {5.6, 3.6},
                      {5.3, 6.3},   {4.4, 6.0},   {2.2, 7.6},   {1.0, 10.6}, {1.8, 13.7}})
                  .fitted(1, 2, 17, 14.93));
    std::vector<P> pts{{12.1, 12.3}, {12.1, 14.2}};
    // A circle of radius 2.75 about (9, 14.25), sampled clockwise on screen from 10 through 90
    // (the bottom) to 250 degrees. The two points before it form the tick at the arrow's start.
    // The steps are whole numbers, so 250 itself is reached.
    for (double a = 10; a <= 250; a += 20) {
        pts.push_back({9 + 2.75 * std::cos(a * kPi / 180), 14.25 + 2.75 * std::sin(a * kPi / 180)});
    }
    s.outline(band(pts).fitted(5.5, 10.5, 12.5, 18));
    return s.path();
}

IconPath copy() {
    Sketch s;
    // The rear sheet is just the L that would show behind the front one. Its inner edges at x 3
    // and y 14.5 stay 1.5 clear of the front sheet, which starts at x 4.5 and ends at y 13.
    s.outline(band({{2.25, 6.75}, {2.25, 15.25}, {11.75, 15.25}}).fitted(1.5, 6, 12.5, 16));
    s.outline(roundRect(4.5, 2, 16.5, 13, 2));
    return s.path();
}

IconPath crown() {
    Sketch s;
    s.outline(circle({9, 2.25}, 1));
    s.outline(circle({2, 5}, 1));
    s.outline(circle({16, 5}, 1));
    // The side tips and the middle tip stand below the three circles drawn above; the middle one
    // starts at y 4.27, about 1 under its circle.
    s.outline(roundPoly({{2.25, 6.5},
                         {5.8, 9.2},
                         {9, 4.27},
                         {12.2, 9.2},
                         {15.75, 6.5},
                         {14.75, 13.5},
                         {3.25, 13.5}},
                        0.6)
                  .fitted(2.25, 4.27, 15.75, 13.5));
    s.outline(roundRect(3.25, 15, 14.75, 16.5, 0.75));
    return s.path();
}

IconPath dots() {
    Sketch s;
    // Dots of diameter 2.5 centred at x 9, 3.25 and 14.75, so they are 5.75 apart.
    s.ellipse(7.75, 7.75, 2.5, 2.5);
    s.ellipse(2, 7.75, 2.5, 2.5);
    s.ellipse(13.5, 7.75, 2.5, 2.5);
    return s.path();
}

IconPath download() {
    Sketch s;
    // The lower part of the arrow is not a separate hole but a notch in the tray's own outline:
    // the points go down the shaft at x 8.25, round the head to its tip at (9, 12.6) and back up
    // at x 9.75.
    s.outline(roundPoly({{3.2, 5.5},
                         {8.25, 5.5},
                         {8.25, 9.2},
                         {5.6, 9.2},
                         {9, 12.6},
                         {12.4, 9.2},
                         {9.75, 9.2},
                         {9.75, 5.5},
                         {14.8, 5.5},
                         {16.1, 16.5},
                         {1.9, 16.5}},
                        {1, 0.2, 0.3, 0.5, 0.6, 0.5, 0.3, 0.2, 1, 1.5, 1.5})
                  .fitted(1.9, 5.5, 16.1, 16.5));
    // The solid upper shaft. It has the same width as the notch and ends where the notch opens, at
    // y 5.5, so the arrow reads as one shape that changes from filled to empty.
    s.outline(start({8.25, 5.5})
                  .line({8.25, 1.25})
                  .curve({9, 0.5}, {8.25, 0.84}, {8.59, 0.5})
                  .curve({9.75, 1.25}, {9.41, 0.5}, {9.75, 0.84})
                  .line({9.75, 5.5}));
    return s.path();
}

IconPath earth() {
    Sketch s;
    // In the open middle of the ring added below, the two circles sum to zero, so this shape
    // counts on its own and is filled despite being added with hole().
    s.hole(smooth({{5.5, 2.5},
                   {8.5, 1.75},
                   {12.5, 2.8},
                   {15.76, 6.8},
                   {13.4, 8.4},
                   {11.2, 7.0},
                   {9.4, 7.6},
                   {10.9, 10.2},
                   {12.6, 12.6},
                   {11.0, 16.25},
                   {9.0, 14.6},
                   {8.3, 12.0},
                   {5.8, 10.6},
                   {3.9, 8.0},
                   {2.17, 7.2},
                   {3.5, 4.2}})
               .fitted(2.17, 1.75, 15.76, 16.25));
    ring(s);
    return s.path();
}

IconPath envelope() {
    Sketch s;
    // The fit box, 1.11 to 16.9, is wider than the points at 1.5 and 16.5, so the rounded flap is
    // stretched sideways rather than just restored.
    s.outline(roundPoly({{1.5, 2.5}, {16.5, 2.5}, {9, 8.86}}, 1.2).fitted(1.11, 2.5, 16.9, 8.86));
    s.outline(
        roundPoly({{1, 6.19}, {9, 10.9}, {17, 6.19}, {17, 15.5}, {1, 15.5}}, {0.8, 0.8, 0.8, 2, 2})
            .fitted(1, 6.19, 17, 15.5));
    return s.path();
}

IconPath externalLink() {
    Sketch s;
    // The outline runs round the page and then into it, leaving the arrow empty. The diagonal
    // channel lies between the lines through (3.5, 11.73) and (3.5, 15.27); that height of 3.54
    // divided by sqrt(2) makes it 2.5 wide.
    s.outline(roundPoly({{3.5, 15.27},
                         {3.5, 16},
                         {15, 16},
                         {15, 1},
                         {3.5, 1},
                         {3.5, 11.73},
                         {9.23, 6},
                         {7.75, 6},
                         {7.75, 3.5},
                         {13.5, 3.5},
                         {13.5, 9.25},
                         {11, 9.25},
                         {11, 7.77}},
                        {0.2, 0.3, 2, 2, 2, 0.2, 0.3, 0.6, 0.6, 0.6, 0.6, 0.3, 0.3}));
    // The part of the shaft outside the page, drawn solid and shorter than the channel is long; it
    // starts at the lower left corner of the icon.
    s.outline(bar({1.75, 16.25}, {3.36, 14.64}).fitted(1, 13.42, 4.11, 17));
    return s.path();
}

IconPath fileContent() {
    Sketch s;
    s.outline(roundPoly({{2, 1}, {10.5, 1}, {16, 6.5}, {16, 17}, {2, 17}}, {2, 0.6, 0.6, 2, 2}));
    // The first text line is the short one: it ends at x 8.5, clear of the fold triangle cut at x
    // 10.5. The three lines are 3 apart.
    s.hole(bar({5.75, 6.75}, {7.75, 6.75}));
    s.hole(bar({5.75, 12.75}, {12.25, 12.75}));
    s.hole(bar({5.75, 9.75}, {12.25, 9.75}));
    s.hole(
        roundPoly({{10.5, 2.57}, {14.43, 6.5}, {10.5, 6.5}}, 0.4).fitted(10.5, 2.57, 14.43, 6.5));
    return s.path();
}

IconPath folder() {
    Sketch s;
    // Wound like the rectangle that follows, so their overlap stays filled.
    s.hole(roundPoly({{1.5, 2}, {6.5, 2}, {8, 3.5}, {16.5, 3.5}, {16.5, 9.84}, {1.5, 9.84}},
                     {1.5, 0.6, 0.6, 1.5, 0.3, 0.3}));
    // Overlaps the shape above between y 6 and 9.84, which hides that shape's lower corners.
    // Direction matters here, as opposite windings would empty the strip.
    s.rect(1.5, 6, 15, 10);
    return s.path();
}

IconPath gauge() {
    Sketch s;
    // The dial is a circle of radius 8 about (9, 10) cut off 6 below its centre. The cut is at
    // asin(0.75), about 48.6 degrees, which gives x of about 14.29 on the right and 3.71 on the
    // left.
    const double a = std::asin(6.0 / 8) * 180 / kPi;  // where the circle meets y = 16
    const double x = 9 + 8 * std::cos(a * kPi / 180);
    // Sweeps about 277 degrees over the top to the left end of the cut. The flat base is not drawn
    // as a segment; closing the contour supplies it.
    s.outline(start({x, 16}).arc({9, 10}, 8, a, 180 - a - 360));
    s.hole(arcBand({9, 10}, 5.5, 160, 200));
    s.hole(bar({9, 10}, {6.2, 7.2}));
    // 380 stands for 20 degrees past a full turn, so the arc goes on over the right side without
    // wrapping. The free span from 200 to 262 degrees is where the needle, pointing at 225, lies.
    s.hole(arcBand({9, 10}, 5.5, 262, 380));
    return s.path();
}

// Places four points per tooth, in order of angle: root, tip, tip, root. Between teeth,
// neighbouring root points are joined by a straight edge. phase is the angle of the first tooth's
// middle in degrees.
Contour gearRim(P c, double ro, double ri, int teeth, double phase) {
    std::vector<P> pts;
    const double step = 360.0 / teeth;
    for (int i = 0; i < teeth; ++i) {
        const double t = phase + i * step;
        for (double off : {-step * 0.32, -step * 0.18, step * 0.18, step * 0.32}) {
            // The offsets are 0.18 and 0.32 of a step, so the limit of 0.25 separates them with
            // room to spare. With eight teeth the step is 45 degrees: 8.1 gets the outer radius
            // and 14.4 the inner one, against a limit of 11.25.
            const double r = std::abs(off) > step * 0.25 ? ri : ro;
            pts.push_back({c.x + r * std::cos((t + off) * kPi / 180),
                           c.y + r * std::sin((t + off) * kPi / 180)});
        }
    }
    return roundPoly(pts, 0.45);
}

IconPath gear() {
    Sketch s;
    s.outline(gearRim({9, 9}, 8, 6.3, 8, 0).fitted(1, 1, 17, 17));
    s.hole(circle({9, 9}, 2.5));
    return s.path();
}

IconPath gears() {
    Sketch s;
    // The phase of 22.5 is half a tooth step, so a gap rather than a tooth faces each axis.
    s.outline(gearRim({7, 11}, 7, 5.5, 8, 22.5));
    s.hole(circle({7, 11}, 2));
    // The rear gear's visible rim: teeth outside, a plain inner edge.
    std::vector<P> outer, inner;
    const P c{13.5, 4.5};
    // Samples the rear gear every 5 degrees from -160 to 60, the part that the front gear leaves
    // clear.
    for (double a = -160; a <= 60.01; a += 5) {
        const double phase = std::fmod(a + 160, 40);
        // A tooth repeats every 40 degrees. With 5 degree steps the range 12 to 28 picks the
        // samples at 15, 20 and 25, so three of the eight in a period lie on the outer radius.
        const double r = phase >= 12 && phase < 28 ? 4.9 : 4.1;
        outer.push_back({c.x + r * std::cos(a * kPi / 180), c.y + r * std::sin(a * kPi / 180)});
        inner.push_back({c.x + 2.8 * std::cos(a * kPi / 180), c.y + 2.8 * std::sin(a * kPi / 180)});
    }
    std::vector<P> rim(outer);
    // The inner points go in backwards, so the contour runs out along the teeth and returns along
    // the inner edge. In forward order the joining edge would cut across the rim and the band
    // would cross itself.
    rim.insert(rim.end(), inner.rbegin(), inner.rend());
    s.outline(roundPoly(rim, 0.2));
    // Fits both gears as one drawing, which keeps their relative position; fitting them one by one
    // would shift them against each other.
    s.fit(0, 0, 18, 18);
    return s.path();
}

IconPath hourglass() {
    Sketch s;
    // The caps are 1.5 high and their outer corners have radius 0.75, so they end round. The glass
    // narrows to x 8 to 10 at y 9. The eighteen radii follow the points one for one.
    s.outline(roundPoly({{3, 1.5},
                         {15, 1.5},
                         {15, 3},
                         {13.5, 3},
                         {13.5, 4.5},
                         {10, 9},
                         {13.5, 13.5},
                         {13.5, 15},
                         {15, 15},
                         {15, 16.5},
                         {3, 16.5},
                         {3, 15},
                         {4.5, 15},
                         {4.5, 13.5},
                         {8, 9},
                         {4.5, 4.5},
                         {4.5, 3},
                         {3, 3}},
                        {0.75, 0.75, 0.75, 0.2, 1, 1.5, 1, 0.2, 0.75, 0.75, 0.75, 0.75, 0.2, 1, 1.5,
                         1, 0.2, 0.75})
                  .fitted(3, 1.5, 15, 16.5));
    return s.path();
}

IconPath house() {
    Sketch s;
    s.outline(roundPoly({{9, 1.01}, {16, 7.2}, {16, 17}, {2, 17}, {2, 7.2}}, {0.8, 1, 1.5, 1.5, 1})
                  .fitted(2, 1.01, 16, 17));
    return s.path();
}

IconPath infinity() {
    Sketch s;
    std::vector<P> pts;
    // Traces a figure of eight, x following sin(t) and y sin(2t), in 40 steps. Leaving out 0.3 at
    // both ends of the period opens one strand near the crossing, from about (6.78, 7.19) to
    // (11.22, 10.81), while the other passes through (9, 9) at t = pi. The 1e-9 allows for
    // rounding that builds up in t, so that the last point is not lost.
    for (double t = 0.3; t <= 2 * kPi - 0.3 + 1e-9; t += (2 * kPi - 0.6) / 40) {
        pts.push_back({9 + 7.5 * std::sin(t), 9 + 3.2 * std::sin(2 * t)});
    }
    s.outline(smoothBand(pts, 1.9).fitted(0.5, 5, 17.5, 13));
    return s.path();
}

IconPath key() {
    Sketch s;
    const P b{5.65, 12.35};
    // The end lies 9.45 right of and 9.45 above the head's centre, an exact 45 degrees, which is
    // why the fixed vectors below match the shaft. Moving either point off that diagonal would
    // detach the bit from it.
    const Contour shaft = headWithHandle(b, 4.15, {15.1, 2.9}, 1.0);
    // The bit steps out of the lower edge of the shaft near its end.
    const P u{0.7071068, -0.7071068}, n{0.7071068, 0.7071068};
    // Turns a distance along the shaft and an offset across it into a grid point. An offset of 1.0
    // is the shaft's lower edge, as the half width passed above is 1.0.
    auto at = [&](double d, double t) {
        return P{b.x + u.x * d + n.x * t, b.y + u.y * d + n.y * t};
    };
    Contour key = start(shaft.start);
    key.line(at(9.2, 1.0))
        .line(at(9.2, 2.2))
        .line(at(10.2, 2.2))
        .line(at(10.2, 1.0))
        .line(at(10.9, 1.0))
        .line(at(10.9, 2.7))
        .line(at(12.2, 2.7))
        .line(at(12.2, 1.0));
    // Segments store where they go, not where they come from, so the shaft's can follow the bit
    // directly. The first runs to the end of the lower edge, about 13.36 from the centre, and the
    // last returns to the starting point. Bit distances must stay between about 4.03, where the
    // shaft leaves the head, and 13.36, or the contour doubles back.
    key.segments.insert(key.segments.end(), shaft.segments.begin(), shaft.segments.end());
    s.outline(key);
    s.hole(circle(b, 1.25));
    s.fit(1.5, 2, 16, 16.5);
    return s.path();
}

IconPath keyboard() {
    Sketch s;
    s.outline(roundRect(0, 4, 18, 14, 2));
    // Five keys 1.5 wide at a pitch of 2.625, so the row runs from 3 to 15 and lines up with both
    // ends of the lower row.
    for (double x : {3.0, 5.625, 8.25, 10.875, 13.5}) s.hole(roundRect(x, 7, x + 1.5, 8.5, 0.4));
    s.hole(roundRect(3, 9.5, 4.5, 11, 0.4));
    s.hole(roundRect(5.5, 9.5, 12.5, 11, 0.4));
    s.hole(roundRect(13.5, 9.5, 15, 11, 0.4));
    return s.path();
}

IconPath layers() {
    Sketch s;
    // The front sheet is a full diamond. The band after it shows just the lower edge of the sheet
    // behind, centred on the same x.
    s.outline(roundPoly({{9, 1}, {16.61, 7}, {9, 13}, {1.4, 7}}, 1.2).fitted(1.4, 1, 16.61, 13));
    s.outline(band({{2.14, 11.3}, {9, 16.1}, {15.86, 11.3}}).fitted(1.39, 10.55, 16.61, 17));
    return s.path();
}

IconPath lock() {
    Sketch s;
    std::vector<P> arch{{5.75, 8.25}, {5.75, 5}};
    // Adds the points between the ends of the half circle; 180 and 360 degrees are the explicit
    // points (5.75, 5) and (12.25, 5). Repeating them here would put two equal points into the
    // smooth curve.
    for (double a = 190; a <= 350; a += 20) {
        arch.push_back({9 + 3.25 * std::cos(a * kPi / 180), 5 + 3.25 * std::sin(a * kPi / 180)});
    }
    arch.push_back({12.25, 5});
    arch.push_back({12.25, 8.25});
    // The shackle is wound against the body. Above the body's top at y 7.5 it is filled, and from
    // there down to 9 the two cancel, leaving notches where the legs enter.
    s.hole(smoothBand(arch).fitted(5, 1, 13, 9));
    s.outline(roundRect(2.5, 7.5, 15.5, 17, 2));
    s.hole(bar({9, 11.5}, {9, 13.25}));
    return s.path();
}

Sketch fastBackwards() {
    Sketch s;
    // Both triangles form one contour, joined at x 9 through a neck from y 8.36 to 9.64. Returned
    // as a sketch because the forward icon is this one mirrored.
    s.outline(
        roundPoly({{0.5, 9}, {9, 3.6}, {9, 8.36}, {17.5, 3.6}, {17.5, 14.4}, {9, 9.64}, {9, 14.4}},
                  {1.2, 1.0, 0.2, 1.0, 1.0, 0.2, 1.0})
            .fitted(0, 3.59, 18, 14.41));
    return s;
}

IconPath mediaPlay() {
    Sketch s;
    s.raw(start({15.1, 7.478})
              .line({5.608, 2.222})
              .curve({3.859, 2.245}, {5.055, 1.916}, {4.402, 1.925})
              .curve({3, 3.744}, {3.321, 2.562}, {3, 3.122})
              .line({3, 14.256})
              .curve({3.859, 15.755}, {3, 14.878}, {3.321, 15.438})
              .curve({4.754, 16.002}, {4.138, 15.919}, {4.445, 16.002})
              .curve({5.608, 15.779}, {5.047, 16.002}, {5.34, 15.927})
              .line({15.099, 10.523})
              .curve({16, 9.001}, {15.655, 10.216}, {16, 9.632})
              .curve({15.1, 7.479}, {16, 8.37}, {15.655, 7.786}));
    return s.path();
}

IconPath microchip() {
    Sketch s;
    // The core lies in the opening cut below, which runs from 4.5 to 13.5, and keeps 1.5 clear of
    // its edges.
    s.rect(6, 6, 6, 6);
    std::vector<P> pts;
    const double pins[] = {5.25, 9, 12.75};
    // Walk round the 3..15 square clockwise on screen, putting out three pins per side.
    auto side = [&](auto point, auto out) {
        for (double p : pins) {
            pts.push_back(point(p - 0.75));
            pts.push_back(out(p - 0.75));
            pts.push_back(out(p + 0.75));
            pts.push_back(point(p + 0.75));
        }
    };
    pts.push_back({3, 3});
    side([](double v) { return P{v, 3}; }, [](double v) { return P{v, 1}; });
    pts.push_back({15, 3});
    side([](double v) { return P{15, v}; }, [](double v) { return P{17, v}; });
    pts.push_back({15, 15});
    side([](double v) { return P{v, 15}; }, [](double v) { return P{v, 17}; });
    // The bottom side was added left to right; reverse its twelve points to keep walking round.
    std::reverse(pts.end() - 12, pts.end());
    pts.push_back({3, 15});
    side([](double v) { return P{3, v}; }, [](double v) { return P{1, v}; });
    // The left side was added from top to bottom, but the walk climbs it from (3, 15) back to (3,
    // 3), so it is reversed as well.
    std::reverse(pts.end() - 12, pts.end());
    std::vector<double> radii(pts.size(), 0.3);
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const P p = pts[i];
        // Exact comparison works because these coordinates are literals that are stored unchanged.
        // Positions along a side range from 4.5 to 13.5 and cannot be mistaken for 1, 3, 15 or 17.
        // Computed corners would need a tolerance.
        if (p.x == 1 || p.x == 17 || p.y == 1 || p.y == 17) radii[i] = 0.6;
        if ((p.x == 3 || p.x == 15) && (p.y == 3 || p.y == 15)) radii[i] = 1.2;
    }
    s.outline(roundPoly(pts, radii));
    s.hole(roundRect(4.5, 4.5, 13.5, 13.5, 0.5));
    return s.path();
}

IconPath microphone() {
    Sketch s;
    // The capsule: a half circle of radius 4 at each end of a straight part from y 5 to 8.
    s.raw(start({9, 12})
              .curve({13, 8}, {11.206, 12}, {13, 10.206})
              .line({13, 5})
              .curve({9, 1}, {13, 2.794}, {11.206, 1})
              .curve({5, 5}, {6.794, 1}, {5, 2.794})
              .line({5, 8})
              .curve({9, 12}, {5, 10.206}, {6.794, 12}));
    // The cradle and stem as one contour: along the inner arc of radius 5.5, round the left end,
    // and back along the outer arc of radius 7. The stem leaves the outer arc at x 8.25 and 9.75,
    // where y is 8 + sqrt(49 - 0.5625), about 14.96.
    s.raw(start({15.25, 7.25})
              .curve({14.5, 8}, {14.836, 7.25}, {14.5, 7.586})
              .curve({9, 13.5}, {14.5, 11.033}, {12.033, 13.5})
              .curve({3.5, 8}, {5.967, 13.5}, {3.5, 11.033})
              .curve({2.75, 7.25}, {3.5, 7.586}, {3.164, 7.25})
              .curve({2, 8}, {2.336, 7.25}, {2, 7.586})
              .curve({8.25, 14.958}, {2, 11.606}, {4.742, 14.583})
              .line({8.25, 16.25})
              .curve({9, 17}, {8.25, 16.664}, {8.586, 17})
              .curve({9.75, 16.25}, {9.414, 17}, {9.75, 16.664})
              .line({9.75, 14.958})
              .curve({16, 8}, {13.258, 14.582}, {16, 11.606})
              .curve({15.25, 7.25}, {16, 7.586}, {15.664, 7.25}));
    return s.path();
}

IconPath microphoneSlash() {
    Sketch s;
    // The short left remainder of the cradle. The other part ends at 107 degrees, and the slash
    // crosses the gap between 107 and 150 near its middle.
    s.outline(arcBand({9, 8}, 6.25, 180, 150));
    // The part of the capsule above the slash. Its cut edge runs along x + y = 15.9, parallel to
    // the slash on x + y = 18, so the gap is 2.1 / sqrt(2) less half the stroke, about 0.73. The
    // arc angles 146.2 and 334.6 are where that edge meets the two circles and have to change with
    // it.
    s.outline(start({12.614, 3.286})
                  .line({5.675, 10.225})
                  .arc({9, 8}, 4, 146.2, 180)
                  .line({5, 5})
                  .arc({9, 5}, 4, 180, 334.6));
    s.outline(bar({2, 16}, {16, 2}));
    // join is the angle at which the outer circle reaches x 9.75, the right edge of the stem:
    // acos(0.75 / 7), about 83.8 degrees. By symmetry the left edge is at 180 - join.
    const double rOut = 7, rIn = 5.5, join = std::acos(0.75 / 7) * 180 / kPi;
    const P c{9, 8};
    auto pol = [&](double r, double a) {
        return P{c.x + r * std::cos(a * kPi / 180), c.y + r * std::sin(a * kPi / 180)};
    };
    // Runs clockwise from the right tip: along the outer arc, down and round the stem, on to 107
    // degrees, round the end, and back on the inner arc. Each arc has to begin where the previous
    // segment ended.
    Contour right = start({16, 8});
    right.arc(c, rOut, 0, join).line({9.75, 16.25});
    right.curve({9, 17}, {9.75, 16.664}, {9.414, 17})
        .curve({8.25, 16.25}, {8.586, 17}, {8.25, 16.664});
    right.line(pol(rOut, 180 - join)).arc(c, rOut, 180 - join, 107);
    {
        // Round end at 107 degrees, bulging toward larger angles.
        constexpr double k = 0.5522847498;
        // e is the middle of the cradle's stroke at radius 6.25 and A the current point at radius
        // 7, so A - e is 0.75 long and points outward.
        const P e = pol(6.25, 107), A = right.end();
        const P a{A.x - e.x, A.y - e.y}, out{-std::sin(107 * kPi / 180), std::cos(107 * kPi / 180)};
        // m is the tip of the round end. B is A mirrored through e and lies at radius 5.5, exactly
        // where the inner arc below has to start.
        const P m{e.x + out.x * 0.75, e.y + out.y * 0.75}, B{e.x - a.x, e.y - a.y};
        right.curve(m, {A.x + out.x * 0.75 * k, A.y + out.y * 0.75 * k},
                    {m.x + a.x * k, m.y + a.y * k});
        right.curve(B, {m.x - a.x * k, m.y - a.y * k},
                    {B.x + out.x * 0.75 * k, B.y + out.y * 0.75 * k});
    }
    right.arc(c, rIn, 107, 0);
    right.curve({15.25, 7.25}, {14.5, 7.586}, {14.836, 7.25})
        .curve({16, 8}, {15.664, 7.25}, {16, 7.586});
    s.outline(right);
    return s.path();
}

IconPath mobile() {
    Sketch s;
    // The screen cut below starts at y 2.5. There this shape adds its winding back, so it stays
    // filled and hangs 1 unit into the screen, down to 3.5.
    s.outline(roundRect(6.75, 1.25, 11.25, 3.5, 0.75));
    s.outline(roundRect(3, 1, 15, 17, 2.5));
    s.hole(roundRect(4.5, 2.5, 13.5, 15.5, 1.25));
    return s.path();
}

IconPath mouse() {
    Sketch s;
    s.outline(smooth({{0.86, 9.6},
                      {2.6, 7.3},
                      {3.6, 4.2},
                      {5.0, 1.75},
                      {6.9, 3.0},
                      {7.6, 5.0},
                      {11.5, 4.6},
                      {15.4, 6.8},
                      {16.6, 10.8},
                      {15.2, 13.7},
                      {12.8, 14.1},
                      {12.3, 12.2},
                      {11.7, 14.0},
                      {6.5, 13.6},
                      {2.6, 11.8}}));
    s.hole(circle({5, 7.5}, 1));
    // Added with hole(), so the tail is filled where it lies outside the body and empty where it
    // crosses it.
    s.hole(smoothBand(
        {{14.6, 13.2}, {16.2, 15.0}, {15.2, 16.6}, {12.6, 16.75}, {10.2, 16.4}, {8.4, 16.75}},
        1.3));
    s.fit(0.86, 1.75, 17.5, 17.5);
    return s.path();
}

IconPath searchContent() {
    Sketch s;
    s.outline(bar({1.75, 14.75}, {12.25, 14.75}));
    // The two middle lines end at x 6, keeping 1.5 from the lens, whose left edge is at 11.25 -
    // 3.75 = 7.5. The top and bottom lines keep the same distance above and below it.
    s.outline(bar({1.75, 10.75}, {5.25, 10.75}));
    s.outline(bar({1.75, 6.75}, {5.25, 6.75}));
    s.outline(bar({1.75, 2.75}, {12.25, 2.75}));
    s.outline(headWithHandle({11.25, 8.75}, 3.75, {16.25, 14.5}, 0.75));
    // Leaves a rim of 3.75 - 2.25 = 1.5, and does not reach the handle.
    s.hole(circle({11.25, 8.75}, 2.25));
    return s.path();
}

// Draws a bar 1.5 thick from x 1 to 17 with a knob of radius r at kx as one outline. r must exceed
// 0.75, half the thickness, and the knob must stay clear of the round ends.
Contour barWithKnob(double y, double kx, double r) {
    const double dx = std::sqrt(r * r - 0.75 * 0.75);
    // Angle above or below the axis at which the bar's edges meet the knob. For r 3 it is
    // asin(0.25), about 14.5 degrees, and dx is about 2.9; a knob at 11 thus joins the bar at
    // about x 8.1 and 13.9.
    const double a = std::asin(0.75 / r) * 180 / kPi;
    Contour c = start({1.75, y - 0.75});
    // The first arc passes over the top of the knob from left to right; the second, further down,
    // returns below it from right to left, so the contour keeps turning clockwise.
    c.line({kx - dx, y - 0.75}).arc({kx, y}, r, 180 + a, 360 - a).line({16.25, y - 0.75});
    c.curve({17, y}, {16.66, y - 0.75}, {17, y - 0.41})
        .curve({16.25, y + 0.75}, {17, y + 0.41}, {16.66, y + 0.75});
    c.line({kx + dx, y + 0.75}).arc({kx, y}, r, a, 180 - a).line({1.75, y + 0.75});
    c.curve({1, y}, {1.34, y + 0.75}, {1, y + 0.41})
        .curve({1.75, y - 0.75}, {1, y - 0.41}, {1.34, y - 0.75});
    return c;
}

IconPath sliders() {
    Sketch s;
    s.outline(barWithKnob(5.25, 11, 3));
    s.hole(circle({11, 5.25}, 1.5));
    // This knob gets no hole, so it is solid, unlike the one above.
    s.outline(barWithKnob(12.75, 7, 3));
    return s.path();
}

IconPath sortVertical() {
    Sketch s;
    s.outline(bar({10.25, 9}, {15.75, 9}));
    s.outline(bar({10.25, 5.75}, {15.75, 5.75}));
    s.outline(bar({10.25, 12.25}, {14.25, 12.25}));
    // One outline with a head at both ends. The shaft runs between x 4 and 5.5, and the small
    // radii of 0.2 are the corners where it meets the heads.
    s.outline(roundPoly({{4.75, 2},
                         {8, 5.5},
                         {5.5, 5.5},
                         {5.5, 12.5},
                         {8, 12.5},
                         {4.75, 16},
                         {1.5, 12.5},
                         {4, 12.5},
                         {4, 5.5},
                         {1.5, 5.5}},
                        {0.6, 0.6, 0.2, 0.2, 0.6, 0.6, 0.6, 0.2, 0.2, 0.6})
                  .fitted(1.5, 2, 8, 16));
    return s.path();
}

// A four-pointed star reaching t from c, with its inner corners at 0.28 * t on both axes; for t 4
// that is 1.12. The tips are rounded and the inner corners kept sharp by their zero radius.
Contour sparkleShape(P c, double t) {
    const double i = t * 0.28;
    return roundPoly({{c.x, c.y - t},
                      {c.x + i, c.y - i},
                      {c.x + t, c.y},
                      {c.x + i, c.y + i},
                      {c.x, c.y + t},
                      {c.x - i, c.y + i},
                      {c.x - t, c.y},
                      {c.x - i, c.y - i}},
                     {0.5, 0, 0.5, 0, 0.5, 0, 0.5, 0});
}

IconPath sparkle() {
    Sketch s;
    // The small stars do not overlap the large ones: this one ends at 7 and the large ones start
    // at 8. They are therefore filled on their own, whatever their direction.
    s.hole(sparkleShape({4.5, 4.5}, 2.5));
    s.hole(sparkleShape({13.5, 13.5}, 2.5));
    s.outline(sparkleShape({6, 12}, 4));
    s.outline(sparkleShape({12, 6}, 4));
    s.fit(2, 2, 16, 16);
    return s.path();
}

IconPath star() {
    Sketch s;
    // The inner corners in the same order as the tips: entry k lies between tip k and the next
    // one. Reordering them would make the outline cross itself.
    const P inner[] = {
        {11.738, 5.605}, {13.429, 10.812}, {8.999, 14.031}, {4.569, 10.812}, {6.261, 5.604}};
    const P c{9, 9.37};
    std::vector<P> pts;
    std::vector<double> radii;
    for (int k = 0; k < 5; ++k) {
        // Tips are 72 degrees apart, starting at the top. The first is at (9, 0.47); rounding
        // shortens it, and the fit then sets the final top to 1.03.
        const double a = (-90 + 72 * k) * kPi / 180;
        pts.push_back({c.x + 8.9 * std::cos(a), c.y + 8.9 * std::sin(a)});
        radii.push_back(1.3);
        pts.push_back(inner[k]);
        radii.push_back(0);
    }
    s.outline(roundPoly(pts, radii).fitted(1, 1.03, 17, 16.29));
    return s.path();
}

IconPath tag() {
    Sketch s;
    s.raw(start({15.866, 8.056})
              .line({10.116, 2.306})
              .curve({8.172, 1.5}, {9.596, 1.786}, {8.906, 1.5})
              .line({3.25, 1.5})
              .curve({1.5, 3.25}, {2.285, 1.5}, {1.5, 2.285})
              .line({1.5, 8.171})
              .curve({2.306, 10.116}, {1.5, 8.906}, {1.786, 9.596})
              .line({8.056, 15.866})
              .curve({10, 16.67}, {8.592, 16.402}, {9.296, 16.67})
              .curve({11.944, 15.866}, {10.704, 16.67}, {11.408, 16.402})
              .line({15.866, 11.944})
              .curve({16.672, 10}, {16.386, 11.425}, {16.672, 10.735})
              .curve({15.866, 8.056}, {16.672, 9.265}, {16.386, 8.575}));
    // The hole is added with raw(), so its direction comes from the points alone: bottom, left,
    // top, right, which is clockwise. The body above runs anticlockwise; drawing both the same way
    // would fill the hole.
    s.raw(start({6.25, 7.5})
              .curve({5, 6.25}, {5.561, 7.5}, {5, 6.939})
              .curve({6.25, 5}, {5, 5.561}, {5.561, 5})
              .curve({7.5, 6.25}, {6.939, 5}, {7.5, 5.561})
              .curve({6.25, 7.5}, {7.5, 6.939}, {6.939, 7.5}));
    return s.path();
}

IconPath target() {
    Sketch s;
    const P c{9, 9}, u{0.7071068, -0.7071068}, n{0.7071068, 0.7071068};
    // Works along the dart: d is the distance from the centre towards the upper right and t the
    // offset across it. The flight spreads to 2.4 on both sides, with a notch at d 10.6.
    auto at = [&](double d, double t) {
        return P{c.x + u.x * d + n.x * t, c.y + u.y * d + n.y * t};
    };
    Contour dart = start(at(0, -0.75));
    dart.line(at(7.2, -0.75))
        .line(at(8.8, -2.4))
        .line(at(12.4, -2.4))
        .line(at(10.6, 0))
        .line(at(12.4, 2.4))
        .line(at(8.8, 2.4))
        .line(at(7.2, 0.75))
        .line(at(0, 0.75));
    // Rounds the inner end with two quarter curves, reaching 0.75 behind the centre before the
    // fit.
    dart.curve(at(-0.75, 0), at(-0.41, 0.75), at(-0.75, 0.41))
        .curve(at(0, -0.75), at(-0.75, -0.41), at(-0.41, -0.75));
    s.outline(dart.fitted(8.25, 0.25, 17.75, 9.75));
    // 287 degrees is the same direction as -73, so the gap runs from -73 to -17 and is centred on
    // -45, the direction of the dart. The outer ring's gap is centred there too, but is 6 degrees
    // wider.
    s.outline(arcBand(c, 4.25, -17, 287));
    s.outline(arcBand(c, 7.25, -14, 284));
    return s.path();
}

IconPath textInput() {
    Sketch s;
    s.outline(roundRect(2, 2, 16, 16, 2.75));
    // The top and bottom bars narrow to a stem between x 8.25 and 9.75, 1.5 wide.
    s.hole(roundPoly({{6.5, 5},
                      {11.5, 5},
                      {11.5, 6.5},
                      {9.75, 7.5},
                      {9.75, 10.5},
                      {11.5, 11.5},
                      {11.5, 13},
                      {6.5, 13},
                      {6.5, 11.5},
                      {8.25, 10.5},
                      {8.25, 7.5},
                      {6.5, 6.5}},
                     0.7)
               .fitted(6.5, 5, 11.5, 13));
    return s.path();
}

IconPath textTracking() {
    Sketch s;
    s.outline(
        roundPoly({{2.13, 2}, {3.7, 2}, {5.67, 7.9}, {7.65, 2}, {9.22, 2}, {6.45, 10}, {4.9, 10}},
                  0.4)
            .fitted(2.13, 2, 9.22, 10));
    s.outline(roundPoly({{8.78, 10},
                         {11.45, 2},
                         {13.2, 2},
                         {15.87, 10},
                         {14.3, 10},
                         {13.8, 8.5},
                         {10.85, 8.5},
                         {10.35, 10}},
                        0.4)
                  .fitted(8.78, 2, 15.87, 10));
    // The opening ends at y 7 and the gap between the legs starts at 8.5, which leaves a crossbar
    // 1.5 thick.
    s.hole(polygon({{11.29, 7}, {12.33, 4.53}, {13.37, 7}}));
    s.outline(roundPoly({{1, 13.75},
                         {3.56, 11},
                         {3.56, 13},
                         {14.44, 13},
                         {14.44, 11},
                         {17, 13.75},
                         {14.44, 16.5},
                         {14.44, 14.5},
                         {3.56, 14.5},
                         {3.56, 16.5}},
                        {0.5, 0.4, 0.1, 0.1, 0.4, 0.5, 0.4, 0.1, 0.1, 0.4})
                  .fitted(1, 11, 17, 16.5));
    return s.path();
}

IconPath trash() {
    Sketch s;
    // The upper corners have radius 0 because they lie under the lid, which reaches down to y 5.5
    // and overlaps this part by half a unit.
    s.outline(roundPoly({{3.41, 5}, {14.59, 5}, {13.5, 17}, {4.5, 17}}, {0, 0, 1.5, 1.5}));
    s.outline(start({2.75, 5.5})
                  .curve({2, 4.75}, {2.34, 5.5}, {2, 5.16})
                  .curve({2.75, 4}, {2, 4.34}, {2.34, 4})
                  .line({6, 4})
                  .line({6, 2.5})
                  .curve({7.5, 1}, {6, 1.67}, {6.67, 1})
                  .line({10.5, 1})
                  .curve({12, 2.5}, {11.33, 1}, {12, 1.67})
                  .line({12, 4})
                  .line({15.25, 4})
                  .curve({16, 4.75}, {15.66, 4}, {16, 4.34})
                  .curve({15.25, 5.5}, {16, 5.16}, {15.66, 5.5}));
    // Opens the handle, leaving walls of 1.5 on both sides and above, with the lid's top edge at y
    // 4 as its lower limit.
    s.hole(polygon({{7.5, 2.5}, {10.5, 2.5}, {10.5, 4}, {7.5, 4}}));
    return s.path();
}

IconPath waveformLines() {
    Sketch s;
    const double xs[] = {1.25, 16.25, 4.25, 7.25, 10.25, 13.25}, y0[] = {7.5, 7.5, 3, 5, 2, 5},
                 y1[] = {10.5, 10.5, 15, 13, 16, 13};
    // The three tables belong together by index. y0 and y1 are the drawn ends, so the round ends
    // are taken off first: for i = 4 the line runs from 2.75 to 15.25 and is drawn from 2 to 16.
    for (int i = 0; i < 6; ++i) s.outline(bar({xs[i], y0[i] + 0.75}, {xs[i], y1[i] - 0.75}));
    return s.path();
}

IconPath xmark() {
    Sketch s;
    // This stroke and the next both run clockwise. With raw() that has to be kept by hand: if one
    // were reversed, the square where they cross would come out empty.
    s.raw(start({4, 14.75})
              .curve({3.47, 14.53}, {3.808, 14.75}, {3.616, 14.677})
              .curve({3.47, 13.469}, {3.177, 14.237}, {3.177, 13.762})
              .line({13.47, 3.47})
              .curve({14.531, 3.47}, {13.763, 3.177}, {14.238, 3.177})
              .curve({14.531, 4.531}, {14.824, 3.763}, {14.824, 4.238})
              .line({4.53, 14.53})
              .curve({4, 14.75}, {4.384, 14.676}, {4.192, 14.75}));
    s.raw(start({14, 14.75})
              .curve({13.47, 14.53}, {13.808, 14.75}, {13.616, 14.677})
              .line({3.47, 4.53})
              .curve({3.47, 3.469}, {3.177, 4.237}, {3.177, 3.762})
              .curve({4.531, 3.469}, {3.763, 3.176}, {4.238, 3.176})
              .line({14.53, 13.47})
              .curve({14.53, 14.531}, {14.823, 13.763}, {14.823, 14.238})
              .curve({14, 14.751}, {14.384, 14.677}, {14.192, 14.751}));
    return s.path();
}

}  // namespace

IconPath nucleoIconGridPath(NucleoIcon icon) {
    using I = NucleoIcon;
    // There is no default, so compilers that check enum switches can point out an icon that has no
    // case. A value outside the enum falls through to the empty path at the end.
    switch (icon) {
        case I::alertWarning:
            return alertWarning();
        case I::arrowLeft:
            return arrowLeftSketch().path();
        case I::arrowRight: {
            Sketch s = arrowLeftSketch();
            // Mirroring about 9, the middle of the grid, sends x to 18 - x, so the arrow keeps its
            // margins. The other mirrored icons work the same way.
            s.mirrorX(9);
            return s.path();
        }
        case I::arrowRotateAnticlockwise:
            return arrowRotateSketch().path();
        case I::arrowRotateClockwise: {
            Sketch s = arrowRotateSketch();
            s.mirrorX(9);
            return s.path();
        }
        case I::badgeCheck:
            return badgeCheck();
        case I::bellDot:
            return bellDot();
        case I::bolt:
            return bolt();
        case I::book:
            return book();
        case I::bracketsCurly:
            return bracketsCurly();
        case I::calendar:
            return calendar();
        case I::calendarClock:
            return calendarClock();
        case I::chart:
            return chart();
        case I::chartActivity:
            return chartActivity();
        case I::chatBubble:
            return chatBubble();
        case I::check:
            return check();
        case I::chevronDown:
            return chevron(0);
        case I::chevronLeft:
            return chevron(1);
        case I::chevronRight:
            return chevron(2);
        case I::chevronUp:
            return chevron(3);
        case I::circleCheck:
            return circleCheck();
        case I::circleInfo:
            return circleInfo();
        case I::circlePencil:
            return circlePencil();
        case I::circlePlus:
            return circlePlus();
        case I::circleUser:
            return circleUser();
        case I::circleWarning:
            return circleWarning();
        case I::circleWaveformLines:
            return circleWaveformLines();
        case I::circleXmark:
            return circleXmark();
        case I::clipboard:
            return clipboard();
        case I::clockRotateAnticlockwise:
            return clockRotateAnticlockwise();
        case I::cloud:
            return cloud();
        case I::cloudRefresh:
            return cloudRefresh();
        case I::copy:
            return copy();
        case I::crown:
            return crown();
        case I::dots:
            return dots();
        case I::download:
            return download();
        case I::earth:
            return earth();
        case I::envelope:
            return envelope();
        case I::externalLink:
            return externalLink();
        case I::fileContent:
            return fileContent();
        case I::folder:
            return folder();
        case I::gauge:
            return gauge();
        case I::gear:
            return gear();
        case I::gears:
            return gears();
        case I::hourglass:
            return hourglass();
        case I::house:
            return house();
        case I::infinity:
            return infinity();
        case I::key:
            return key();
        case I::keyboard:
            return keyboard();
        case I::layers:
            return layers();
        case I::lock:
            return lock();
        case I::mediaFastBackwards:
            return fastBackwards().path();
        case I::mediaFastForward: {
            Sketch s = fastBackwards();
            s.mirrorX(9);
            return s.path();
        }
        case I::mediaPause: {
            Sketch s;
            s.rect(2, 2, 5, 14);
            s.rect(11, 2, 5, 14);
            return s.path();
        }
        case I::mediaPlay:
            return mediaPlay();
        case I::mediaRecord: {
            Sketch s;
            s.ellipse(1, 1, 16, 16);
            return s.path();
        }
        case I::mediaStop: {
            Sketch s;
            s.rect(2, 2, 14, 14);
            return s.path();
        }
        case I::microchip:
            return microchip();
        case I::microphone:
            return microphone();
        case I::microphoneSlash:
            return microphoneSlash();
        case I::mobile:
            return mobile();
        case I::mouse:
            return mouse();
        case I::searchContent:
            return searchContent();
        case I::sliders:
            return sliders();
        case I::sortVertical:
            return sortVertical();
        case I::sparkle:
            return sparkle();
        case I::star:
            return star();
        case I::tag:
            return tag();
        case I::target:
            return target();
        case I::textInput:
            return textInput();
        case I::textTracking:
            return textTracking();
        case I::trash:
            return trash();
        case I::waveformLines:
            return waveformLines();
        case I::xmark:
            return xmark();
    }
    return {};
}

IconPath nucleoIconPath(NucleoIcon icon, double width, double height) {
    // The grid is square, but width and height are scaled separately, so unequal values stretch
    // the icon instead of fitting it in the middle.
    return scaleGridPath(nucleoIconGridPath(icon), kIconGrid, kIconGrid, width, height);
}

// Builds the name from the enum's raw value with its first letter in upper case and "Icon" added:
// a raw value of "bolt" gives "BoltIcon". An empty raw value gives just "Icon".
std::string nucleoIconShapeName(NucleoIcon icon) {
    std::string name(rt::rawValue(icon));
    if (!name.empty())
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name + "Icon";
}

}  // namespace velto::core
