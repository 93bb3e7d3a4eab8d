#include "platform/desktop/X11EscapeMonitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/desktop/X11Workspace.h"
#include "runtime/MainExecutor.h"

namespace velto::platform {

std::unique_ptr<X11EscapeMonitor> X11EscapeMonitor::open(Handler handler, const char* displayName) {
    installX11ErrorHandler();
    Display* display = XOpenDisplay(displayName);
    if (!display) return nullptr;
    int opcode = 0, event = 0, error = 0;
    int major = 2, minor = 2;  // 2.1 and later deliver raw events during grabs too
    int keycode = XKeysymToKeycode(display, XK_Escape);
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || keycode == 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::unique_ptr<X11EscapeMonitor>(
        new X11EscapeMonitor(display, opcode, keycode, std::move(handler)));
}

X11EscapeMonitor::X11EscapeMonitor(Display* display, int opcode, int keycode, Handler handler)
    : display_(display), opcode_(opcode), keycode_(keycode), handler_(std::move(handler)) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
    XFlush(display_);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

X11EscapeMonitor::~X11EscapeMonitor() {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
    XCloseDisplay(display_);
}

void X11EscapeMonitor::run(std::stop_token stop) {
    int xfd = ConnectionNumber(display_);
    while (!stop.stop_requested()) {
        int presses = 0;
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            XGenericEventCookie* cookie = &event.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode_ ||
                !XGetEventData(display_, cookie))
                continue;
            if (cookie->evtype == XI_RawKeyPress) {
                auto* raw = static_cast<XIRawEvent*>(cookie->data);
                if (raw->detail == keycode_ && !(raw->flags & XIKeyRepeat)) ++presses;
            }
            XFreeEventData(display_, cookie);
        }
        for (int i = 0; i < presses; ++i) {
            if (auto* main = rt::MainExecutor::shared())
                main->post(handler_);
            else
                handler_();
        }
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
    }
}

}  // namespace velto::platform
