#pragma once

#include <functional>
#include <thread>

#include "runtime/MainExecutor.h"

struct _XDisplay;

namespace velto::platform {

// A display connection of its own and the thread that reads it, for the X11 classes that
// listen to the server. The thread calls `drain` whenever the connection may hold events (and
// once at start), then waits in poll for the server, a wake or the owner going away. Declared
// last in its owner, it is destroyed first: the thread is woken and joined before the connection
// is closed and before anything `drain` reads is gone.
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

    // Has the thread drain again. Owners call it after using the connection from another
    // thread: any Xlib call that flushes or waits for a reply moves the events already on the
    // socket into Xlib's queue, where the thread's poll does not see them.
    void wake();

    // Tests only: called on the threads started after it is set, after each drain and right
    // before the wait. Set it before opening an owner and clear it once the owner is gone.
    static void setBeforeWaitForTesting(std::function<void()> hook);

private:
    void run(std::stop_token stop);

    _XDisplay* display_;
    int wakeFd_ = -1;
    std::function<void()> drain_;
    std::function<void()> beforeWait_;
    std::jthread thread_;
};

// Calls the handler on the main executor (with a copy, which outlives its sender), or at once on
// the event thread when there is no executor.
template <class Handler, class... Args>
void deliverOnMain(const Handler& handler, Args... args) {
    if (!rt::MainExecutor::postToShared([handler, args...] { handler(args...); }))
        handler(args...);
}

}  // namespace velto::platform
