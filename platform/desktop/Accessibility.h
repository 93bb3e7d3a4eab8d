#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

class AccessibilityElement;

// One attribute read. Roles come already mapped to the "AX..." role names the application uses.
struct AccessibilityValue {
    enum class Kind { error, noValue, string, element, other };
    Kind kind = Kind::noValue;
    std::string text;
    std::shared_ptr<AccessibilityElement> element;

    static AccessibilityValue failure() { return {Kind::error, {}, {}}; }
    static AccessibilityValue none() { return {Kind::noValue, {}, {}}; }
    static AccessibilityValue string(std::string s) { return {Kind::string, std::move(s), {}}; }
    static AccessibilityValue of(std::shared_ptr<AccessibilityElement> e) {
        return {Kind::element, {}, std::move(e)};
    }
    static AccessibilityValue otherValue() { return {Kind::other, {}, {}}; }
};

// A node of the accessibility tree (an application, a window, a focused widget). Reads are
// bounded in time by the implementation: a hung application yields errors, never a hang.
class AccessibilityElement {
public:
    virtual ~AccessibilityElement() = default;
    // "AXFocusedApplication", "AXFocusedWindow", "AXFocusedUIElement", "AXTitle",
    // "AXSelectedText", "AXRole", "AXDescription", "AXValue".
    virtual AccessibilityValue copyAttribute(std::string_view name) = 0;
};

// The running application that has the focus.
struct RunningApplication {
    std::optional<std::string> bundleIdentifier;  // the window's WM_CLASS class
    std::optional<std::string> localizedName;
    int processIdentifier = 0;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // Whether the accessibility bus is enabled. With `prompt`, an untrusted process asks the
    // desktop to switch it on, and the answer is whether it is on after that.
    virtual bool isProcessTrusted(bool prompt) = 0;
    virtual std::shared_ptr<AccessibilityElement> systemWideElement() = 0;
    virtual std::shared_ptr<AccessibilityElement> applicationElement(int processIdentifier) = 0;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // Opens a URL with its default handler; whether a handler accepted it.
    virtual bool openURL(const std::string& url) = 0;
    // The window that has the focus now, as an opaque identifier.
    virtual std::optional<std::uint64_t> activeWindowIdentifier() { return std::nullopt; }
    // Whether the desktop names the window that has the focus: only then does no active window
    // mean that nothing has the focus.
    virtual bool tracksActiveWindow() { return false; }
};

}  // namespace velto::platform
