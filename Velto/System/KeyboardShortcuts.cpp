/*
 * Converts shortcuts to and from their "control+option+space" text and keeps that text in the
 * preference store, so text() and parse() must stay in step. getShortcut() combines the stored
 * text with a name's default, and setShortcut() stores an empty text for a cleared shortcut, which
 * keeps it distinct from one that was not set. The remaining functions map a stored mode text to a
 * ShortcutMode and a bundle identifier to a URL scheme.
 */
#include "Velto/System/KeyboardShortcuts.h"

#include "runtime/AppStorage.h"
#include "runtime/Text.h"

namespace velto {
namespace {

// The row order is the order in which text() writes the modifiers. The names must be lowercase,
// since parse() compares them with lowercased input.
constexpr std::pair<KeyboardShortcut::Modifier, std::string_view> modifierNames[] = {
    {KeyboardShortcut::control, "control"},
    {KeyboardShortcut::option, "option"},
    {KeyboardShortcut::shift, "shift"},
    {KeyboardShortcut::command, "command"},
};

}  // namespace

std::string KeyboardShortcut::text() const {
    std::string out;
    for (auto [flag, name] : modifierNames)
        if (modifiers & flag) out += std::string(name) + "+";
    return out + key;
}

// Splits at each '+': pieces before the last must be modifiers, and the last is the key, kept as
// spelled. "Ctrl+Alt+space" gives key "space" with modifiers 2 | 4 = 6, and a repeated modifier
// changes nothing. An empty piece, as in "control+" or "", or an unknown modifier fails the whole
// text.
std::optional<KeyboardShortcut> KeyboardShortcut::parse(std::string_view text) {
    KeyboardShortcut shortcut;
    std::size_t start = 0;
    while (true) {
        auto plus = text.find('+', start);
        auto part = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
        if (part.empty()) return std::nullopt;
        if (plus == std::string_view::npos) {
            shortcut.key = std::string(part);
            return shortcut;
        }
        auto lower = rt::text::lowercased(part);
        bool known = false;
        for (auto [flag, name] : modifierNames)
            if (lower == name || (flag == option && lower == "alt") ||
                (flag == control && lower == "ctrl")) {
                shortcut.modifiers |= flag;
                known = true;
            }
        if (!known) return std::nullopt;
        start = plus + 1;
    }
}

const KeyboardShortcuts::Name& KeyboardShortcuts::toggleRecording() {
    static const Name name{
        "toggleRecording",
        KeyboardShortcut{"space", KeyboardShortcut::control | KeyboardShortcut::option}};
    return name;
}

const KeyboardShortcuts::Name& KeyboardShortcuts::secondaryToggle() {
    static const Name name{"secondaryToggle", std::nullopt};
    return name;
}

std::optional<KeyboardShortcut> KeyboardShortcuts::getShortcut(
    const Name& name, const std::shared_ptr<rt::PreferenceStore>& defaults) {
    // No stored value and an unreadable one both lead to the default; an empty text is tested
    // before parse(), which would reject it and so bring the default back.
    auto stored = rt::coerceString(rt::currentValue(defaults, storageKey(name)));
    if (!stored) return name.defaultShortcut;
    if (stored->empty()) return std::nullopt;
    if (auto parsed = KeyboardShortcut::parse(*stored)) return parsed;
    return name.defaultShortcut;
}

void KeyboardShortcuts::setShortcut(const Name& name,
                                    const std::optional<KeyboardShortcut>& shortcut,
                                    const std::shared_ptr<rt::PreferenceStore>& defaults) {
    // Written from the recorder's key handler, which no exception may leave.
    rt::AppStorage<std::string>(storageKey(name), "", defaults)
        .set(shortcut ? shortcut->text() : std::string());
}

bool isPushToTalk(std::string_view shortcutModeRaw) {
    // The settings page's picker stores the case name "pushToTalk"; the shared package's raw
    // value "Push to Talk" means the same.
    return shortcutModeRaw == "pushToTalk" ||
           rt::fromRawValue<core::ShortcutMode>(shortcutModeRaw) == core::ShortcutMode::pushToTalk;
}

core::ShortcutMode shortcutMode(const rt::PreferenceStore& defaults) {
    // A missing setting counts as toggle, just like an unrecognised text.
    const auto raw = defaults.string(shortcutModeKey);
    return raw && isPushToTalk(*raw) ? core::ShortcutMode::pushToTalk : core::ShortcutMode::toggle;
}

std::string AppURLScheme::forBundleIdentifier(const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier) return "velto";
    if (*bundleIdentifier == std::string(releaseBundleIdentifier) + ".debug") return "velto-debug";
    if (*bundleIdentifier == std::string(releaseBundleIdentifier) + ".nightly")
        return "velto-nightly";
    return "velto";
}

}  // namespace velto
