#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velto {

// What became of a dictation's text when it was to be pasted.
enum class PasteOutcome {
    pasted,          // the paste keys went to the window focused when the dictation started
    leftOnClipboard  // focus moved or no keys could be sent: the text is only on the clipboard
};

// Delivery of text into other applications (`clipboard`): copy, synthetic paste, and whether a
// text input has the focus.
struct ClipboardClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "clipboard";

    std::function<void(const std::string&)> copyToClipboard;
    std::function<PasteOutcome()> simulatePaste;
    std::function<bool()> isTextFieldFocused;

    static ClipboardClient liveValue();
    static ClipboardClient previewValue();
    static ClipboardClient testValue() { return previewValue(); }
};

}  // namespace velto
