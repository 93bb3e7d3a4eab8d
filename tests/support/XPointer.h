#pragma once

// A left click, or turns of the wheel, at a point of the root window, through XTest as a pointer
// would make them. The caller links X11 and Xtst. Xlib's macros (None, Bool, Status) stay inside
// the source that includes this, after its C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velto::testing {

inline bool clickAt(int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

// `notches` turns of a mouse wheel with the pointer at the point: down (away from the user) for
// positive counts, up for negative ones.
inline bool wheelAt(int x, int y, int notches) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    const unsigned button = notches > 0 ? 5 : 4;
    for (int i = 0; i < (notches > 0 ? notches : -notches); ++i) {
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace velto::testing
