/*
 * Delivers text to other applications through the desktop services, with each live call carried
 * out on the main actor. The preview client prints what it would do and leaves the clipboard
 * alone.
 */
#include "Velto/Features/Dependencies/ClipboardClient.h"

#include <cstdio>

#include "Velto/System/AccessibilityHelper.h"
#include "Velto/System/ContextDetectionService.h"
#include "Velto/System/MainActor.h"
#include "platform/desktop/Desktop.h"

namespace velto {
namespace {

void printLine(const std::string& line) {
    // Flushed at once because stdout is buffered when it goes to a pipe or file, where the line
    // would otherwise appear late.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

ClipboardClient ClipboardClient::liveValue() {
    ClipboardClient c;
    c.copyToClipboard = [](const std::string& text) {
        // The text is captured by reference, which requires onMainActor to finish the closure
        // before it returns.
        onMainActor([&] { platform::DesktopServices::current().pasteboard->setString(text); });
    };
    c.simulatePaste = [] {
        onMainActor([] {
            if (platform::DesktopServices::current().pasteboard->postPasteShortcut())
                printLine("✅ Simulated Ctrl+V paste");
            else
                printLine("⚠️ Failed to create key down event for paste");
        });
    };
    c.isTextFieldFocused = [] {
        return onMainActor([] {
            return AccessibilityHelper::isTextFieldFocused(
                *platform::DesktopServices::current().accessibility);
        });
    };
    return c;
}

ClipboardClient ClipboardClient::previewValue() {
    ClipboardClient c;
    c.copyToClipboard = [](const std::string& text) {
        // The dots are added even when the text has fewer than 50 characters.
        printLine("📋 [Preview] Copy to clipboard: " + prefixOfCharacters(text, 50) + "...");
    };
    c.simulatePaste = [] { printLine("📋 [Preview] Simulating paste"); };
    c.isTextFieldFocused = [] { return true; };
    return c;
}

}  // namespace velto
