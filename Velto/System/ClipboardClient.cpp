/*
 * Puts text on the pasteboard and sends the paste keys, unless the focus has left the window the
 * text was meant for. isTextFieldFocused notes the active window, and simulatePaste later compares
 * it with the one active then. Copying has to come before pasting, because the keys insert
 * whatever the pasteboard holds.
 */
#include "Velto/System/ClipboardClient.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "Velto/System/AccessibilityHelper.h"
#include "Velto/System/ContextDetectionService.h"
#include "runtime/MainActor.h"
#include "platform/desktop/Desktop.h"

namespace velto {
namespace {

// The window that had the focus when the dictation asked whether a text input has it: the
// paste goes there or nowhere.
std::mutex targetMutex;
// One value for the process, shared by all live clients. It is empty when no window was active or
// the last note has been used.
std::optional<std::uint64_t> pasteTarget;

void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

ClipboardClient ClipboardClient::liveValue() {
    ClipboardClient c;
    c.copyToClipboard = [](const std::string& text) {
        rt::onMainActor([&] { platform::DesktopServices::current().pasteboard->setString(text); });
    };
    c.simulatePaste = [] {
        return rt::onMainActor([] {
            auto desktop = platform::DesktopServices::current();
            std::optional<std::uint64_t> target;
            {
                std::lock_guard lock(targetMutex);
                // Taken and cleared in one step, so a window noted for one dictation is not held
                // against a later paste.
                target = std::exchange(pasteTarget, std::nullopt);
            }
            auto now = desktop.workspace->activeWindowIdentifier();
            // With 7 noted and 9 active the text stays on the clipboard; with 7 and 7 the paste
            // goes on.
            if (target && now && *target != *now) {
                printLine("⚠️ Focus moved to another window; the text stays on the clipboard");
                return PasteOutcome::leftOnClipboard;
            }
            // The window was closed and nothing has the focus: the keys would reach no one.
            if (target && !now) {
                printLine("⚠️ The focused window is gone; the text stays on the clipboard");
                return PasteOutcome::leftOnClipboard;
            }
            // Closed before the focus was looked at: no window to paste into then or now.
            if (!now && desktop.workspace->tracksActiveWindow()) {
                printLine("⚠️ No window has the focus; the text stays on the clipboard");
                return PasteOutcome::leftOnClipboard;
            }
            // Reached when the windows match, when none was noted but one is active now, or when
            // the desktop does not track the active window and a missing identifier proves
            // nothing.
            if (desktop.pasteboard->postPasteShortcut()) {
                printLine("✅ Simulated Ctrl+V paste");
                return PasteOutcome::pasted;
            }
            printLine("⚠️ Failed to create key down event for paste");
            return PasteOutcome::leftOnClipboard;
        });
    };
    c.isTextFieldFocused = [] {
        return rt::onMainActor([] {
            auto desktop = platform::DesktopServices::current();
            {
                std::lock_guard lock(targetMutex);
                // Noted whatever the answer below turns out to be; the lock is released before the
                // accessibility query.
                pasteTarget = desktop.workspace->activeWindowIdentifier();
            }
            return AccessibilityHelper::isTextFieldFocused(*desktop.accessibility);
        });
    };
    return c;
}

ClipboardClient ClipboardClient::previewValue() {
    ClipboardClient c;
    c.copyToClipboard = [](const std::string& text) {
        // The dots are appended to short texts as well: "Hi" prints as "Hi...".
        printLine("📋 [Preview] Copy to clipboard: " + prefixOfCharacters(text, 50) + "...");
    };
    c.simulatePaste = [] {
        printLine("📋 [Preview] Simulating paste");
        return PasteOutcome::pasted;
    };
    c.isTextFieldFocused = [] { return true; };
    return c;
}

}  // namespace velto
