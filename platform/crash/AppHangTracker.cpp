/*
 * Detects a stalled main thread by posting it a ping and testing on a repeating timer how long the
 * answer takes. The posted closure clears waiting; check then sends the next ping, or reports the
 * hang once the threshold has passed, and arms the next timer. Timers and closures hold weak
 * references, so they do not keep the state alive.
 */
#include "platform/crash/AppHangTracker.h"

#include <mutex>
#include <optional>

namespace velto::platform {

struct AppHangTracker::State : std::enable_shared_from_this<State> {
    rt::Clock& clock;
    rt::Duration threshold;
    PostToMain post;
    Report report;

    std::mutex checking;  // held through a check, so none runs once the tracker is gone
    std::mutex mutex;
    bool stopped = false;
    bool waiting = false;  // a ping is posted and not yet answered
    bool reported = false;
    rt::Instant sentAt{};
    std::shared_ptr<rt::TimerHandle> timer;

    State(rt::Clock& c, rt::Duration t, PostToMain p, Report r)
        : clock(c), threshold(t), post(std::move(p)), report(std::move(r)) {}

    void ping() {
        {
            // The fields are set before posting, so an answer that runs at once is not
            // overwritten. The lock ends first because the answer takes the same mutex.
            std::lock_guard lock(mutex);
            if (stopped) return;
            waiting = true;
            reported = false;
            sentAt = clock.now();
        }
        std::weak_ptr<State> weak = shared_from_this();
        post([weak] {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex);
                self->waiting = false;
            }
        });
    }

    void check() {
        std::lock_guard running(checking);
        bool answered = false;
        std::optional<rt::Duration> hang;
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            if (!waiting) {
                // With a threshold of 2 s checks come every 0.5 s, so an unanswered ping is
                // reported at about the fourth.
                answered = true;
            } else if (!reported && clock.now() - sentAt >= threshold) {
                reported = true;
                hang = clock.now() - sentAt;
            }
        }
        // Runs without mutex but with checking held, so the report must not destroy the tracker:
        // the destructor waits for checking.
        if (hang) report(*hang);
        if (answered) ping();
        arm();
    }

    void arm() {
        std::weak_ptr<State> weak = shared_from_this();
        auto handle = clock.schedule(clock.now() + threshold / 4, [weak] {
            if (auto self = weak.lock()) self->check();
        });
        std::lock_guard lock(mutex);
        // The destructor may have run since check looked at stopped; it could not see this new
        // timer, so it is cancelled here.
        if (stopped) {
            handle->cancel();
            return;
        }
        timer = std::move(handle);
    }
};

AppHangTracker::AppHangTracker(rt::Clock& clock, rt::Duration threshold, PostToMain post,
                               Report report)
    : state_(std::make_shared<State>(clock, threshold, std::move(post), std::move(report))) {
    state_->ping();
    state_->arm();
}

AppHangTracker::~AppHangTracker() {
    std::shared_ptr<rt::TimerHandle> timer;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        timer = std::move(state_->timer);
    }
    if (timer) timer->cancel();
    // Waits for a check already under way; a later one sees stopped and returns.
    std::lock_guard waitForCheck(state_->checking);
}

}  // namespace velto::platform
