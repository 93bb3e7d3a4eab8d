#include "platform/desktop/X11EventThread.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/desktop/X11Workspace.h"

namespace velto::platform {

Display* X11EventThread::openDisplay(const char* displayName) {
    installX11ErrorHandler();
    return XOpenDisplay(displayName);
}

X11EventThread::X11EventThread(Display* display)
    : display_(display), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

X11EventThread::~X11EventThread() {
    thread_.request_stop();
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
    XCloseDisplay(display_);
}

void X11EventThread::start(std::function<void()> drain) {
    drain_ = std::move(drain);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void X11EventThread::run(std::stop_token stop) {
    int xfd = ConnectionNumber(display_);
    while (!stop.stop_requested()) {
        drain_();
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
    }
}

}  // namespace velto::platform
