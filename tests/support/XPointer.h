#pragma once

// A left click, or turns of the wheel, at a point of the root window, through XTest as a pointer
// would make them. The caller links X11 and Xtst. Xlib's macros (None, Bool, Status) stay inside
// the source that includes this, after its C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace velto::testing {

// `times` presses and releases of pointer button `button` with the pointer at the point.
inline bool pressButtonAt(int x, int y, unsigned button, int times) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    for (int i = 0; i < times; ++i) {
        XTestFakeButtonEvent(display, button, True, CurrentTime);
        XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

inline bool clickAt(int x, int y) { return pressButtonAt(x, y, 1, 1); }

// `notches` turns of a mouse wheel with the pointer at the point: down (away from the user) for
// positive counts, up for negative ones (buttons 5 and 4).
inline bool wheelAt(int x, int y, int notches) {
    return pressButtonAt(x, y, notches > 0 ? 5 : 4, notches > 0 ? notches : -notches);
}

}  // namespace velto::testing
