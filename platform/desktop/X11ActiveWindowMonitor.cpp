/*
 * Turns property notifications on the root window into calls for real changes of the active
 * window. Construction subscribes, records the present value and then starts the event thread,
 * which runs the drain. There each matching event prompts a fresh read, and values that differ
 * from the last one are delivered once the queue is empty.
 */
#include "platform/desktop/X11ActiveWindowMonitor.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <vector>

namespace velto::platform {

std::unique_ptr<X11ActiveWindowMonitor> X11ActiveWindowMonitor::open(Handler handler,
                                                                     const char* displayName) {
    Display* display = X11EventThread::openDisplay(displayName);
    if (!display) return nullptr;
    return std::unique_ptr<X11ActiveWindowMonitor>(
        new X11ActiveWindowMonitor(display, std::move(handler)));
}

X11ActiveWindowMonitor::X11ActiveWindowMonitor(Display* display, Handler handler)
    : display_(display), handler_(std::move(handler)), events_(display) {
    activeAtom_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    // Read after listening starts, so no change falls between the two.
    last_ = readActiveWindow();
    // The window read above is only the baseline and is not announced at start.
    events_.start([this] { drain(); });
}

X11ActiveWindowMonitor::~X11ActiveWindowMonitor() = default;

std::optional<std::uint64_t> X11ActiveWindowMonitor::readActiveWindow() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::uint64_t> window;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), activeAtom_, 0, 1, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count >= 1) {
        // Xlib returns format 32 items as unsigned long, 8 bytes each on 64-bit Linux, so the cast
        // must not be to a 32-bit type.
        auto value = reinterpret_cast<unsigned long*>(data)[0];
        if (value != 0) window = value;
    }
    if (data) XFree(data);
    return window;
}

void X11ActiveWindowMonitor::drain() {
    std::vector<std::optional<std::uint64_t>> changes;
    while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != PropertyNotify || event.xproperty.atom != activeAtom_) continue;
        // This reads the present value, not the one at the event: after quick changes to 5 and
        // then 7, the first event may already read 7, and the second is then dropped as equal.
        auto now = readActiveWindow();
        // Window managers rewrite the property with the same value; only changes count.
        if (now == last_) continue;
        last_ = now;
        changes.push_back(now);
    }
    for (auto window : changes) deliverOnMain(handler_, window);
}

}  // namespace velto::platform
