/*
 * Builds the logo outline as a list of move, line, curve and close elements. A fixed table holds
 * its points as fractions of a unit square, and one pass over consecutive pairs turns each pair
 * into a straight edge or a cubic curve. Curve controls are worked out in unit coordinates and
 * scaled by width and height as they are stored.
 */
#include "VeltoCore/DesignSystem/VeltoLogo.h"

#include <vector>

namespace velto::core {

namespace {

using K = PathElement::Kind;

struct Step {
    // Fraction of the width and of the height, with y growing downwards in the table's order of
    // rows.
    PathPoint p;
    bool smooth;  // part of a curved chain
};

}  // namespace

IconPath veltoLogoPath(double w, double h) {
    // Principal points of the outline (fractions of the square), in order.
    const std::vector<Step> steps{
        {{0.349, 0.253}, false}, {{0.419, 0.253}, false}, {{0.427, 0.266}, false},
        {{0.436, 0.281}, true},  {{0.460, 0.322}, true},  {{0.535, 0.447}, true},
        {{0.614, 0.574}, true},  {{0.641, 0.613}, true},  {{0.663, 0.574}, true},
        {{0.729, 0.447}, true},  {{0.790, 0.323}, true},  {{0.810, 0.283}, true},
        {{0.817, 0.268}, false}, {{0.824, 0.253}, false}, {{0.940, 0.253}, false},
        {{0.920, 0.291}, false}, {{0.693, 0.735}, false}, {{0.686, 0.749}, false},
        {{0.599, 0.749}, false}, {{0.592, 0.736}, false}, {{0.381, 0.384}, false},
        {{0.379, 0.388}, true},  {{0.350, 0.442}, true},  {{0.322, 0.493}, true},
        {{0.313, 0.510}, true},  {{0.310, 0.516}, false}, {{0.184, 0.732}, false},
        {{0.176, 0.745}, false}, {{0.061, 0.745}, false}, {{0.082, 0.706}, false},
        {{0.325, 0.267}, false}, {{0.333, 0.253}, false},
    };
    auto sc = [&](PathPoint p) { return PathPoint{p.x * w, p.y * h}; };
    IconPath path;
    path.elements.push_back({K::move, sc(steps[0].p)});
    const std::size_t n = steps.size();
    for (std::size_t i = 1; i < n; ++i) {
        // One smooth end is enough to bend a segment, so a chain also curves into its first smooth
        // point and out to the corner after its last.
        const bool curved = steps[i].smooth || steps[i - 1].smooth;
        if (!curved) {
            path.elements.push_back({K::line, sc(steps[i].p)});
            continue;
        }
        // Catmull-Rom controls keep the chain smooth through its points.
        const PathPoint p0 = steps[i > 1 ? i - 2 : 0].p, p1 = steps[i - 1].p, p2 = steps[i].p;
        // At either end of the table the missing neighbour is replaced by the segment's own end
        // point, which keeps the index in range.
        const PathPoint p3 = steps[i + 1 < n ? i + 1 : i].p;
        const PathPoint c1{p1.x + (p2.x - p0.x) / 6, p1.y + (p2.y - p0.y) / 6};
        const PathPoint c2{p2.x - (p3.x - p1.x) / 6, p2.y - (p3.y - p1.y) / 6};
        // The end point comes first, then the two controls.
        path.elements.push_back({K::curve, sc(p2), sc(c1), sc(c2)});
    }
    path.elements.push_back({K::close});
    return path;
}

}  // namespace velto::core
