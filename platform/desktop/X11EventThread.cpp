#include "platform/desktop/X11EventThread.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/desktop/X11Workspace.h"

namespace velto::platform {
namespace {

std::function<void()>& beforeWaitForTesting() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

Display* X11EventThread::openDisplay(const char* displayName) {
    installX11ErrorHandler();
    return XOpenDisplay(displayName);
}

X11EventThread::X11EventThread(Display* display)
    : display_(display), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

X11EventThread::~X11EventThread() {
    thread_.request_stop();
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(wakeFd_);
    XCloseDisplay(display_);
}

void X11EventThread::start(std::function<void()> drain) {
    drain_ = std::move(drain);
    beforeWait_ = beforeWaitForTesting();
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void X11EventThread::wake() {
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
}

void X11EventThread::setBeforeWaitForTesting(std::function<void()> hook) {
    beforeWaitForTesting() = std::move(hook);
}

void X11EventThread::run(std::stop_token stop) {
    int xfd = ConnectionNumber(display_);
    while (!stop.stop_requested()) {
        drain_();
        if (beforeWait_) beforeWait_();
        pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // A wake is either the owner going away (the stop token tells) or a request to drain.
        // The counter is cleared before that drain, so a wake during it is not lost.
        if (fds[1].revents) {
            std::uint64_t count = 0;
            (void)::read(wakeFd_, &count, sizeof count);
        }
    }
}

}  // namespace velto::platform
