#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Velto/HUD/FocusedWindowScreenResolver.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"

namespace velto {

// What the coordinator reads of the desktop, on the main thread.
struct FloatingHUDFollowDependencies {
    std::function<std::vector<ScreenDescriptor>()> screens;
    // The pointer in the global screen space; absent when it cannot be read.
    std::function<std::optional<HudPoint>()> cursorLocation;
};

// Puts the HUD on a display.
class FloatingHUDFollowMoving {
public:
    virtual ~FloatingHUDFollowMoving() = default;
    // Whether the HUD now lies on the display with that id. May throw; the move then counts as
    // not done.
    virtual bool moveHUD(const std::string& screenId) = 0;
};

// Keeps the HUD on the display of the focused window: consumes focused-window bounds, waits
// until they have been quiet for the debounce, resolves the display and asks the mover.
// Main thread only; the debounce runs on the executor's clock.
class FloatingHUDFollowCoordinator {
public:
    FloatingHUDFollowCoordinator(rt::MainExecutor& executor,
                                 FloatingHUDFollowDependencies dependencies,
                                 std::shared_ptr<FloatingHUDFollowMoving> mover,
                                 std::optional<std::string> lastKnownScreenId,
                                 rt::Duration debounce = rt::seconds(0.1),
                                 FocusedWindowScreenResolver resolver = {});
    ~FloatingHUDFollowCoordinator();
    FloatingHUDFollowCoordinator(const FloatingHUDFollowCoordinator&) = delete;
    FloatingHUDFollowCoordinator& operator=(const FloatingHUDFollowCoordinator&) = delete;

    // One element of the bounds stream: a rectangle replaces the pending evaluation; nothing
    // (bounds that could not be read) leaves it running.
    void receive(const std::optional<HudRect>& bounds);
    // The stream ended: the pending evaluation is dropped.
    void finish();

    const std::optional<std::string>& lastKnownScreenId() const;
    bool hasPendingEvaluation() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velto
