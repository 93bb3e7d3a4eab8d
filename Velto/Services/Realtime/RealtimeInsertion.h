#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Velto/Services/Realtime/RealtimeClients.h"
#include "runtime/Clock.h"

namespace velto {

// What the live insertion client reaches of the desktop; each call does its own hop to the main
// thread.
struct RealtimeInsertionEnvironment {
    std::function<bool()> isTextFieldFocused;
    std::function<void(const std::string&)> copyToClipboard;
    // Posts the paste keys; whether they went to the window whose field was found focused.
    std::function<bool()> simulatePaste;
    // The clipboard's text; nothing when it holds none. Read on the calling task: its owner may
    // answer late or never, and the main thread must not wait for it.
    std::function<std::optional<std::string>()> clipboardText;
    // Raises the application whose windows have the class; whether one was found.
    std::function<bool(const std::string& windowClass)> activateApplication;
    std::shared_ptr<rt::Clock> clock;
};

// Between the copy and the paste keys.
inline constexpr rt::Duration kRealtimePasteDelay = std::chrono::milliseconds(180);
// How long the target gets to take the pasted text before the user's clipboard comes back.
inline constexpr rt::Duration kRealtimeClipboardRestoreDelay = std::chrono::milliseconds(500);

// Copies the prompt and, when a text field has the focus, pastes it (Ctrl+V) after
// kRealtimePasteDelay; "inserted" only when the paste keys reached that field, and then the
// clipboard's earlier text is put back after kRealtimeClipboardRestoreDelay. Otherwise the prompt
// stays on the clipboard ("clipboardFallback"), as it does when the calling task is cancelled
// before the paste.
RealtimeInsertionClient makeRealtimeInsertionClient(RealtimeInsertionEnvironment environment);

}  // namespace velto
