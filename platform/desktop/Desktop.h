#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop/Accessibility.h"

namespace velto::platform {

// Puts text on the clipboard and types the paste shortcut into the focused window.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    // Replaces the whole clipboard content before returning.
    virtual void setString(const std::string& text) = 0;
    // The clipboard's text; nothing when it holds none (or cannot be read here).
    virtual std::optional<std::string> string() { return std::nullopt; }
    // Ctrl+V (Ctrl+Shift+V for terminal emulators); false when the events could not be made.
    virtual bool postPasteShortcut() = 0;
};

// The desktop services the application runs over. The application installs the X11 ones at
// start-up; until then (and in tools and tests) each member is a stand-in that finds no
// application, is not trusted and delivers nothing.
struct DesktopServices {
    std::shared_ptr<Workspace> workspace;
    std::shared_ptr<Accessibility> accessibility;
    std::shared_ptr<Pasteboard> pasteboard;

    static DesktopServices inert();
    static DesktopServices current();
    static void install(DesktopServices services);
};

}  // namespace velto::platform
