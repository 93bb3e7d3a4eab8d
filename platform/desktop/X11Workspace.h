#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Accessibility.h"
#include "platform/desktop/PasteKeys.h"

struct _XDisplay;

namespace velto::platform {

// A rectangle in global (root window) coordinates.
struct WindowFrame {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// The frontmost application of an X11 desktop, as the window manager announces it (EWMH
// _NET_ACTIVE_WINDOW): WM_CLASS stands for the bundle identifier, _NET_WM_PID for the process.
// Thread-safe; one display connection of its own.
class X11Workspace final : public Workspace {
public:
    // Nothing when no display can be opened.
    static std::shared_ptr<X11Workspace> open(const char* displayName = nullptr);
    ~X11Workspace() override;

    std::optional<RunningApplication> frontmostApplication() override;
    // Hands the URL to xdg-open (as an argument, never through a shell).
    bool openURL(const std::string& url) override;

    std::optional<std::uint64_t> activeWindow();
    std::optional<std::uint64_t> activeWindowIdentifier() override { return activeWindow(); }
    // The window manager lists _NET_ACTIVE_WINDOW among the hints it supports (_NET_SUPPORTED).
    bool tracksActiveWindow() override;
    std::optional<std::string> windowClass(std::uint64_t window);
    std::optional<std::string> windowTitle(std::uint64_t window);
    std::optional<WindowFrame> windowFrame(std::uint64_t window);
    // The keys that paste into the window, from its class.
    PasteKeys pasteKeys(std::uint64_t window);
    // Asks the window manager to raise and focus the topmost window of the class (EWMH
    // _NET_ACTIVE_WINDOW, sent as a pager sends it for the user); false when no window has it.
    bool activateApplication(const std::string& windowClass);

private:
    explicit X11Workspace(_XDisplay* display);
    std::optional<std::uint64_t> windowProperty(std::uint64_t window, const char* name);
    // The first `most` items of a property of 32-bit items (cardinals, windows, atoms).
    std::vector<std::uint64_t> windowPropertyValues(std::uint64_t window, const char* name,
                                                    long most);
    // The managed windows, bottom to top.
    std::vector<std::uint64_t> clientWindows();

    _XDisplay* display_;
    std::mutex mutex_;
};

// Makes X protocol errors (a window that vanished between two reads) non-fatal for the
// process, and the loss of the X server end it at once; installed once by every X11 class.
void installX11ErrorHandler();

}  // namespace velto::platform
