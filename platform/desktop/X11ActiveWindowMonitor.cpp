#include "platform/desktop/X11ActiveWindowMonitor.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "platform/desktop/X11Workspace.h"
#include "runtime/MainExecutor.h"

namespace velto::platform {

std::unique_ptr<X11ActiveWindowMonitor> X11ActiveWindowMonitor::open(Handler handler,
                                                                     const char* displayName) {
    installX11ErrorHandler();
    Display* display = XOpenDisplay(displayName);
    if (!display) return nullptr;
    return std::unique_ptr<X11ActiveWindowMonitor>(
        new X11ActiveWindowMonitor(display, std::move(handler)));
}

X11ActiveWindowMonitor::X11ActiveWindowMonitor(Display* display, Handler handler)
    : display_(display), handler_(std::move(handler)) {
    activeAtom_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
    // Read after listening starts, so no change falls between the two.
    last_ = readActiveWindow();
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

X11ActiveWindowMonitor::~X11ActiveWindowMonitor() {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
    XCloseDisplay(display_);
}

std::optional<std::uint64_t> X11ActiveWindowMonitor::readActiveWindow() {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<std::uint64_t> window;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), activeAtom_, 0, 1, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data && format == 32 && count >= 1) {
        auto value = reinterpret_cast<unsigned long*>(data)[0];
        if (value != 0) window = value;
    }
    if (data) XFree(data);
    return window;
}

void X11ActiveWindowMonitor::run(std::stop_token stop) {
    int xfd = ConnectionNumber(display_);
    while (!stop.stop_requested()) {
        std::vector<std::optional<std::uint64_t>> changes;
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type != PropertyNotify || event.xproperty.atom != activeAtom_) continue;
            auto now = readActiveWindow();
            // Window managers rewrite the property with the same value; only changes count.
            if (now == last_) continue;
            last_ = now;
            changes.push_back(now);
        }
        for (auto window : changes) {
            if (auto* main = rt::MainExecutor::shared())
                main->post([handler = handler_, window] { handler(window); });
            else
                handler_(window);
        }
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
    }
}

}  // namespace velto::platform
