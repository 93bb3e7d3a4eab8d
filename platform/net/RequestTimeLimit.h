#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/net/URLError.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"

namespace velto::platform {

// Runs `request` (one or more blocking URL session calls, directly or through a client) and ends
// it after `limit` on `clock` with `timedOut()` thrown (by default URLError(timedOut)), however
// its reply trickles in: a session's idle time-out never fires while bytes keep coming. The
// request runs under a cancellation of its own, cut at the limit; a cancellation of the calling
// task still reaches it and ends it with rt::CancellationError as before.
template <class F, class TimedOut>
auto withinTimeLimit(rt::Clock& clock, rt::Duration limit, F&& request, TimedOut&& timedOut)
    -> std::invoke_result_t<F&> {
    auto cut = rt::CancelState::make(rt::Task::currentCancelState());
    auto expired = std::make_shared<std::atomic<bool>>(false);
    auto timer = clock.schedule(clock.now() + limit, [cut, expired] {
        expired->store(true);
        cut->cancel();
    });
    struct CancelTimer {
        rt::TimerHandle& timer;
        ~CancelTimer() { timer.cancel(); }
    } cancelTimer{*timer};
    try {
        return rt::Task::withCancelState(cut, request);
    } catch (const rt::CancellationError&) {
        if (expired->load() && !rt::Task::isCancelled()) throw timedOut();
        throw;
    }
}

template <class F>
auto withinTimeLimit(rt::Clock& clock, rt::Duration limit, F&& request)
    -> std::invoke_result_t<F&> {
    return withinTimeLimit(clock, limit, std::forward<F>(request),
                           [] { return URLError(URLError::Kind::timedOut); });
}

}  // namespace velto::platform
