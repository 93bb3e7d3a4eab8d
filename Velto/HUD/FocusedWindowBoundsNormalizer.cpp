/*
 * Decides which reading of a raw window frame fits the displays. It builds the raw reading and its
 * two mirrored ones, and a preferred mode whose reading lies on a display wins at once. Otherwise
 * a sole on-screen reading wins, then the one on the pointer's display, then the raw one. A result
 * without a mode means that the bounds are a fallback.
 */
#include "Velto/HUD/FocusedWindowBoundsNormalizer.h"

namespace velto {
namespace {

using Mode = FocusedWindowBoundsNormalizationMode;

struct Candidate {
    Mode mode;
    HudRect bounds;
};

bool isOnScreen(const HudRect& r, const std::vector<HudRect>& frames) {
    for (const auto& f : frames) {
        auto common = intersection(r, f);
        if (common && common->width > 0 && common->height > 0) return true;
    }
    // A frame of zero width or height has no overlap to measure, so its centre decides instead.
    for (const auto& f : frames)
        if (f.contains(r.center())) return true;
    return false;
}

std::optional<HudRect> bestScreenFrame(const HudRect& r, const std::vector<HudRect>& frames) {
    std::optional<HudRect> best;
    double bestArea = 0;
    for (const auto& f : frames) {
        auto common = intersection(r, f);
        // The strict comparison from zero passes over displays that only touch the frame, and
        // leaves the earlier display in place on a tie.
        if (common && common->area() > bestArea) {
            best = f;
            bestArea = common->area();
        }
    }
    if (best) return best;
    for (const auto& f : frames)
        if (f.contains(r.center())) return f;
    return std::nullopt;
}

// The one candidate whose display holds the pointer, when exactly one distinct reading does.
std::optional<Candidate> pickByCursor(const std::vector<Candidate>& kept,
                                      const std::vector<HudRect>& frames, HudPoint cursor) {
    std::vector<Candidate> distinct;
    for (const auto& c : kept) {
        bool seen = false;
        // Equal bounds count once, or they would block each other below: on a single 1000 x 800
        // display at the origin, both flips of y 100, height 200 give y 500.
        for (const auto& d : distinct) seen = seen || d.bounds == c.bounds;
        if (!seen) distinct.push_back(c);
    }
    std::vector<Candidate> picked;
    for (const auto& c : distinct) {
        auto frame = bestScreenFrame(c.bounds, frames);
        if (frame && frame->contains(cursor)) picked.push_back(c);
    }
    if (picked.size() == 1) return picked.front();
    return std::nullopt;
}

}  // namespace

FocusedWindowBoundsNormalizer::Result FocusedWindowBoundsNormalizer::normalize(
    const HudRect& raw, const std::vector<ScreenDescriptor>& screens,
    const std::optional<HudRect>& mainScreenFrame, std::optional<HudPoint> cursor,
    std::optional<Mode> preferredMode) const {
    if (screens.empty()) return {raw, std::nullopt};
    std::vector<HudRect> frames;
    std::optional<HudRect> all;
    for (const auto& s : screens) {
        frames.push_back(s.frame);
        all = unite(all, s.frame);
    }

    std::vector<Candidate> candidates{{Mode::raw, raw}};
    if (all)
        candidates.push_back(
            {Mode::unionFlipped, HudRect{raw.x, all->maxY() - raw.maxY(), raw.width, raw.height}});
    if (mainScreenFrame)
        candidates.push_back({Mode::mainFlipped, HudRect{mainScreenFrame->minX() + raw.x,
                                                         mainScreenFrame->maxY() - raw.maxY(),
                                                         raw.width, raw.height}});

    if (preferredMode) {
        for (const auto& c : candidates) {
            if (c.mode != *preferredMode) continue;
            if (isOnScreen(c.bounds, frames)) return {c.bounds, c.mode};
            // A preferred reading that lies off every display is dropped, and the choice starts
            // over among all candidates.
            break;
        }
    }

    std::vector<Candidate> kept;
    for (const auto& c : candidates)
        if (isOnScreen(c.bounds, frames)) kept.push_back(c);
    if (kept.size() == 1) return {kept.front().bounds, kept.front().mode};
    if (cursor) {
        if (auto pick = pickByCursor(kept, frames, *cursor)) return {pick->bounds, pick->mode};
    }
    for (const auto& c : kept)
        if (c.mode == Mode::raw) return {c.bounds, std::nullopt};
    if (kept.empty()) return {raw, std::nullopt};
    // Only the two flips can be left here, and the union one was added first.
    return {kept.front().bounds, kept.front().mode};
}

}  // namespace velto
