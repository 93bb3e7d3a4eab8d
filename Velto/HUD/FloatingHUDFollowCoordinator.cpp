/*
 * Waits for the focused window's rectangle to settle, then moves the HUD if the decider agrees
 * that the display has changed. Each rectangle restarts one timer, whose callback resolves the
 * display and asks the mover. The working data sits in a shared State that the callback holds only
 * weakly, so a late callback finds nothing once the coordinator is gone. Finishing is final:
 * rectangles received afterwards are ignored.
 */
#include "Velto/HUD/FloatingHUDFollowCoordinator.h"

#include "Velto/Audio/AudioSupport.h"
#include "runtime/Logger.h"

namespace velto {

struct FloatingHUDFollowCoordinator::State {
    // The constructor fills the first six fields by position, so their order must match it. The
    // executor is not owned and must outlive its use here.
    rt::MainExecutor* executor;
    FloatingHUDFollowDependencies dependencies;
    std::shared_ptr<FloatingHUDFollowMoving> mover;
    std::optional<std::string> lastKnownScreenId;
    rt::Duration debounce;
    FocusedWindowScreenResolver resolver;
    FloatingHUDFollowDecider decider;
    rt::Logger logger{applicationLogSubsystem(), "FloatingHUDFollow.Coordinator"};
    std::shared_ptr<rt::TimerHandle> pending;
    bool finished = false;

    void evaluate(const HudRect& bounds) {
        // Cleared first, so that every early return below leaves no evaluation marked as pending.
        pending.reset();
        auto screens =
            dependencies.screens ? dependencies.screens() : std::vector<ScreenDescriptor>{};
        auto cursor = dependencies.cursorLocation ? dependencies.cursorLocation() : std::nullopt;
        if (screens.empty()) return;
        auto target = resolver.resolveScreen(screens, cursor, bounds);
        // Falls back on the window's bounds alone when the resolver finds no display with the
        // cursor's help.
        if (!target) target = resolver.screenContainingCenter(screens, bounds);
        if (!target) return;
        if (!decider.shouldMove(lastKnownScreenId, target->id)) return;
        logger.info("moving HUD from " + lastKnownScreenId.value_or("nil") + " to " + target->id);
        bool moved = false;
        try {
            moved = mover->moveHUD(target->id);
        } catch (...) {
            return;
        }
        // After a refusal or an exception the old id stays, so a later rectangle can try the move
        // again.
        if (moved) lastKnownScreenId = target->id;
    }
};

FloatingHUDFollowCoordinator::FloatingHUDFollowCoordinator(
    rt::MainExecutor& executor, FloatingHUDFollowDependencies dependencies,
    std::shared_ptr<FloatingHUDFollowMoving> mover, std::optional<std::string> lastKnownScreenId,
    rt::Duration debounce, FocusedWindowScreenResolver resolver)
    : state_(std::make_shared<State>(State{&executor, std::move(dependencies), std::move(mover),
                                           std::move(lastKnownScreenId), debounce, resolver})) {}

FloatingHUDFollowCoordinator::~FloatingHUDFollowCoordinator() {
    if (state_->pending) state_->pending->cancel();
}

void FloatingHUDFollowCoordinator::receive(const std::optional<HudRect>& bounds) {
    if (state_->finished || !bounds) return;
    // With a debounce of 0.1 s, rectangles at 0, 0.05 and 0.08 s lead to one evaluation, at about
    // 0.18 s, using the third.
    if (state_->pending) state_->pending->cancel();
    std::weak_ptr<State> weak = state_;
    HudRect r = *bounds;
    state_->pending = state_->executor->postAfter(state_->debounce, [weak, r] {
        if (auto s = weak.lock(); s && !s->finished) s->evaluate(r);
    });
}

void FloatingHUDFollowCoordinator::finish() {
    state_->finished = true;
    if (state_->pending) state_->pending->cancel();
    state_->pending.reset();
}

const std::optional<std::string>& FloatingHUDFollowCoordinator::lastKnownScreenId() const {
    return state_->lastKnownScreenId;
}

bool FloatingHUDFollowCoordinator::hasPendingEvaluation() const {
    return state_->pending != nullptr;
}

}  // namespace velto
