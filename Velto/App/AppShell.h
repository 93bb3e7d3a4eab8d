#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "Velto/App/AppDelegate.h"
#include "Velto/App/StatusMenu.h"
#include "Velto/Features/App/AppFeature.h"
#include "Velto/System/UpdateManager.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"

class QMessageBox;

namespace velto {

class ModesServices;
class RealtimeConversationService;
class RealtimeWindowClientActor;
class VeltoApplication;
class WindowClientActor;
class WindowRegistry;

// A warning that waits for the user's OK. Its texts are shown as written, never read as markup:
// they carry file names the user chose and the system's words.
void showWarning(const std::string& title, const std::string& message,
                 const std::string& informative = {});

// What the application builds at start-up, in order: the application's store (moved aside and
// replaced when it cannot be opened), the custom-mode and vocabulary services on it, the global
// store of the root feature with the application's gateways, the HUD panel, the tray menu and
// the application delegate. One per process, made on the main thread after the Qt application.
// The updater as this build runs it: its own version and channel against the release feed, and a
// newer release told to the user in a notice on the main thread.
UpdateManager::Environment applicationUpdaterEnvironment();

class AppShell {
public:
    struct Options {
        // Applied over the application's gateways when the store is made (tests).
        std::function<void(rt::DependencyValues&)> prepare;
        bool globalInput = true;  // global shortcuts and Escape monitor
        bool hud = true;
        std::ostream* out = nullptr;
        // The application's store file; "Velto.store" in the data folder when absent.
        std::optional<std::filesystem::path> storeFile;
        // Hands the single-instance socket over before a restart (onboarding's "Restart Velto").
        std::function<void()> releaseSingleInstance;
    };

    AppShell(VeltoApplication& app, Options options);
    ~AppShell();
    AppShell(const AppShell&) = delete;
    AppShell& operator=(const AppShell&) = delete;

    // Sends the launch once the event loop runs.
    void scheduleLaunch();

    rt::Store<AppFeature>& store() { return *store_; }
    AppDelegate& delegate() { return *delegate_; }
    StatusMenu& statusMenu() { return *statusMenu_; }
    WindowRegistry& windows() { return *windows_; }
    // Where an unreadable store was moved this launch.
    const std::optional<std::filesystem::path>& movedAsideStore() const { return movedAside_; }

private:
    // The constructor's steps, in order: the store, then one per feature, then the shell's own.
    void openApplicationStore();
    void installRootStore();
    void installRecording();
    void installRealtimeConversation();
    void installApp();
    void installFileTranscription();
    void installHistory();
    void installSettings();
    void installOnboarding();
    void installStatusMenu();
    void installDelegate();
    void showStoreNotice();
    void showShortcutNotice();

    VeltoApplication& app_;
    Options options_;
    std::optional<std::filesystem::path> movedAside_;
    std::shared_ptr<ModesServices> modes_;
    std::shared_ptr<RealtimeConversationService> realtime_;
    std::unique_ptr<rt::Store<AppFeature>> store_;
    std::shared_ptr<WindowClientActor> hud_;
    std::shared_ptr<RealtimeWindowClientActor> realtimeWindow_;
    std::unique_ptr<WindowRegistry> windows_;
    std::shared_ptr<rt::TimerHandle> firstLaunch_;  // the first-launch onboarding check
    std::unique_ptr<StatusMenu> statusMenu_;
    rt::Subscription shortcutChanges_;  // keeps the tray's shortcut text current
    rt::Subscription appearanceChanges_;  // applies an appearance stored elsewhere
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QObject> escapeFilter_;
    std::unique_ptr<QMessageBox> storeNotice_;
    std::unique_ptr<QMessageBox> shortcutNotice_;
};

}  // namespace velto
