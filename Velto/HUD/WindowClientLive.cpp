/*
 * Runs the recording HUD's panel on the main thread and keeps it on the focused window's screen
 * while it is shown. Showing picks a start screen, places the panel and starts a tracker, whose
 * window bounds go to a coordinator that moves the panel through the mover. The last target screen
 * id is shared between showing and moving, so the next show starts where the panel last went.
 * Hiding stops the following first, and the client wraps it all in blocking main-thread calls.
 */
#include "Velto/HUD/WindowClientLive.h"

#include "Velto/Audio/AudioSupport.h"
#include "runtime/Logger.h"

namespace velto {

namespace {

const rt::Logger& clientLog() {
    static const rt::Logger l(applicationLogSubsystem(), "FloatingHUDFollow.WindowClient");
    return l;
}

const rt::Logger& moverLog() {
    static const rt::Logger l(applicationLogSubsystem(), "FloatingHUDFollow.WindowMover");
    return l;
}

}  // namespace

// Puts the panel on the focused window's screen while following is active.
class WindowClientActor::Mover final : public FloatingHUDFollowMoving {
public:
    Mover(std::weak_ptr<WindowClientActor> actor, std::shared_ptr<ScreenEnvironment> screens)
        : actor_(std::move(actor)), screens_(std::move(screens)) {}

    // Returns false, leaving panel and remembered screen untouched, when the holder is gone,
    // following has stopped or no display has the id.
    bool moveHUD(const std::string& screenId) override {
        auto actor = actor_.lock();
        if (!actor || !actor->isFollowingActive_) return false;
        auto screen = screens_->screen(screenId);
        if (!screen) return false;
        const HudRect old = actor->window().frame();
        actor->lastKnownTargetScreenId_ = screenId;
        actor->window().placeOn(*screen);
        moverLog().info("moved HUD targetId=" + screenId + " oldFrame=" + old.description() +
                        " newFrame=" + actor->window().frame().description());
        return true;
    }

private:
    std::weak_ptr<WindowClientActor> actor_;
    std::shared_ptr<ScreenEnvironment> screens_;
};

// The window is built from the members screens_ and not from the parameter, which has been moved
// from by then; this relies on screens_ being declared before window_.
WindowClientActor::WindowClientActor(FloatingRecordingWindow::Store store,
                                     rt::MainExecutor& executor,
                                     std::shared_ptr<ScreenEnvironment> screens,
                                     std::shared_ptr<FocusedWindowSource> focusedWindows,
                                     std::shared_ptr<rt::PreferenceStore> defaults)
    : executor_(&executor),
      screens_(std::move(screens)),
      focusedWindows_(std::move(focusedWindows)),
      window_(std::make_unique<FloatingRecordingWindow>(std::move(store), screens_, executor,
                                                        std::move(defaults))) {}

WindowClientActor::~WindowClientActor() {
    // Needed although the members clean up after themselves: they are destroyed in reverse order,
    // which would take the coordinator away before the tracker that calls it.
    stopFollowing();
}

std::optional<ScreenDescriptor> WindowClientActor::initialTargetScreen() {
    if (lastKnownTargetScreenId_) {
        // A remembered display that has since gone is not found, and the choice falls through to
        // the focused window.
        if (auto s = screens_->screen(*lastKnownTargetScreenId_)) return s;
    }
    auto bounds = FocusedWindowTracker::currentFocusedWindowBounds(*focusedWindows_, *screens_);
    auto all = screens_->screens();
    if (bounds && !all.empty()) {
        FocusedWindowScreenResolver resolver{0.55};
        auto resolved = resolver.resolveScreen(all, screens_->cursorLocation(), *bounds);
        // When the resolver settles on no screen, the one holding the window's centre is tried
        // before the pointer's.
        if (!resolved) resolved = resolver.screenContainingCenter(all, *bounds);
        if (resolved) return screens_->screen(resolved->id);
    }
    return screens_->screenUnderMouse();
}

void WindowClientActor::show() {
    auto target = initialTargetScreen();
    // Stored before following starts, as the coordinator is created with this id. Without a target
    // the earlier id stays.
    if (target) lastKnownTargetScreenId_ = target->id;
    clientLog().info("show HUD initialScreen=" + (target ? target->id : std::string("nil")) +
                     " lastKnown=" + lastKnownTargetScreenId_.value_or("nil"));
    window_->show(target);
    startFollowing();
}

void WindowClientActor::hide(bool animated, std::optional<rt::Uuid> sessionId) {
    clientLog().info(std::string("hide HUD animated=") + (animated ? "true" : "false"));
    // Following has stopped before the panel starts to hide.
    stopFollowing();
    window_->hide(animated, sessionId);
}

bool WindowClientActor::isVisible() const {
    return window_->isOnScreen();
}

void WindowClientActor::startFollowing() {
    // Showing an already shown panel keeps the running tracker and coordinator.
    if (coordinator_) return;
    isFollowingActive_ = true;
    coordinator_ = std::make_unique<FloatingHUDFollowCoordinator>(
        *executor_,
        FloatingHUDFollowDependencies{
            .screens = [s = screens_] { return s->screens(); },
            .cursorLocation = [s = screens_] { return s->cursorLocation(); }},
        std::make_shared<Mover>(weak_from_this(), screens_), lastKnownTargetScreenId_);
    focusedWindowTracker_ =
        std::make_unique<FocusedWindowTracker>(*executor_, focusedWindows_, screens_);
    // The callbacks hold a bare pointer, valid because stopFollowing stops the tracker before it
    // releases the coordinator.
    auto* coordinator = coordinator_.get();
    focusedWindowTracker_->start(
        [coordinator](const std::optional<HudRect>& b) { coordinator->receive(b); },
        [coordinator] { coordinator->finish(); });
}

void WindowClientActor::stopFollowing() {
    isFollowingActive_ = false;
    // Stopping the tracker ends the stream, which drops the coordinator's pending evaluation;
    // the tracker goes first, as its end reaches the coordinator.
    if (focusedWindowTracker_) focusedWindowTracker_->stop();
    focusedWindowTracker_.reset();
    coordinator_.reset();
}

WindowClient makeWindowClient(const std::shared_ptr<WindowClientActor>& actor,
                              rt::MainExecutor& executor) {
    std::weak_ptr<WindowClientActor> weak = actor;
    auto* e = &executor;
    // Runs fn on the holder in a main-thread turn and returns its result. Once the holder is gone
    // it returns a default value instead, so isVisible answers false and the void operations do
    // nothing.
    auto onMain = [weak, e](auto fn) {
        return e->runSync([&] {
            if (auto a = weak.lock()) return fn(*a);
            return decltype(fn(std::declval<WindowClientActor&>()))();
        });
    };
    return WindowClient{
        .show = [onMain] { onMain([](WindowClientActor& a) { a.show(); }); },
        .hide =
            [onMain](bool animated, std::optional<rt::Uuid> sessionId) {
                // Capturing the arguments by reference works because the caller waits until the
                // call has run.
                onMain([&](WindowClientActor& a) { a.hide(animated, sessionId); });
            },
        // The panel saves its position on every move and places itself on every show.
        .restorePosition = [onMain] { onMain([](WindowClientActor&) {}); },
        .savePosition = [onMain] { onMain([](WindowClientActor&) {}); },
        .isVisible =
            [onMain] { return onMain([](WindowClientActor& a) { return a.isVisible(); }); },
        // The panel sizes itself from the dictation state.
        .updateSize = [onMain](WindowSizeCategory) { onMain([](WindowClientActor&) {}); },
    };
}

std::shared_ptr<WindowClientActor> installLiveWindowClient(FloatingRecordingWindow::Store store,
                                                           rt::MainExecutor& executor) {
    auto actor = std::make_shared<WindowClientActor>(std::move(store), executor,
                                                     std::make_shared<QtScreenEnvironment>(),
                                                     x11FocusedWindowSource());
    // The installed client refers to the holder only weakly, so dropping the returned pointer
    // turns its operations into no-ops.
    WindowClient::installLiveValue(makeWindowClient(actor, executor));
    return actor;
}

}  // namespace velto
