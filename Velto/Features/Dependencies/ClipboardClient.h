#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velto {

// Delivery of text into other applications (`clipboard`): copy, synthetic paste, and whether a
// text input has the focus.
struct ClipboardClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "clipboard";

    std::function<void(const std::string&)> copyToClipboard;
    std::function<void()> simulatePaste;
    std::function<bool()> isTextFieldFocused;

    static ClipboardClient liveValue();
    static ClipboardClient previewValue();
    static ClipboardClient testValue() { return previewValue(); }
};

}  // namespace velto
