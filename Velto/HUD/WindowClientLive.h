#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Velto/Features/Recording/WindowClient.h"
#include "Velto/HUD/FloatingHUDFollowCoordinator.h"
#include "Velto/HUD/FloatingRecordingWindow.h"
#include "Velto/HUD/FocusedWindowTracker.h"

namespace velto {

// The live window client's main-thread holder: owns the HUD panel and, while the HUD is shown,
// keeps it on the focused window's screen by running the follow coordinator over a tracker.
class WindowClientActor : public std::enable_shared_from_this<WindowClientActor> {
public:
    WindowClientActor(FloatingRecordingWindow::Store store, rt::MainExecutor& executor,
                      std::shared_ptr<ScreenEnvironment> screens,
                      std::shared_ptr<FocusedWindowSource> focusedWindows,
                      std::shared_ptr<rt::PreferenceStore> defaults = rt::defaultAppStorage());
    ~WindowClientActor();

    void show();
    void hide(bool animated, std::optional<rt::Uuid> sessionId);
    bool isVisible() const;

    FloatingRecordingWindow& window() { return *window_; }
    const std::optional<std::string>& lastKnownTargetScreenId() const {
        return lastKnownTargetScreenId_;
    }
    bool isFollowingActive() const { return isFollowingActive_; }
    bool isFollowing() const { return coordinator_ != nullptr; }

    // The screen of the last show or move, else the focused window's, else the pointer's.
    std::optional<ScreenDescriptor> initialTargetScreen();

private:
    class Mover;
    void startFollowing();
    void stopFollowing();

    rt::MainExecutor* executor_;
    std::shared_ptr<ScreenEnvironment> screens_;
    std::shared_ptr<FocusedWindowSource> focusedWindows_;
    std::unique_ptr<FloatingRecordingWindow> window_;
    std::unique_ptr<FocusedWindowTracker> focusedWindowTracker_;
    std::unique_ptr<FloatingHUDFollowCoordinator> coordinator_;
    std::optional<std::string> lastKnownTargetScreenId_;
    bool isFollowingActive_ = false;
};

// The client whose operations run on the holder on the main thread (callers wait).
WindowClient makeWindowClient(const std::shared_ptr<WindowClientActor>& actor,
                              rt::MainExecutor& executor);

// Creates the HUD panel over the dictation store and installs the live window client; on the
// main thread, once, at start-up. The returned holder lives as long as the application keeps it.
std::shared_ptr<WindowClientActor> installLiveWindowClient(FloatingRecordingWindow::Store store,
                                                           rt::MainExecutor& executor);

}  // namespace velto
