#pragma once

#include <optional>
#include <vector>

#include "Velto/HUD/ScreenDescriptor.h"

namespace velto {

// Decides which display a window belongs to: the one holding most of it, unless the window is
// spread so evenly that the pointer's display is the better guess.
struct FocusedWindowScreenResolver {
    double ambiguousBestCoverageThreshold = 0.55;

    std::optional<ScreenDescriptor> resolveScreen(const std::vector<ScreenDescriptor>& screens,
                                                  std::optional<HudPoint> cursor,
                                                  const HudRect& window) const;
    // The first display holding the window's centre.
    std::optional<ScreenDescriptor> screenContainingCenter(
        const std::vector<ScreenDescriptor>& screens, const HudRect& window) const;
};

// A move is due when the HUD has no known screen yet or the target is another one.
struct FloatingHUDFollowDecider {
    bool shouldMove(const std::optional<std::string>& lastKnownScreenId,
                    const std::string& targetScreenId) const {
        return !lastKnownScreenId || *lastKnownScreenId != targetScreenId;
    }
};

}  // namespace velto
