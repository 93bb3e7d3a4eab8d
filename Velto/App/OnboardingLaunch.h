#pragma once

#include <functional>
#include <memory>

#include "Velto/Features/App/AppFeature.h"
#include "runtime/Store.h"

namespace velto {

namespace rt {
class MainExecutor;
class TimerHandle;
}  // namespace rt
class WindowRegistry;

// The onboarding window's place in the application.
struct OnboardingLaunch {
    // Hands the single-instance socket over, so a new instance can take it; absent in tests.
    std::function<void()> releaseSingleInstance;

    // Registers "onboarding" ("Welcome to Velto"): over the root's onboarding child while the
    // root presents one, else over a store of its own; closing it ends the root's presentation.
    void registerWindow(WindowRegistry& windows, rt::Store<AppFeature>& store,
                        rt::MainExecutor& executor) const;

    // The first-launch check: without "hasCompletedOnboarding", the window opens 0.5 s later on
    // the executor's clock and comes to the front, then (once it is raised) `opened` runs.
    // Cancelling the handle stops the opening.
    static std::shared_ptr<rt::TimerHandle> scheduleFirstLaunch(
        WindowRegistry& windows, rt::MainExecutor& executor, std::function<void()> opened = {});

    // Starts this program again and answers, on the executor, once the new instance took the
    // single-instance socket over (false when it never does, and this instance should stay
    // with the socket).
    void relaunch(rt::MainExecutor& executor, std::function<void(bool)> answer) const;
};

}  // namespace velto
