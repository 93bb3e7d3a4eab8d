/*
 * Turns the application's state into what its status icon and menu show: a coloured dot for the
 * recording phase, the blend between two dots, the readable text of a shortcut and the list of
 * menu rows. The functions only read the state and build values, and a row carries its action as
 * data instead of running it. The one object with memory is StatusDotTransition, where set records
 * a change and its time, and frame and isAnimating are then asked with a later time.
 */
#include "Velto/App/MenuBarModel.h"

#include <algorithm>
#include <cctype>

#include "runtime/Text.h"

namespace velto {

using Case = core::RecordingPhase::Case;
using Kind = MenuBarItem::Kind;

StatusDot statusDot(const core::RecordingPhase& phase) {
    switch (phase.kind()) {
        case Case::idle:
            return StatusDot::none;
        case Case::recording:
            return StatusDot::red;
        case Case::processing:
        case Case::downloadingModel:
            return StatusDot::accent;
        case Case::completed:
            return StatusDot::green;
        case Case::languageWarning:
        case Case::error:
            return StatusDot::orange;
    }
    // Reached only by a value outside the listed cases. Without a default in the switch, a
    // compiler that checks enum switches can point out a case added later.
    return StatusDot::none;
}

// Repeating the current dot returns early and keeps changedAt_, so frequent calls do not restart a
// running blend. The first call makes both ends equal, so the first dot appears without animation.
void StatusDotTransition::set(StatusDot dot, rt::Instant now) {
    if (started_ && dot == to_) return;
    // A change in mid-blend starts from the previous target, not from the mixed colour: none to
    // red, then accent, blends from red to accent.
    from_ = started_ ? to_ : dot;
    to_ = dot;
    changedAt_ = now;
    started_ = true;
}

StatusDotTransition::Frame StatusDotTransition::frame(rt::Instant now) const {
    const double elapsed = std::chrono::duration<double>(now - changedAt_).count();
    if (from_ == to_) return {to_, to_, 1};
    // The clamp keeps a `now` earlier than the change from giving the animation a negative time.
    return {from_, to_, animation.progress(std::max(0.0, elapsed))};
}

// from_ keeps the old dot after the blend is over, so the elapsed time is what ends the animation.
bool StatusDotTransition::isAnimating(rt::Instant now) const {
    return from_ != to_ &&
           std::chrono::duration<double>(now - changedAt_).count() < animation.totalDuration();
}

// Modifiers come out in the order of the add calls, whatever their bits: key "space" with shift
// and control gives "Ctrl+Shift+Space".
std::string shortcutDisplayText(const KeyboardShortcut& shortcut) {
    std::string text;
    auto add = [&](unsigned flag, const char* name) {
        if (shortcut.modifiers & flag) text += std::string(name) + "+";
    };
    add(KeyboardShortcut::control, "Ctrl");
    add(KeyboardShortcut::option, "Alt");
    add(KeyboardShortcut::shift, "Shift");
    add(KeyboardShortcut::command, "Super");
    std::string key = shortcut.key;
    // ASCII: toupper follows the person's locale, and in tr_TR leaves an "i" as it is.
    if (!key.empty()) key[0] = rt::text::asciiUppercased(key.substr(0, 1))[0];
    return text + key;
}

namespace {

MenuBarItem separator() {
    return MenuBarItem{.kind = Kind::separator};
}

MenuBarItem dictationItem(const AppFeature::State& state, const std::string& shortcut) {
    const auto phase = state.recording.phase.kind();
    const bool busy = phase == Case::processing || phase == Case::downloadingModel;
    const bool conversing = state.realtimeConversation.phase != RealtimeConversationPhase::idle;
    MenuBarItem item;
    item.title = busy                       ? "Processing..."
                 : phase == Case::recording ? "Stop Recording"
                                            : "Start Recording";
    item.detail = shortcut;
    item.enabled = !busy && !conversing;
    // During a conversation the row has no action at all, while a busy row keeps its action and is
    // held back by `enabled` alone.
    if (!conversing) item.action = AppFeature::recording{RecordingFeature::toggleRecording{}};
    return item;
}

MenuBarItem realtimeItem(const AppFeature::State& state) {
    MenuBarItem item;
    item.title = state.realtimeConversation.phase == RealtimeConversationPhase::idle
                     ? "Start Realtime Conversation"
                     : "Stop Realtime Conversation";
    item.detail = "Beta";
    // isStartingRecording also disables the row while a start is under way and the phase is not
    // yet recording.
    item.enabled =
        !state.recording.phase.is(Case::recording) && !state.recording.isStartingRecording;
    item.action =
        AppFeature::realtimeConversation{RealtimeConversationFeature::toggleFromMenuBar{}};
    return item;
}

MenuBarItem microphoneMenu(const AppFeature::State& state) {
    MenuBarItem menu{.kind = Kind::submenu, .title = "Microphone"};
    for (const auto& device : state.settings.audioDevices) {
        MenuBarItem row;
        row.title = device.displayName;
        // Matched by id, so devices with equal display names stay distinct; a selected id that is
        // not in the list leaves every row unchecked.
        row.checked = state.settings.selectedAudioDeviceId == device.id;
        row.action = AppFeature::settings{SettingsFeature::selectAudioDevice{device.id}};
        menu.children.push_back(std::move(row));
    }
    if (menu.children.empty())
        menu.children.push_back(
            MenuBarItem{.kind = Kind::label, .title = "No devices found", .enabled = false});
    return menu;
}

}  // namespace

// Each optional group brings its own separator, so a group left out leaves no doubled line. With
// nothing offered and updates off, five rows remain: dictation, separator, version, About and
// Quit.
std::vector<MenuBarItem> menuBarItems(const AppFeature::State& state,
                                      const MenuBarEnvironment& env) {
    const auto& offer = env.offer;
    std::vector<MenuBarItem> items;
    items.push_back(dictationItem(state, env.recordingShortcut));
    if (offer.realtimeConversation) items.push_back(realtimeItem(state));
    // This row names only a window, while History and Settings carry an openWindow action as well.
    if (offer.fileTranscription)
        items.push_back(
            MenuBarItem{.title = "Transcribe File...", .windowId = "fileTranscription"});
    if (offer.history || offer.settings) {
        items.push_back(separator());
        if (offer.history)
            items.push_back(
                MenuBarItem{.title = "History...",
                            .action = AppFeature::openWindow{AppFeature::ActiveWindow::history},
                            .windowId = "history"});
        if (offer.settings)
            items.push_back(
                MenuBarItem{.title = "Settings...",
                            .keyboardShortcut = "Ctrl+,",
                            .action = AppFeature::openWindow{AppFeature::ActiveWindow::settings},
                            .windowId = "settings"});
    }
    if (offer.settings) {
        items.push_back(separator());
        items.push_back(microphoneMenu(state));
    }
    items.push_back(separator());
    items.push_back(MenuBarItem{
        .kind = Kind::label,
        .title = "Version " + (env.version.empty() ? std::string("1.0.0") : env.version),
        .enabled = false});
    // updateIsEnabled decides whether the row exists, updateCanCheck whether it can be chosen.
    if (state.updateIsEnabled) {
        items.push_back(MenuBarItem{.title = "Check for Updates...",
                                    .enabled = state.updateCanCheck,
                                    .action = AppFeature::checkForUpdates{}});
        items.push_back(separator());
    }
    items.push_back(MenuBarItem{.title = "About Velto", .action = AppFeature::showAbout{}});
    items.push_back(MenuBarItem{
        .title = "Quit Velto", .keyboardShortcut = "Ctrl+Q", .action = AppFeature::quitApp{}});
    return items;
}

}  // namespace velto
