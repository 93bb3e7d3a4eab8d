/*
 * Ties the onboarding window to the root store, opens it on a first launch and restarts the
 * program on request. The registered factory builds the window with closures that read the root
 * store when called, so the window follows the root's onboarding child as it comes and goes.
 * Closing the window sends the dismissal back to the root. The first-launch timer opens the window
 * by the same name it was registered under, so registration has to come before the timer fires.
 */
#include "Velto/App/OnboardingLaunch.h"

#include <QApplication>
#include <QProcess>
#include <filesystem>

#include "Velto/App/DesktopIntegration.h"
#include "Velto/App/VeltoApplication.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "Velto/Windows/Onboarding/OnboardingWindow.h"
#include "Velto/Windows/WindowRegistry.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/AppStorage.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"

namespace velto {

namespace {
rt::Logger& onboardingLogger() {
    static rt::Logger l("app.velto.Velto", "Onboarding");
    return l;
}
}  // namespace

void OnboardingLaunch::registerWindow(WindowRegistry& windows, rt::Store<AppFeature>& store,
                                      rt::MainExecutor& executor) const {
    auto* root = &store;
    // The factory keeps its own copy, so this object may go after registering; the store and the
    // executor are held by address and must outlive the registration.
    OnboardingLaunch self = *this;
    windows.registerWindow("onboarding", [root, &executor, self] {
        // The window gets this function rather than a store, so each call checks the child anew
        // and gives nullopt while the root presents none.
        auto scoped = [root]() -> std::optional<OnboardingStore> {
            if (!root->state().onboarding.has_value()) return std::nullopt;
            return root->scope<OnboardingFeature::State, OnboardingFeature::Action>(
                [](const AppFeature::State& s) -> const OnboardingFeature::State& {
                    // Read after the root dismissed its child: a page being torn down.
                    static const OnboardingFeature::State gone;
                    return s.onboarding.has_value() ? *s.onboarding : gone;
                },
                [](OnboardingFeature::Action a) -> AppFeature::Action {
                    return AppFeature::onboarding{std::move(a)};
                });
        };
        OnboardingWindow::Options options;
        options.executor = &executor;
        options.shortcutKeys = [] {
            return keyCaps(KeyboardShortcuts::getShortcut(KeyboardShortcuts::toggleRecording(),
                                                          rt::defaultAppStorage()));
        };
        // A shortcut recorded in the settings while the window is open shows at once; told on
        // the executor, since the write may come from any thread.
        options.shortcutChanges = [&executor](std::function<void()> changed) {
            return rt::defaultAppStorage()->observe(
                KeyboardShortcuts::storageKey(KeyboardShortcuts::toggleRecording()),
                [&executor, changed](const std::string&) { executor.post(changed); });
        };
        options.relaunch = [self, &executor](std::function<void(bool)> answer) {
            self.relaunch(executor, std::move(answer));
        };
        options.quit = [] { QApplication::quit(); };
        // The root's child goes with the window, and its effects with it.
        options.onClosed = [root] {
            // When the root has already dropped the child there is nothing left to dismiss, so no
            // second dismissal is sent.
            if (root->state().onboarding.has_value()) root->send(AppFeature::dismissOnboarding{});
        };
        return std::make_unique<OnboardingWindow>(scoped, std::move(options));
    });
}

std::shared_ptr<rt::TimerHandle> OnboardingLaunch::scheduleFirstLaunch(
    WindowRegistry& windows, rt::MainExecutor& executor, std::function<void()> opened) {
    // False is the default, so a missing setting counts as a first launch.
    if (core::SettingsKey::hasCompletedOnboarding.storage(false).get()) {
        onboardingLogger().info("Onboarding was completed before: no first-launch window");
        // Callers must expect a null handle, since no timer exists to cancel.
        return nullptr;
    }
    onboardingLogger().info("First launch: the onboarding window opens in 0.5 s");
    // The registry is looked up when the time comes: a call the executor already queued can
    // still run while the shell is going, after its registry went.
    auto* registry = &windows;
    return executor.postAfter(rt::seconds(0.5), [registry, opened = std::move(opened)] {
        // Only the address is compared; the pointer is not followed until it is known to be the
        // current registry.
        if (WindowRegistry::shared() != registry) return;
        // If the window does not open, it is not raised and `opened` does not run.
        if (registry->openWindow("onboarding"))
            registry->bringWindowToFront("onboarding", opened);
    });
}

void OnboardingLaunch::relaunch(rt::MainExecutor& executor,
                                std::function<void(bool)> answer) const {
    std::error_code ec;
    // On Linux this link names the running binary, whatever path or working directory it was
    // started with.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Without a path or a way to release the socket nothing is started, and the answer comes
    // during this call.
    if (ec || !releaseSingleInstance) return answer(false);
    restartHandingOver(
        {.start =
             [executable](const std::vector<std::string>& arguments) {
                 QStringList list;
                 for (const auto& argument : arguments) list << QString::fromStdString(argument);
                 // Detached, so the new process does not end with this one.
                 return QProcess::startDetached(QString::fromStdString(executable.string()), list);
             },
         .release = releaseSingleInstance,
         .executor = &executor},
        std::move(answer));
}

}  // namespace velto
