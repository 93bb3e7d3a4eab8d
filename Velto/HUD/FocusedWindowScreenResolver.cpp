/*
 * Ranks the displays by how much of the window they hold and returns the largest share. The
 * pointer decides only when that share is below the threshold, and only among displays that hold
 * part of the window.
 */
#include "Velto/HUD/FocusedWindowScreenResolver.h"

#include <algorithm>

namespace velto {

std::optional<ScreenDescriptor> FocusedWindowScreenResolver::resolveScreen(
    const std::vector<ScreenDescriptor>& screens, std::optional<HudPoint> cursor,
    const HudRect& window) const {
    struct Overlap {
        const ScreenDescriptor* screen;
        double area;
    };
    std::vector<Overlap> overlaps;
    for (const auto& s : screens) {
        auto common = intersection(window, s.frame);
        // A display that only touches the window along an edge does not hold any of it.
        if (common && common->area() > 0) overlaps.push_back({&s, common->area()});
    }
    if (overlaps.empty()) return std::nullopt;
    // Equal areas are ordered by id, so the result does not depend on the order in which the
    // displays are listed.
    std::stable_sort(overlaps.begin(), overlaps.end(), [](const Overlap& a, const Overlap& b) {
        if (a.area != b.area) return a.area > b.area;
        return a.screen->id < b.screen->id;
    });
    if (overlaps.size() == 1) return *overlaps.front().screen;

    const double windowArea = window.area();
    const double best = overlaps.front().area;
    // A window split 520 to 480 across two displays gives 0.52, below the default 0.55, so the
    // pointer is asked.
    const double coverage = windowArea <= 1 ? best : best / windowArea;
    if (cursor && coverage < ambiguousBestCoverageThreshold) {
        for (const auto& o : overlaps)
            if (o.screen->frame.contains(*cursor)) return *o.screen;
    }
    return *overlaps.front().screen;
}

std::optional<ScreenDescriptor> FocusedWindowScreenResolver::screenContainingCenter(
    const std::vector<ScreenDescriptor>& screens, const HudRect& window) const {
    for (const auto& s : screens)
        if (s.frame.contains(window.center())) return s;
    return std::nullopt;
}

}  // namespace velto
