#include "Velto/App/GlobalShortcutStore.h"

#include <QKeySequence>
#include <cctype>
#include <string_view>
#include <utility>

#include "platform/desktop/KeysymNames.h"
#include "runtime/PreferenceStore.h"

namespace velto {

namespace {

const KeyboardShortcuts::Name* namedShortcut(const std::string& raw) {
    for (const auto* name :
         {&KeyboardShortcuts::toggleRecording(), &KeyboardShortcuts::secondaryToggle()})
        if (name->rawValue == raw) return name;
    return nullptr;
}

// Keys whose portable Qt name is not their keysym name.
constexpr std::pair<std::string_view, std::string_view> qtKeysymNames[] = {
    {"Esc", "Escape"},         {"Backspace", "BackSpace"},    {"Del", "Delete"},
    {"Ins", "Insert"},         {"PgUp", "Prior"},             {"PgDown", "Next"},
    {"Enter", "KP_Enter"},     {"ScrollLock", "Scroll_Lock"}, {"NumLock", "Num_Lock"},
    {"CapsLock", "Caps_Lock"}, {"SysReq", "Sys_Req"},
};

// The keypad's keysyms ("KP_1", "KP_End") are the main key's with a prefix, but for these.
constexpr std::pair<std::string_view, std::string_view> keypadKeysymNames[] = {
    {"plus", "KP_Add"},       {"minus", "KP_Subtract"}, {"asterisk", "KP_Multiply"},
    {"slash", "KP_Divide"},   {"period", "KP_Decimal"}, {"comma", "KP_Separator"},
    {"equal", "KP_Equal"},    {"Clear", "KP_Begin"},    {"KP_Enter", "KP_Enter"},
};
const std::string_view keypadPrefix = "KP_";

// The keypad's keysym of the key Qt gives with its keypad flag; the main key's name when the
// keypad has no such key.
std::string keypadKeysymName(const std::string& main) {
    for (auto [key, keypad] : keypadKeysymNames)
        if (main == key) return std::string(keypad);
    const std::string keypad = std::string(keypadPrefix) + main;
    return platform::isKeysymName(keypad) ? keypad : main;
}

// Qt gives a key that types a character as its code point (the capital for a letter), and
// every other key above them.
bool typesCharacter(int key) {
    return key >= Qt::Key_Space && key < Qt::Key_Escape;
}

}  // namespace

std::optional<KeyboardShortcut> keyboardShortcut(const Shortcut& shortcut) {
    std::string key;
    if (typesCharacter(shortcut.key)) {
        // The keysym's name: "&" of the French top row is "ampersand", "Ü" is "udiaeresis",
        // and a "+" would clash with the stored text's separators.
        key = platform::keysymNameForCharacter(QChar::toLower(char32_t(shortcut.key)));
    } else {
        key = QKeySequence(shortcut.key).toString(QKeySequence::PortableText).toStdString();
        for (auto [qt, keysym] : qtKeysymNames)
            if (key == qt) key = keysym;
        // A name the desktop does not know would be refused by the grab, as if taken.
        if (!platform::isKeysymName(key)) return std::nullopt;
    }
    if (key.empty()) return std::nullopt;
    if (shortcut.modifiers & Qt::KeypadModifier) key = keypadKeysymName(key);
    unsigned modifiers = 0;
    if (shortcut.modifiers & Qt::ControlModifier) modifiers |= KeyboardShortcut::control;
    if (shortcut.modifiers & Qt::AltModifier) modifiers |= KeyboardShortcut::option;
    if (shortcut.modifiers & Qt::ShiftModifier) modifiers |= KeyboardShortcut::shift;
    if (shortcut.modifiers & Qt::MetaModifier) modifiers |= KeyboardShortcut::command;
    return KeyboardShortcut{key, modifiers};
}

std::optional<Shortcut> recorderShortcut(const KeyboardShortcut& shortcut) {
    std::string key = shortcut.key;
    int modifiers = 0;
    if (key.starts_with(keypadPrefix)) {
        modifiers |= Qt::KeypadModifier;
        key.erase(0, keypadPrefix.size());
        for (auto [main, keypad] : keypadKeysymNames)
            if (shortcut.key == keypad) key = main;
    }
    int qtKey = 0;
    if (auto character = platform::characterForKeysymName(key)) {
        qtKey = static_cast<int>(QChar::toUpper(*character));
    } else {
        for (auto [qt, keysym] : qtKeysymNames)
            if (key == keysym) key = qt;
        if (!key.empty())
            key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
        const QKeySequence sequence = QKeySequence::fromString(QString::fromStdString(key),
                                                               QKeySequence::PortableText);
        if (sequence.isEmpty()) return std::nullopt;
        qtKey = sequence[0].key();
    }
    if (shortcut.modifiers & KeyboardShortcut::control) modifiers |= Qt::ControlModifier;
    if (shortcut.modifiers & KeyboardShortcut::option) modifiers |= Qt::AltModifier;
    if (shortcut.modifiers & KeyboardShortcut::shift) modifiers |= Qt::ShiftModifier;
    if (shortcut.modifiers & KeyboardShortcut::command) modifiers |= Qt::MetaModifier;
    return Shortcut{qtKey, modifiers};
}

std::optional<Shortcut> GlobalShortcutStore::shortcut(const ShortcutName& name) const {
    const auto* named = namedShortcut(name.rawName);
    if (!named) return std::nullopt;
    auto stored = KeyboardShortcuts::getShortcut(*named, rt::defaultAppStorage());
    return stored ? recorderShortcut(*stored) : std::nullopt;
}

std::optional<std::string> GlobalShortcutStore::setShortcut(const ShortcutName& name,
                                                            std::optional<Shortcut> shortcut) {
    const auto* named = namedShortcut(name.rawName);
    if (!named) return std::nullopt;
    std::optional<KeyboardShortcut> desktop;
    if (shortcut) {
        desktop = keyboardShortcut(*shortcut);
        if (!desktop) return "This key cannot be used as a global shortcut.";
    }
    return rebind_(*named, desktop);
}

void GlobalShortcutStore::recordingChanged(bool recording) {
    const bool before = recorders_ > 0;
    recorders_ += recording ? 1 : -1;
    if (suspend_ && before != (recorders_ > 0)) suspend_(recorders_ > 0);
}

}  // namespace velto
