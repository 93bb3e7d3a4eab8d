#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/desktop/X11EventThread.h"

struct _XDisplay;

namespace velto::platform {

// Announces every change of the active window (the window manager's _NET_ACTIVE_WINDOW on the
// root window) on the main executor (directly on the event thread when there is none). The
// window is nothing while no window is active. Its own display connection; thread-safe.
class X11ActiveWindowMonitor {
public:
    using Handler = std::function<void(std::optional<std::uint64_t> window)>;

    // Nothing when no display can be opened.
    static std::unique_ptr<X11ActiveWindowMonitor> open(Handler handler,
                                                        const char* displayName = nullptr);
    ~X11ActiveWindowMonitor();

private:
    X11ActiveWindowMonitor(_XDisplay* display, Handler handler);
    void drain();
    std::optional<std::uint64_t> readActiveWindow();

    _XDisplay* display_;  // owned by events_
    Handler handler_;
    unsigned long activeAtom_ = 0;
    std::optional<std::uint64_t> last_;  // event thread only, after construction
    X11EventThread events_;
};

}  // namespace velto::platform
