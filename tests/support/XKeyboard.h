#pragma once

// Keys pressed through XTest as a person would press them. The caller links X11 and Xtst. Xlib's
// macros (None, Bool, Status) stay inside the source that includes this, after its C++ headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <vector>

namespace velto::testing {

// The keys pressed down in order and let go in reverse, each looked up on a connection opened
// now, whose copy of the keyboard map is the current layout's. False, pressing nothing, without a
// display or when a keysym is on no key.
inline bool pressKeys(const std::vector<KeySym>& keysyms) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    std::vector<KeyCode> codes;
    for (KeySym keysym : keysyms) codes.push_back(XKeysymToKeycode(display, keysym));
    for (KeyCode code : codes)
        if (code == 0) {
            XCloseDisplay(display);
            return false;
        }
    for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

}  // namespace velto::testing
