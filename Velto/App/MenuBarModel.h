#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Velto/Features/App/AppFeature.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "VeltoCore/DesignSystem/Animation.h"
#include "runtime/Clock.h"

namespace velto {

// The colour of the dot on the status icon for a recording phase.
enum class StatusDot { none, red, accent, green, orange };
StatusDot statusDot(const core::RecordingPhase& phase);

// The dot while the recording phase changes: the 0.3 s ease-in-out blend from the dot shown
// before to the new phase's dot (one that comes fades in, one that goes fades out). A change
// during a blend starts from the dot it was heading to.
class StatusDotTransition {
public:
    static constexpr core::Animation animation = core::Animation::easeInOut(0.3);

    struct Frame {
        StatusDot from = StatusDot::none;
        StatusDot to = StatusDot::none;
        double progress = 1;  // 0: all `from`, 1: all `to`
        friend bool operator==(const Frame&, const Frame&) = default;
    };

    // The first dot is shown at once; later changes blend.
    void set(StatusDot dot, rt::Instant now);
    StatusDot target() const { return to_; }
    Frame frame(rt::Instant now) const;
    bool isAnimating(rt::Instant now) const;

private:
    bool started_ = false;
    StatusDot from_ = StatusDot::none;
    StatusDot to_ = StatusDot::none;
    rt::Instant changedAt_{};
};

// One row of the tray menu as the state makes it; the tray view renders these and nothing else.
struct MenuBarItem {
    enum class Kind { button, separator, label, submenu };
    Kind kind = Kind::button;
    std::string title;
    // Shown right of the title (the shortcut, "Beta").
    std::string detail;
    std::string keyboardShortcut;  // "Ctrl+," style, empty for none
    bool enabled = true;
    bool checked = false;
    // Sent to the store when chosen; absent for rows that send nothing.
    std::optional<AppFeature::Action> action;
    // The window the row opens after sending its action, empty for none.
    std::string windowId;
    std::vector<MenuBarItem> children;

    friend bool operator==(const MenuBarItem&, const MenuBarItem&) = default;
};

// What the menu can offer beside dictation, updates, About and Quit: windows and the realtime
// conversation appear once they are built.
struct MenuBarOffer {
    bool realtimeConversation = false;
    bool fileTranscription = false;
    bool history = false;
    bool settings = false;  // also the microphone choice, which the settings state holds
};

struct MenuBarEnvironment {
    std::string recordingShortcut;  // display text, empty when none is set
    std::string version;            // empty reads as "1.0.0"
    MenuBarOffer offer;
};

std::vector<MenuBarItem> menuBarItems(const AppFeature::State& state,
                                      const MenuBarEnvironment& environment);

// "Ctrl+Alt+Space": the desktop's way of writing a key combination.
std::string shortcutDisplayText(const KeyboardShortcut& shortcut);

}  // namespace velto
