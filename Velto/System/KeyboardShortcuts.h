#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "VeltoCore/Models/ShortcutMode.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/PreferenceStore.h"

namespace velto {

// A key with its modifiers. The key is an X keysym name ("space", "a", "F5"); Option is Alt.
struct KeyboardShortcut {
    enum Modifier : unsigned { shift = 1, control = 2, option = 4, command = 8 };
    std::string key;
    unsigned modifiers = 0;

    // "control+option+space"; parse() reads the same form (any order of modifiers, any case).
    std::string text() const;
    static std::optional<KeyboardShortcut> parse(std::string_view text);
    friend bool operator==(const KeyboardShortcut&, const KeyboardShortcut&) = default;
};

// Named global shortcuts: the user's choice is stored under "KeyboardShortcuts_<name>" in the
// user defaults; a name without one resolves to its default.
struct KeyboardShortcuts {
    struct Name {
        std::string rawValue;
        std::optional<KeyboardShortcut> defaultShortcut;
    };

    static const Name& toggleRecording();  // Control+Option+Space
    static const Name& secondaryToggle();  // no default

    static std::string storageKey(const Name& name) { return "KeyboardShortcuts_" + name.rawValue; }
    // The stored shortcut, else the default. A stored empty text means "no shortcut". One the
    // store cannot take (a full disk) holds for the run, read as stored; the failure is logged.
    static std::optional<KeyboardShortcut> getShortcut(
        const Name& name, const std::shared_ptr<rt::PreferenceStore>& defaults);
    static void setShortcut(const Name& name, const std::optional<KeyboardShortcut>& shortcut,
                            const std::shared_ptr<rt::PreferenceStore>& defaults);
};

// Whether a stored "shortcutModeRaw" is push-to-talk; the default "toggle" and every text but
// "pushToTalk" and "Push to Talk" are toggle. The one answer for the shortcut's routing and the
// settings page.
bool isPushToTalk(std::string_view shortcutModeRaw);
// The mode the setting "shortcutModeRaw" holds, as isPushToTalk reads it.
core::ShortcutMode shortcutMode(const rt::PreferenceStore& defaults);
inline constexpr std::string_view shortcutModeKey = core::SettingsKey::shortcutModeRaw.name;

// The URL scheme of the running build, from its bundle identifier (exact comparison):
// "velto-debug" for the debug build, "velto-nightly" for the nightly one, else "velto".
struct AppURLScheme {
    static std::string forBundleIdentifier(const std::optional<std::string>& bundleIdentifier);
};
inline constexpr std::string_view releaseBundleIdentifier = "app.velto.Velto";

}  // namespace velto
