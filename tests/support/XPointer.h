#pragma once

// A left click at a point of the root window, through XTest as a pointer would make it. The
// caller links X11 and Xtst. Xlib's macros (None, Bool, Status) stay inside the source that
// includes this, after its C++ headers.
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

}  // namespace velto::testing
