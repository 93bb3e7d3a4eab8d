/*
 * Counts Escape presses from raw key events and calls the handler once for each. Opening checks
 * for the extension and finds the key's code before an object exists; the constructor then selects
 * the events and starts the thread. Each drain empties the queue first and delivers afterwards, so
 * a slow handler does not hold up the reading.
 */
#include "platform/desktop/X11EscapeMonitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace velto::platform {

std::unique_ptr<X11EscapeMonitor> X11EscapeMonitor::open(Handler handler, const char* displayName) {
    Display* display = X11EventThread::openDisplay(displayName);
    if (!display) return nullptr;
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 2;  // 2.1 and later deliver raw events during grabs too
    int keycode = XKeysymToKeycode(display, XK_Escape);
    // No object owns the connection yet, so a failure here has to close it; after construction
    // events_ does that.
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || keycode == 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::unique_ptr<X11EscapeMonitor>(
        new X11EscapeMonitor(display, opcode, keycode, std::move(handler)));
}

X11EscapeMonitor::X11EscapeMonitor(Display* display, int opcode, int keycode, Handler handler)
    : display_(display),
      opcode_(opcode),
      keycode_(keycode),
      handler_(std::move(handler)),
      events_(display) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XFlush(display_);
    events_.start([this] { drain(); });
}

X11EscapeMonitor::~X11EscapeMonitor() = default;

void X11EscapeMonitor::drain() {
    int presses = 0;
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        // The order matters: XGetEventData comes last because data it has fetched must be freed,
        // and this continue skips XFreeEventData.
        if (cookie->type != GenericEvent || cookie->extension != opcode_ ||
            !XGetEventData(display_, cookie))
            continue;
        if (cookie->evtype == XI_RawKeyPress) {
            auto* raw = static_cast<XIRawEvent*>(cookie->data);
            // For raw key events detail is the keycode, so it compares directly with the one found
            // at opening.
            if (raw->detail == keycode_ && !(raw->flags & XIKeyRepeat)) ++presses;
        }
        XFreeEventData(display_, cookie);
    }
    for (int i = 0; i < presses; ++i) deliverOnMain(handler_);
}

}  // namespace velto::platform
