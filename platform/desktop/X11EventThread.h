#pragma once

#include <functional>
#include <thread>

#include "runtime/MainExecutor.h"

struct _XDisplay;

namespace velto::platform {

// A display connection of its own and the thread that reads it, for the X11 classes that
// listen to the server. The thread calls `drain` whenever the connection may hold events (and
// once at start), then waits in poll for the server or for the owner going away. Declared last
// in its owner, it is destroyed first: the thread is woken and joined before the connection is
// closed and before anything `drain` reads is gone.
class X11EventThread {
public:
    // Installs the X error handler and opens the display; null when it cannot be opened.
    static _XDisplay* openDisplay(const char* displayName);

    // Takes the connection over.
    explicit X11EventThread(_XDisplay* display);
    ~X11EventThread();
    X11EventThread(const X11EventThread&) = delete;
    X11EventThread& operator=(const X11EventThread&) = delete;

    _XDisplay* display() const { return display_; }

    // Once, after the owner has chosen the events it listens to.
    void start(std::function<void()> drain);

private:
    void run(std::stop_token stop);

    _XDisplay* display_;
    int wakeFd_ = -1;
    std::function<void()> drain_;
    std::jthread thread_;
};

// Calls the handler on the main executor (with a copy, which outlives its sender), or at once on
// the event thread when there is no executor.
template <class Handler, class... Args>
void deliverOnMain(const Handler& handler, Args... args) {
    if (auto* main = rt::MainExecutor::shared())
        main->post([handler, args...] { handler(args...); });
    else
        handler(args...);
}

}  // namespace velto::platform
