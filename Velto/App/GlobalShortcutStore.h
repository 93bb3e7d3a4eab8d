#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/System/KeyboardShortcuts.h"

namespace velto {

// A recorder's combination in the desktop's terms and back: the Qt key as its keysym name
// ("space", "a", "F5") and Qt's modifiers as the shortcut's. Absent for a key without a name.
std::optional<KeyboardShortcut> keyboardShortcut(const Shortcut& shortcut);
std::optional<Shortcut> recorderShortcut(const KeyboardShortcut& shortcut);

// The recorders' store over the named global shortcuts: reads the stored choice (else the
// default), and hands a new one to `rebind`, which grabs it and stores it or says why not.
// `suspend` lets the global shortcuts go while a recorder records, and takes them again after.
class GlobalShortcutStore final : public ShortcutStore {
public:
    using Rebind = std::function<std::optional<std::string>(const KeyboardShortcuts::Name&,
                                                            const std::optional<KeyboardShortcut>&)>;
    using Suspend = std::function<void(bool)>;
    explicit GlobalShortcutStore(Rebind rebind, Suspend suspend = {})
        : rebind_(std::move(rebind)), suspend_(std::move(suspend)) {}

    std::optional<Shortcut> shortcut(const ShortcutName& name) const override;
    std::optional<std::string> setShortcut(const ShortcutName& name,
                                           std::optional<Shortcut> shortcut) override;
    void recordingChanged(bool recording) override;

private:
    Rebind rebind_;
    Suspend suspend_;
    int recorders_ = 0;  // recording now
};

}  // namespace velto
