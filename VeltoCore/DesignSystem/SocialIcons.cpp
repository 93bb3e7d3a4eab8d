/*
 * Builds the outlines and fill colours of three sign-in marks. Two are given as lists of end
 * points that throughPoints joins into smooth closed curves, while the four-piece mark spells out
 * its own lines and curves. The grid functions collect contours in a Sketch, and the shape
 * functions scale the result with the header's grid sizes. Nothing is cached here, so each call
 * builds its path again.
 */
#include "VeltoCore/DesignSystem/SocialIcons.h"

#include <string>
#include <vector>

#include "VeltoCore/DesignSystem/IconSketch.h"

namespace velto::core::SocialIcons {

namespace {

using namespace sketch;

// Curves through the given end points with Catmull-Rom controls; `first` and `last` override the
// controls of the first and last curve where the outline fixes them.
// `kinds` marks end points whose tangent is vertical ('v'), horizontal ('h') or a sharp tip ('c'),
// so the curves never pass beyond the extremes.
Contour throughPoints(const std::vector<P>& ends, P firstC1, P firstC2, P lastC1, P lastC2,
                      const std::string& kinds = {}) {
    // Needs at least two points, with the first repeated at the end, because the neighbour lookup
    // wraps past that duplicate.
    const std::size_t n = ends.size();  // ends[0] is the start, ends[n-1] equals it
    auto tangent = [&](std::size_t i) {
        const P prev = ends[i == 0 ? n - 2 : i - 1], next = ends[i + 1 < n ? i + 1 : 1];
        // A sixth of the span between the neighbours is the Bezier form of a Catmull-Rom tangent.
        // In the apple body, point 2 gives (195.5 - 368.7) / 6 = -28.87 across, and its 'h' mark
        // sets y to 0, so the incoming control is (312.87, 139.3), level with the point.
        P t{(next.x - prev.x) / 6, (next.y - prev.y) / 6};
        const char k = i < kinds.size() ? kinds[i] : 'n';
        if (k == 'v') t.x = 0;
        if (k == 'h') t.y = 0;
        if (k == 'c') t = {0, 0};
        return t;
    };
    Contour c = start(ends[0]);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const P p1 = ends[i], p2 = ends[i + 1];
        const P t1 = tangent(i), t2 = tangent(i + 1);
        P c1{p1.x + t1.x, p1.y + t1.y};
        P c2{p2.x - t2.x, p2.y - t2.y};
        // Each override replaces both controls of its curve, so marks on the first and last points
        // have no effect. With only two points the last pair wins.
        if (i == 0) c1 = firstC1, c2 = firstC2;
        if (i + 2 == n) c1 = lastC1, c2 = lastC2;
        c.curve(p2, c1, c2);
    }
    return c;
}

}  // namespace

IconPath appleGridPath() {
    Sketch s;
    s.raw(throughPoints({{318.7, 268.7},
                         {368.7, 183.9},
                         {284, 139.3},
                         {195.5, 160},
                         {119.1, 140.3},
                         {4, 273.5},
                         {18.4, 354.7},
                         {125.6, 479.9},
                         {201.4, 462},
                         {277.8, 479.9},
                         {380.4, 360.6},
                         {318.7, 268.7}},
                        {318.5, 232}, {335.1, 204.3}, {315.2, 329.9}, {318.7, 270.6},
                        "nnhnhvnhnhvn"));
    // The two 'c' marks are the leaf's tips: a zero tangent puts the control on the end point
    // itself, which lets the outline turn sharply there.
    const std::vector<P> leaf{
        {262.1, 104.5}, {286.1, 32}, {218.2, 66.9}, {192.6, 138.8}, {262.1, 104.5}};
    s.raw(
        throughPoints(leaf, {283.0, 79.0}, {290.0, 52.0}, {214.0, 132.0}, {246.0, 128.0}, "ncncn"));
    return s.path();
}

IconPath gitHubGridPath() {
    Sketch s;
    s.raw(throughPoints(
        {{48.854, 0},  {0, 49.217},  {33.417, 95.716}, {33.4, 84.5}, {25, 84.8},   {18.5, 77.5},
         {14.5, 72.3}, {27, 78.4},   {35.3, 72.8},     {30.5, 71.1}, {20, 66},     {17.5, 47},
         {21.8, 38.8}, {21.2, 24.9}, {32.6, 29.4},     {48.9, 27.3}, {65.2, 29.4}, {76.6, 24.9},
         {76, 38.8},   {80.3, 47},   {78, 66},         {67.3, 71.1}, {63.3, 76.5}, {63.216, 95.806},
         {98, 49.217}, {48.854, 0}},
        {21.839, 0}, {0, 22.092}, {98, 22.032}, {75.869, 0}));
    // The two arcs of the disc's lower half run round the circle, not through the cat.
    IconPath p = s.path();
    // These indexes depend on the element layout: e[2] is the second curve only if one element
    // precedes the first curve, and size - 3 is the next-to-last curve only if one element follows
    // the last. Adding end points next to the seam would move the fixes onto other curves.
    auto& e = p.elements;
    e[2].c1 = {0, 70.8};
    e[2].c2 = {14.0, 88.6};
    e[e.size() - 3].c1 = {83.5, 88.6};
    e[e.size() - 3].c2 = {98, 70.8};
    return p;
}

// Neighbouring pieces overlap in small triangles, such as (5.845, 14.09), (2.17, 14.09), (2.17,
// 16.94) for pieces 1 and 2, so the one painted later shows there. A number outside 0 to 2 gives
// the red piece, as in googleColor.
IconPath googleGridPath(int piece) {
    Sketch s;
    switch (piece) {
        case 0:
            s.raw(start({22.56, 12.25})
                      .curve({22.36, 10}, {22.56, 11.47}, {22.49, 10.72})
                      .line({12, 10})
                      .line({12, 14.255})
                      .line({17.92, 14.255})
                      .curve({15.725, 17.575}, {17.665, 15.63}, {16.89, 16.795})
                      .line({15.725, 20.335})
                      .line({19.28, 20.335})
                      .curve({22.56, 12.25}, {21.36, 18.42}, {22.56, 15.6}));
            break;
        case 1:
            s.raw(start({12, 23})
                      .curve({19.28, 20.335}, {14.97, 23}, {17.46, 22.015})
                      .line({15.725, 17.575})
                      .curve({12, 18.625}, {14.74, 18.235}, {13.48, 18.625})
                      .curve({5.845, 14.09}, {9.135, 18.625}, {6.71, 16.69})
                      .line({2.17, 14.09})
                      .line({2.17, 16.94})
                      .curve({12, 23}, {3.98, 20.535}, {7.7, 23}));
            break;
        case 2:
            s.raw(start({5.845, 14.09})
                      .curve({5.5, 12}, {5.625, 13.43}, {5.5, 12.725})
                      .curve({5.845, 9.91}, {5.5, 11.275}, {5.625, 10.57})
                      .line({5.845, 7.06})
                      .line({2.17, 7.06})
                      .curve({1, 12}, {1.425, 8.545}, {1, 10.225})
                      .curve({2.17, 16.94}, {1, 13.775}, {1.425, 15.455})
                      .line({5.845, 14.09}));
            break;
        default:
            s.raw(start({12, 5.375})
                      .curve({16.205, 7.02}, {13.615, 5.375}, {15.065, 5.93})
                      .line({19.36, 3.865})
                      .curve({12, 1}, {17.455, 2.09}, {14.965, 1})
                      .curve({2.17, 7.06}, {7.7, 1}, {3.98, 3.465})
                      .line({5.845, 9.91})
                      .curve({12, 5.375}, {6.71, 7.31}, {9.135, 5.375}));
            break;
    }
    return s.path();
}

// The axes scale separately, so only a 3:4 rectangle keeps the proportions: 192 by 256 halves
// both, while 24 by 24 scales x by 0.0625 and y by about 0.047.
IconPath appleShape(double w, double h) {
    return scaleGridPath(appleGridPath(), kAppleGridWidth, kAppleGridHeight, w, h);
}

IconPath gitHubLogo(double w, double h) {
    return scaleGridPath(gitHubGridPath(), kGitHubGridWidth, kGitHubGridHeight, w, h);
}

IconPath googlePathShape(int piece, double w, double h) {
    return scaleGridPath(googleGridPath(piece), kGoogleGrid, kGoogleGrid, w, h);
}

// Channels are fractions from 0 to 1, and the case numbers must stay in step with googleGridPath.
Rgba googleColor(int piece) {
    switch (piece) {
        case 0:
            return {0.259, 0.522, 0.957, 1};
        case 1:
            return {0.204, 0.659, 0.325, 1};
        case 2:
            return {0.984, 0.737, 0.02, 1};
        default:
            return {0.918, 0.263, 0.208, 1};
    }
}

}  // namespace velto::core::SocialIcons
