#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/Clock.h"

namespace velto::platform {

// Runs jobs on another thread (through `dispatch`) while the caller waits at most `limit` on the
// injected clock. A job that overruns keeps its thread; until it ends, further calls fail at
// once instead of queueing behind it, so a hung peer costs the caller one time limit, not one
// per call.
class TimedWorker {
public:
    using Dispatch = std::function<void(std::function<void()>)>;

    TimedWorker(Dispatch dispatch, std::shared_ptr<rt::Clock> clock, rt::Duration limit);

    // Whether the job finished in time. A job that throws counts as finished.
    bool run(std::function<void()> job);

    // The job's result, or nothing on time-out.
    template <class R>
    std::optional<R> call(std::function<R()> job) {
        auto result = std::make_shared<std::optional<R>>();
        if (!run([job = std::move(job), result] { *result = job(); })) return std::nullopt;
        return std::move(*result);
    }

    // Whether a job that overran still runs.
    bool isBusy() const;
    rt::Duration limit() const { return limit_; }

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        bool busy = false;
    };
    Dispatch dispatch_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Duration limit_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velto::platform
