#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Velto/Features/App/AppFeature.h"
#include "Velto/System/KeyboardShortcuts.h"

namespace velto {

namespace platform {
class X11EscapeMonitor;
class X11GlobalShortcuts;
}  // namespace platform

// Turns the application's life-cycle events, the two global recording shortcuts, Escape and
// opened URLs into root actions. Every decision about them is the root feature's.
class AppDelegate {
public:
    using Send = std::function<void(AppFeature::Action)>;
    struct Options {
        // Global shortcuts and the Escape monitor; off where no X display is wanted (tests).
        bool globalInput = true;
        std::ostream* out = nullptr;  // standard output when null
    };

    AppDelegate(Send send, Options options);
    ~AppDelegate();

    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();
    void applicationWillTerminate();
    // Closing the last window never quits the application.
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }
    void openURLs(const std::vector<std::string>& urls);

    // The global Escape monitor (other applications' keys) and the local one (this
    // application's); called once, from the launch.
    void installEscapeKeyMonitors();
    // The local monitor's handler, for an Escape key-down addressed to one of the application's
    // windows while it can cancel something: sends escapePressed unless the global monitor
    // reports the press already (it sees this application's keys too). Whether the key is kept
    // from the window: always while the monitor is installed.
    bool localEscapeKeyDown(bool isAutoRepeat = false);

    bool hasGlobalShortcuts() const { return shortcuts_ != nullptr; }
    // The stored shortcuts the launch could not grab: another application holds them (or the
    // layout has no key for them), and pressing them does nothing until another is chosen.
    const std::vector<KeyboardShortcut>& unavailableShortcuts() const { return unavailable_; }
    // Stores a new combination for a named shortcut and grabs it at once in place of the old
    // one. A combination another application holds is refused: the old one stays grabbed and
    // stored, and the reason is returned; so is the other named shortcut's combination. Without
    // global shortcuts only the choice is stored.
    std::optional<std::string> rebindShortcut(const KeyboardShortcuts::Name& name,
                                              const std::optional<KeyboardShortcut>& shortcut);
    // While a shortcut is recorded in the settings, the global shortcuts let its keys through.
    void suspendShortcuts(bool suspended);
    bool hasEscapeMonitor() const { return escapeMonitor_ != nullptr; }
    bool hasLocalEscapeMonitor() const { return localEscapeMonitor_ && !terminated_; }

private:
    void registerShortcuts();
    std::ostream& out() const;

    Send send_;
    Options options_;
    std::unique_ptr<platform::X11GlobalShortcuts> shortcuts_;
    std::map<std::string, int> grabs_;  // shortcut name -> grab id
    std::vector<KeyboardShortcut> unavailable_;
    std::unique_ptr<platform::X11EscapeMonitor> escapeMonitor_;
    bool localEscapeMonitor_ = false;
    bool terminated_ = false;
    // The monitors post their events to the main loop: one still queued when the delegate goes
    // (at quit) finds it gone through this.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto
