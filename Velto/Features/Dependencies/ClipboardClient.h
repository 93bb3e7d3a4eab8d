#pragma once

#include <functional>
#include <string>

namespace velto {

// Delivery of text into other applications (`clipboard`): copy, synthetic paste, and whether a
// text input has the focus.
struct ClipboardClient {
    std::function<void(const std::string&)> copyToClipboard;
    std::function<void()> simulatePaste;
    std::function<bool()> isTextFieldFocused;

    static ClipboardClient liveValue();
    static ClipboardClient previewValue();
    static ClipboardClient testValue() { return previewValue(); }
};

}  // namespace velto
