/*
 * Hands a job to the dispatcher and blocks the caller until the job or the clock's timer reports
 * first, under a busy flag that the job itself clears, however late.
 */
#include "platform/desktop/TimedWorker.h"

namespace velto::platform {

TimedWorker::TimedWorker(Dispatch dispatch, std::shared_ptr<rt::Clock> clock, rt::Duration limit)
    : dispatch_(std::move(dispatch)), clock_(std::move(clock)), limit_(limit) {}

bool TimedWorker::isBusy() const {
    std::lock_guard lock(state_->mutex);
    return state_->busy;
}

bool TimedWorker::run(std::function<void()> job) {
    struct Call {
        bool done = false;
        bool timedOut = false;
    };
    // The job keeps its own reference, so one that overruns can clear busy even after this worker
    // is gone.
    auto state = state_;
    {
        std::lock_guard lock(state->mutex);
        if (state->busy) return false;
        state->busy = true;
    }
    // Flags are fresh per call, so a timer left from an earlier call cannot end this wait.
    auto call = std::make_shared<Call>();
    auto timer = clock_->schedule(clock_->now() + limit_, [state, call] {
        std::lock_guard lock(state->mutex);
        call->timedOut = true;
        state->changed.notify_all();
    });
    dispatch_([state, call, job = std::move(job)] {
        try {
            job();
        } catch (...) {
        }
        std::lock_guard lock(state->mutex);
        call->done = true;
        state->busy = false;
        state->changed.notify_all();
    });
    bool done = false;
    {
        std::unique_lock lock(state->mutex);
        state->changed.wait(lock, [&] { return call->done || call->timedOut; });
        done = call->done;
    }
    timer->cancel();
    return done;
}

}  // namespace velto::platform
