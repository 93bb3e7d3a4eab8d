#include "Velto/App/GlobalShortcutStore.h"

#include <QKeySequence>
#include <cctype>

#include "runtime/PreferenceStore.h"
#include "runtime/Text.h"

namespace velto {

namespace {

const KeyboardShortcuts::Name* namedShortcut(const std::string& raw) {
    for (const auto* name :
         {&KeyboardShortcuts::toggleRecording(), &KeyboardShortcuts::secondaryToggle()})
        if (name->rawValue == raw) return name;
    return nullptr;
}

}  // namespace

std::optional<KeyboardShortcut> keyboardShortcut(const Shortcut& shortcut) {
    std::string key = QKeySequence(shortcut.key).toString(QKeySequence::PortableText).toStdString();
    if (key.empty()) return std::nullopt;
    // Keysym names of letters and Space are lower case; the others read as Qt writes them.
    if (key.size() == 1 || key == "Space") key = rt::text::asciiLowercased(key);
    unsigned modifiers = 0;
    if (shortcut.modifiers & Qt::ControlModifier) modifiers |= KeyboardShortcut::control;
    if (shortcut.modifiers & Qt::AltModifier) modifiers |= KeyboardShortcut::option;
    if (shortcut.modifiers & Qt::ShiftModifier) modifiers |= KeyboardShortcut::shift;
    if (shortcut.modifiers & Qt::MetaModifier) modifiers |= KeyboardShortcut::command;
    return KeyboardShortcut{key, modifiers};
}

std::optional<Shortcut> recorderShortcut(const KeyboardShortcut& shortcut) {
    std::string key = shortcut.key;
    if (!key.empty()) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    const QKeySequence sequence = QKeySequence::fromString(QString::fromStdString(key),
                                                           QKeySequence::PortableText);
    if (sequence.isEmpty()) return std::nullopt;
    int modifiers = 0;
    if (shortcut.modifiers & KeyboardShortcut::control) modifiers |= Qt::ControlModifier;
    if (shortcut.modifiers & KeyboardShortcut::option) modifiers |= Qt::AltModifier;
    if (shortcut.modifiers & KeyboardShortcut::shift) modifiers |= Qt::ShiftModifier;
    if (shortcut.modifiers & KeyboardShortcut::command) modifiers |= Qt::MetaModifier;
    return Shortcut{sequence[0].key(), modifiers};
}

std::optional<Shortcut> GlobalShortcutStore::shortcut(const ShortcutName& name) const {
    const auto* named = namedShortcut(name.rawName);
    if (!named) return std::nullopt;
    auto stored = KeyboardShortcuts::getShortcut(*named, *rt::defaultAppStorage());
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

}  // namespace velto
