#pragma once

#include <functional>
#include <memory>

#include "platform/desktop/X11EventThread.h"

struct _XDisplay;

namespace velto::platform {

// Watches the Escape key system-wide without taking it from anyone: XInput 2 raw key events on
// the root window (no grab, so the focused application still gets its Escape). One call per
// press, auto-repeat left out, on the main executor (directly on the event thread when there is
// none).
class X11EscapeMonitor {
public:
    using Handler = std::function<void()>;

    // Nothing when no display can be opened or the server lacks XInput 2.
    static std::unique_ptr<X11EscapeMonitor> open(Handler handler,
                                                  const char* displayName = nullptr);
    ~X11EscapeMonitor();

private:
    X11EscapeMonitor(_XDisplay* display, int opcode, int keycode, Handler handler);
    void drain();

    _XDisplay* display_;  // owned by events_
    int opcode_;
    int keycode_;
    Handler handler_;
    X11EventThread events_;
};

}  // namespace velto::platform
