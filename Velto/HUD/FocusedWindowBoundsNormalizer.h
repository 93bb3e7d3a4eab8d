#pragma once

#include <optional>
#include <vector>

#include "Velto/HUD/ScreenDescriptor.h"

namespace velto {

// How a window frame read in the desktop's y-down coordinates maps into the global screen space.
enum class FocusedWindowBoundsNormalizationMode {
    raw,           // unchanged
    unionFlipped,  // mirrored across the union of all displays
    mainFlipped,   // mirrored across the main display
};

// Turns a window frame read with the origin at the top-left of the primary display into the
// global screen space, keeping the reading that lies on a display.
struct FocusedWindowBoundsNormalizer {
    struct Result {
        HudRect bounds;
        // Absent when no reading was chosen with certainty; then it is not to be remembered.
        std::optional<FocusedWindowBoundsNormalizationMode> mode;
        friend bool operator==(const Result&, const Result&) = default;
    };

    Result normalize(const HudRect& raw, const std::vector<ScreenDescriptor>& screens,
                     const std::optional<HudRect>& mainScreenFrame, std::optional<HudPoint> cursor,
                     std::optional<FocusedWindowBoundsNormalizationMode> preferredMode) const;
};

}  // namespace velto
