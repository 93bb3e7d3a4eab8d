#pragma once

// A person's hands and eyes on the private display, for the end-to-end tests: the X server's
// own view of windows (the tray icon, a window by its title), XTest for the pointer, and the
// accessibility events that tell where the keyboard focus went.
#include <memory>
#include <optional>
#include <string>

namespace velto::e2e {

struct ScreenPoint {
    int x = 0;
    int y = 0;
};

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    ScreenPoint centre() const { return {x + width / 2, y + height / 2}; }
    bool contains(ScreenPoint p) const {
        return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height;
    }
};

// The process's window embedded in another application's window (the tray icon in the tray).
std::optional<ScreenRect> embeddedWindowOf(long processId);
// A window the window manager manages whose title begins with `title` (toolkits may add the
// application's name); only while it is shown.
std::optional<ScreenRect> windowTitled(const std::string& title);

// The pointer through XTest, as a mouse would move it.
bool click(ScreenPoint at);
bool pressAt(ScreenPoint at);
bool moveTo(ScreenPoint to);
bool release();
// The mouse wheel turned by `steps` notches at `at` (down while positive, up while negative).
bool wheel(ScreenPoint at, int steps);

// The element of a process that took the keyboard focus last, as the accessibility events
// report it: how a screen reader follows rows that are not in the window tree (a popup
// menu's). Listens from its construction to its end.
class FocusWatcher {
public:
    struct Focused {
        long processId = 0;
        std::string role;
        std::string name;
        // How many focus changes arrived so far, this one included.
        int sequence = 0;
    };
    FocusWatcher();
    ~FocusWatcher();
    FocusWatcher(const FocusWatcher&) = delete;
    FocusWatcher& operator=(const FocusWatcher&) = delete;
    // The events that arrived so far are taken first.
    std::optional<Focused> last();

private:
    struct Listener;
    std::unique_ptr<Listener> listener_;
};

}  // namespace velto::e2e
