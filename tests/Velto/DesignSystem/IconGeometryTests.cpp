/*
 * Checks the geometry of the icons, the social marks and the logo as path data, without painting
 * anything. A table of expected subpath counts and extents is compared with each icon's path in
 * its 18-unit grid, and other cases stretch paths to a rectangle, count the ellipses and
 * rectangles in them, or ask whether a point is filled under the non-zero and even-odd rules. The
 * tests share constant tables and small helpers but no mutable state, since paths are returned by
 * value for an icon and a size, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "VeltoCore/DesignSystem/NucleoIcons.h"
#include "VeltoCore/DesignSystem/SocialIcons.h"
#include "VeltoCore/DesignSystem/VeltoLogo.h"

namespace velto::core {
namespace {

using I = NucleoIcon;
using K = PathElement::Kind;
// NaN marks an edge the table does not pin down. A number would not do, since 0 is a real extent
// (the calendar starts at top 0). NaN compares unequal even to itself, so it has to be recognised
// with std::isnan, never with ==.
constexpr double kAny = std::numeric_limits<double>::quiet_NaN();

struct IconCase {
    I icon;
    // Ellipses and rectangles count as subpaths of their own, beside the outlines drawn from a
    // move: dots expects 3 here and has 3 ellipses, chart expects 3 and has 3 rectangles.
    std::size_t subpaths;
    double left, top, right, bottom;  // grid units; NaN where the artwork leaves it open
};

// Subpath counts and extents of every icon.
const IconCase kIcons[] = {
    {I::alertWarning, 2, 8, 2, 10, 16},
    {I::arrowLeft, 2, 2, kAny, 16, kAny},
    {I::arrowRight, 2, 2, kAny, 16, kAny},
    {I::arrowRotateAnticlockwise, 2, 1.13, 1, 17, 17},
    {I::arrowRotateClockwise, 2, 1, 1, 16.87, 17},
    {I::badgeCheck, 2, 1, 1, 17, 17},
    {I::bellDot, 3, 1.5, 1, 16.5, 17},
    {I::bolt, 1, 2.25, 1, 15.75, 17},
    {I::book, 4, 2, 0.15, 16, 17},
    {I::bracketsCurly, 2, 0.87, 2, 17.13, 16},
    {I::calendar, 4, 1.5, 0, 16.5, 16},
    {I::calendarClock, 5, 1.5, 0, 18, 18},
    {I::chart, 3, 1.5, 2, 16.5, 16},
    {I::chartActivity, 1, 1.25, 3.25, 16.75, 14.75},
    {I::chatBubble, 1, 1.5, 2, 16.5, 17},
    {I::check, 1, 2, 3, 16, 15},
    {I::chevronDown, 1, 2, 5.75, 16, 13.5},
    {I::chevronLeft, 1, 4.5, 2, 12.25, 16},
    {I::chevronRight, 1, 5.75, 2, 13.5, 16},
    {I::chevronUp, 1, 2, 4.5, 16, 12.25},
    {I::circleCheck, 2, 1, 1, 17, 17},
    {I::circleInfo, 3, 1, 1, 17, 17},
    {I::circlePencil, 3, 1, 1, 17, 17},
    {I::circlePlus, 2, 1, 1, 17, 17},
    {I::circleUser, 4, 1, 1, 17, 17},
    {I::circleWarning, 3, 1, 1, 17, 17},
    {I::circleWaveformLines, 5, 1, 1, 17, 17},
    {I::circleXmark, 2, 1, 1, 17, 17},
    {I::clipboard, 2, 2.5, 0.5, 15.5, 17},
    {I::clockRotateAnticlockwise, 3, 1, 1, 17, 17},
    {I::cloud, 1, 1, 2, 17, 15},
    {I::cloudRefresh, 2, 1, 2, 17, 18},
    {I::copy, 2, 1.5, 2, 16.5, 16},
    {I::crown, 5, 1, 1.25, 17, 16.5},
    {I::dots, 3, 2, 7.75, 16, 10.25},
    {I::download, 2, 1.9, 0.5, 16.1, 16.5},
    {I::earth, 3, 1, 1, 17, 17},
    {I::envelope, 2, 1, 2.5, 17, 15.5},
    {I::externalLink, 2, 1, 1, 15, 17},
    {I::fileContent, 5, 2, 1, 16, 17},
    {I::folder, 2, 1.5, 2, 16.5, 16},
    {I::gauge, 4, 1, 2, 17, 16},
    {I::gear, 2, 1, 1, 17, 17},
    {I::gears, 3, 0, 0, 18, 18},
    {I::hourglass, 1, 3, 1.5, 15, 16.5},
    {I::house, 1, 2, 1.01, 16, 17},
    {I::infinity, 1, 0.5, 5, 17.5, 13},
    {I::key, 2, 1.5, 2, 16, 16.5},
    {I::keyboard, 9, 0, 4, 18, 14},
    {I::layers, 2, 1.39, 1, 16.61, 17},
    {I::lock, 3, 2.5, 1, 15.5, 17},
    {I::mediaFastBackwards, 1, 0, 3.59, 18, 14.41},
    {I::mediaFastForward, 1, 0, 3.59, 18, 14.41},
    {I::mediaPause, 2, 2, 2, 16, 16},
    {I::mediaPlay, 1, 3, 2, 16, 16},
    {I::mediaRecord, 1, 1, 1, 17, 17},
    {I::mediaStop, 1, 2, 2, 16, 16},
    {I::microchip, 3, 1, 1, 17, 17},
    {I::microphone, 2, 2, 1, 16, 17},
    {I::microphoneSlash, 4, 1.25, 1, 16.75, 17},
    {I::mobile, 3, 3, 1, 15, 17},
    {I::mouse, 3, 0.86, 1.75, 17.5, 17.5},
    {I::searchContent, 6, 1, 2, 17, 15.5},
    {I::sliders, 3, 1, 2.25, 17, 15.75},
    {I::sortVertical, 4, 1.5, 2, 16.5, 16},
    {I::sparkle, 4, 2, 2, 16, 16},
    {I::star, 1, 1, 1.03, 17, 16.29},
    {I::tag, 2, 1.5, 1.5, 16.67, 16.67},
    {I::target, 3, 1, 0.25, 17.75, 17},
    {I::textInput, 2, 2, 2, 16, 16},
    {I::textTracking, 4, 1, 2, 17, 16.5},
    {I::trash, 3, 2, 1, 16, 17},
    {I::waveformLines, 6, 0.5, 2, 17, 16},
    {I::xmark, 2, 3.25, 3.25, 14.75, 14.75},
};

// An open edge returns before the comparison, because EXPECT_NEAR against NaN would fail for every
// value. The tolerance of 0.02 is wider than the rounding of the table, whose numbers have at most
// two decimals.
void expectEdge(double actual, double expected, const char* edge) {
    if (std::isnan(expected)) return;
    EXPECT_NEAR(actual, expected, 0.02) << edge;
}

TEST(NucleoIcons, SubpathCountsAndExtents) {
    // Ties the table to the enumeration: an icon added there without a row here fails at once,
    // instead of going unmeasured.
    ASSERT_EQ(std::size(kIcons), rt::RawValueTable<NucleoIcon>::entries.size());
    for (const auto& c : kIcons) {
        // The rows carry no text of their own, so the trace names the icon in the messages of the
        // checks below.
        SCOPED_TRACE(nucleoIconShapeName(c.icon));
        const IconPath p = nucleoIconGridPath(c.icon);
        EXPECT_EQ(p.subpathCount(), c.subpaths);
        const PathBounds b = p.bounds();
        expectEdge(b.left, c.left, "left");
        expectEdge(b.top, c.top, "top");
        expectEdge(b.right, c.right, "right");
        expectEdge(b.bottom, c.bottom, "bottom");
        // Every subpath drawn point by point is closed.
        EXPECT_EQ(p.count(K::move), p.count(K::close));
    }
}

TEST(NucleoIcons, ShapeNamesFollowTheCaseNames) {
    std::set<std::string> names;
    // The set drops duplicates, so a size of 74 shows that 74 icons have names that differ. Two
    // icons sharing a name would make it smaller.
    for (const auto& [icon, raw] : rt::RawValueTable<NucleoIcon>::entries)
        names.insert(nucleoIconShapeName(icon));
    EXPECT_EQ(names.size(), 74u);
    EXPECT_EQ(nucleoIconShapeName(I::alertWarning), "AlertWarningIcon");
    EXPECT_EQ(nucleoIconShapeName(I::calendarClock), "CalendarClockIcon");
    EXPECT_EQ(nucleoIconShapeName(I::xmark), "XmarkIcon");
}

TEST(NucleoIcons, PrimitivesWhereTheArtworkUsesThem) {
    // Each row is icon, ellipses, rectangles. The xmark row expects none of either, which pins
    // that its two strokes are drawn point by point.
    const std::tuple<I, std::size_t, std::size_t> rows[] = {
        {I::alertWarning, 1, 0}, {I::bellDot, 1, 0}, {I::dots, 3, 0},
        {I::mediaRecord, 1, 0},  {I::chart, 0, 3},   {I::mediaPause, 0, 2},
        {I::mediaStop, 0, 1},    {I::folder, 0, 1},  {I::microchip, 0, 1},
        {I::xmark, 0, 0},
    };
    for (const auto& [icon, ellipses, rects] : rows) {
        const IconPath p = nucleoIconGridPath(icon);
        EXPECT_EQ(p.count(K::ellipse), ellipses) << rt::rawValue(icon);
        EXPECT_EQ(p.count(K::rect), rects) << rt::rawValue(icon);
    }
}

TEST(NucleoIcons, StoredNumbersScaleWithTheRectangle) {
    const IconPath square = nucleoIconPath(I::alertWarning, 18, 18);
    // Coordinates are stored as fractions of the grid, rounded to ten places. 0.6388888889 times
    // 18 misses 11.5 by about 2e-10, so 1e-8 lets the rounding pass and still catches a wrong
    // number.
    EXPECT_NEAR(square.elements[0].to.x, 9, 1e-8);
    EXPECT_NEAR(square.elements[0].to.y, 11.5, 1e-8);
    const IconPath wide = nucleoIconPath(I::alertWarning, 36, 18);
    // An ellipse keeps its top left corner in to and its width and height in c1. The dot spans 8
    // to 10 across and 14 to 16 down in the grid; at 36 by 18 the horizontal numbers double to 16
    // and 4, while the vertical ones stay 14 and 2.
    const PathElement& dot = wide.elements.back();
    ASSERT_EQ(dot.kind, K::ellipse);
    EXPECT_NEAR(dot.to.x, 16, 1e-8);
    EXPECT_NEAR(dot.to.y, 14, 1e-8);
    EXPECT_NEAR(dot.c1.x, 4, 1e-8);
    EXPECT_NEAR(dot.c1.y, 2, 1e-8);
    // 11.5 / 18 is stored to ten places.
    EXPECT_DOUBLE_EQ(nucleoIconPath(I::alertWarning, 1, 1).elements[0].to.y, 0.6388888889);

    // A rectangle uses the same two fields. At twice the grid size the first bar's left edge goes
    // from 2 to 4 and its height from 14 to 28, and the second bar starts at 22, which is 11 in
    // the grid.
    const IconPath pause = nucleoIconPath(I::mediaPause, 36, 36);
    EXPECT_NEAR(pause.elements[0].to.x, 4, 1e-8);
    EXPECT_NEAR(pause.elements[0].c1.y, 28, 1e-8);
    EXPECT_NEAR(pause.elements[1].to.x, 22, 1e-8);

    // Twice the extents in the table above: 3.25 becomes 6.5 and 14.75 becomes 29.5.
    const PathBounds x = nucleoIconPath(I::xmark, 36, 36).bounds();
    EXPECT_NEAR(x.left, 6.5, 0.01);
    EXPECT_NEAR(x.bottom, 29.5, 0.01);

    // The tag's hole: an ellipse 5 wide and 2.5 high about (12.5, 6.25) in a 36 by 18 rectangle.
    const IconPath tag = nucleoIconPath(I::tag, 36, 18);
    // Collects the second subpath, the hole. The counter goes up before it is tested, so the
    // second move itself is kept as the start of the outline, and the elements of the outer shape,
    // seen while the count is 1, are left out.
    IconPath second;
    int moves = 0;
    for (const auto& e : tag.elements) {
        if (e.kind == K::move) ++moves;
        if (moves == 2) second.elements.push_back(e);
    }
    const PathBounds hole = second.bounds();
    EXPECT_NEAR(hole.right - hole.left, 5, 0.01);
    EXPECT_NEAR(hole.bottom - hole.top, 2.5, 0.01);
    EXPECT_NEAR((hole.left + hole.right) / 2, 12.5, 0.01);

    // A rectangle without size is allowed: each end point then falls on the origin.
    for (const auto& e : nucleoIconPath(I::calendarClock, 0, 0).elements) {
        EXPECT_EQ(e.to, (PathPoint{0, 0}));
    }
    // Built anew each time, equal every time.
    EXPECT_EQ(nucleoIconPath(I::gear, 20, 20), nucleoIconPath(I::gear, 20, 20));
}

struct Probe {
    I icon;
    double x, y;
    // The two rules are expected separately because they differ where outlines overlap. Two
    // outlines running the same way give a winding number of 2, which non-zero fills and even-odd
    // leaves empty. Two running opposite ways cancel to 0, which both leave empty, and a point
    // inside a single outline is filled by both.
    bool nonZero, evenOdd;
};

TEST(NucleoIcons, NonZeroFillingAtProbePoints) {
    const Probe probes[] = {
        // Overlaps that run the same way: filled, but even-odd would cut them out.
        {I::arrowLeft, 3.0, 9, true, false},
        {I::arrowRight, 15.0, 9, true, false},
        {I::arrowRotateAnticlockwise, 2.2, 6.2, true, false},
        {I::arrowRotateClockwise, 15.8, 6.2, true, false},
        {I::book, 6.5, 3.8, true, false},
        {I::circleUser, 9, 16.2, true, false},
        {I::folder, 9, 8, true, false},
        {I::mobile, 9, 2.0, true, false},
        {I::trash, 9, 5.25, true, false},
        {I::xmark, 9, 9, true, false},
        // Holes and opposite windings.
        {I::calendar, 5.75, 2.75, false, false},
        {I::calendar, 5.75, 1.0, true, true},
        {I::calendarClock, 12.25, 2.75, false, false},
        {I::lock, 5.75, 8.2, false, false},
        {I::lock, 9, 12.4, false, false},
        {I::lock, 9, 15.5, true, true},
        {I::microchip, 9, 9, true, true},
        {I::microchip, 5.2, 9, false, false},
        {I::mobile, 9, 9, false, false},
        {I::mobile, 9, 3.0, true, true},
        {I::sliders, 11, 5.25, false, false},
        {I::sliders, 7, 12.75, true, true},
        {I::searchContent, 11.25, 8.75, false, false},
        {I::trash, 9, 3.25, false, false},
        {I::textInput, 9, 9, false, false},
        {I::textInput, 3.5, 9, true, true},
        {I::tag, 6.25, 6.25, false, false},
        {I::circlePlus, 9, 9, false, false},
        {I::circleXmark, 9, 9, false, false},
        {I::circleWarning, 9, 12.42, false, false},
        {I::circleInfo, 9, 5.75, false, false},
        {I::keyboard, 3.75, 7.75, false, false},
        {I::gear, 9, 9, false, false},
        {I::mediaRecord, 9, 9, true, true},
    };
    for (const auto& p : probes) {
        SCOPED_TRACE(testing::Message() << rt::rawValue(p.icon) << " at " << p.x << "," << p.y);
        // Probe points are in grid units, so the path must be the one in the grid. For xmark the
        // point (9, 9) is the middle of the grid, where the two strokes cross.
        const IconPath path = nucleoIconGridPath(p.icon);
        EXPECT_EQ(path.fillsNonZero(p.x, p.y), p.nonZero);
        EXPECT_EQ(path.fillsEvenOdd(p.x, p.y), p.evenOdd);
    }
}

TEST(SocialIcons, MarksOnTheirGrids) {
    // Asking for the mark at 98 by 96, its own grid, gives back the artwork's coordinates
    // unscaled, so they can be compared directly. The end points at x = 0 and x = 98 show that the
    // mark reaches both sides.
    const IconPath gh = SocialIcons::gitHubLogo(98, 96);
    EXPECT_EQ(gh.subpathCount(), 1u);
    EXPECT_EQ(gh.count(K::curve), 25u);
    EXPECT_NEAR(gh.elements[0].to.x, 48.854, 1e-6);
    EXPECT_NEAR(gh.elements[1].to.x, 0, 1e-9);
    EXPECT_NEAR(gh.elements[1].to.y, 49.217, 1e-6);
    EXPECT_NEAR(gh.elements[gh.elements.size() - 3].to.x, 98, 1e-9);
    EXPECT_EQ(SocialIcons::gitHubShape(40, 40), SocialIcons::gitHubLogo(40, 40));

    const IconPath apple = SocialIcons::appleShape(384, 512);
    EXPECT_EQ(apple.subpathCount(), 2u);
    EXPECT_EQ(apple.count(K::curve), 15u);
    EXPECT_NEAR(apple.elements[0].to.x, 318.7, 1e-6);
    // Bounds are checked as limits, not exact extents: the outline has to stay inside the 384 wide
    // grid and between 31 and 481.5 of its 512 height.
    const PathBounds ab = apple.bounds();
    EXPECT_GT(ab.left, 0);
    EXPECT_LT(ab.right, 384);
    EXPECT_GE(ab.top, 31);
    EXPECT_LE(ab.bottom, 481.5);

    // Which piece shows at a point: the last one painted that contains it.
    auto shown = [](double x, double y) {
        // Stays -1 where no piece covers the point, as at (9, 12). The loop goes through the
        // pieces in painting order and overwrites the result, so the order of the indices matters
        // wherever two pieces overlap.
        int piece = -1;
        for (int k = 0; k < 4; ++k) {
            if (SocialIcons::googlePathShape(k, 24, 24).fillsNonZero(x, y)) piece = k;
        }
        return piece;
    };
    EXPECT_EQ(shown(16.5, 19.75), 1);
    EXPECT_EQ(shown(3, 14.75), 2);
    EXPECT_EQ(shown(5, 7.75), 3);
    EXPECT_EQ(shown(20, 12), 0);
    EXPECT_EQ(shown(9, 12), -1);
    EXPECT_NEAR(SocialIcons::googlePathShape(0, 24, 24).elements[0].to.x, 22.56, 1e-9);
}

TEST(VeltoLogo, OneOutlineStretchedToItsRectangle) {
    const IconPath logo = veltoLogoPath(24, 24);
    EXPECT_EQ(logo.subpathCount(), 1u);
    const PathBounds b = logo.bounds();
    // The logo's extents are fractions of the rectangle, so at 24 the left edge is 1.464, the
    // right 22.56 and the top 6.072. Doubling only the width moves the right edge to 45.12 and
    // must leave the top where it was.
    EXPECT_NEAR(b.left, 0.061 * 24, 1e-9);
    EXPECT_NEAR(b.right, 0.940 * 24, 1e-9);
    EXPECT_NEAR(b.top, 0.253 * 24, 1e-9);
    const PathBounds wide = veltoLogoPath(48, 24).bounds();
    EXPECT_NEAR(wide.right, 0.940 * 48, 1e-9);
    EXPECT_NEAR(wide.top, b.top, 1e-9);
    // A twentieth of the size: 24 gives 1.2. EXPECT_DOUBLE_EQ accepts values a few units in the
    // last place apart, so the trailing digit is not a requirement.
    EXPECT_DOUBLE_EQ(veltoLogoStrokeWidth(24), 1.2000000000000002);
}

}  // namespace
}  // namespace velto::core
