#pragma once

#include <functional>
#include <memory>

#include "runtime/Clock.h"

namespace velto::platform {

// Notices a main thread that stops answering: it posts a no-op to the main thread and, when
// that has not run after `threshold`, reports the hang once; the next answer ends it. Checks
// run on the clock's timers four times per threshold. Destroying the tracker stops it: no timer
// or posted answer reaches it afterwards.
class AppHangTracker {
public:
    using PostToMain = std::function<void(std::function<void()>)>;
    using Report = std::function<void(rt::Duration hangSoFar)>;

    AppHangTracker(rt::Clock& clock, rt::Duration threshold, PostToMain post, Report report);
    ~AppHangTracker();
    AppHangTracker(const AppHangTracker&) = delete;
    AppHangTracker& operator=(const AppHangTracker&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velto::platform
