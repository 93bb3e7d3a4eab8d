#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/Activity.h"
#include "runtime/Date.h"

namespace velto::rt {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// Seconds as a Duration: seconds(0.35).
constexpr Duration seconds(double s) {
    return Duration(static_cast<std::int64_t>(s * 1e9 + (s >= 0 ? 0.5 : -0.5)));
}
constexpr double toSeconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }

// A scheduled callback; cancelling it before it fires means it never fires.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
};

// Every delay, timeout, debounce and periodic timer goes through a Clock so tests can drive
// time with a TestClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual Date wallNow() const = 0;
    // Blocks the calling task until the deadline; throws CancellationError when the task is
    // cancelled first (or already was).
    virtual void sleepUntil(Instant deadline) = 0;
    void sleep(Duration d) { sleepUntil(now() + d); }
    // Calls `fire` once at the deadline, on a thread of the clock's choosing.
    virtual std::shared_ptr<TimerHandle> schedule(Instant deadline, std::function<void()> fire) = 0;
};

// Real monotonic time.
class ContinuousClock final : public Clock {
public:
    static std::shared_ptr<ContinuousClock> shared();
    Instant now() const override { return std::chrono::steady_clock::now(); }
    Date wallNow() const override { return Date::systemNow(); }
    void sleepUntil(Instant deadline) override;
    std::shared_ptr<TimerHandle> schedule(Instant deadline, std::function<void()> fire) override;
};

// Virtual time for tests: nothing moves until advance(). advance() fires sleeps and timers in
// deadline order (ties in the order they were registered) and, after each, lets every task and
// the attached main executor come to rest, so work that re-sleeps within the window fires too.
class TestClock final : public Clock {
public:
    explicit TestClock(Date wallStart = Date::fromTimeIntervalSince1970(1'767'225'600));  // 2026-01-01
    ~TestClock() override;

    Instant now() const override;
    Date wallNow() const override;
    void sleepUntil(Instant deadline) override;
    std::shared_ptr<TimerHandle> schedule(Instant deadline, std::function<void()> fire) override;

    void advance(Duration by = Duration::zero());
    void advanceTo(Instant deadline);
    // Advances until nothing is scheduled (bounded, for runaway repeating timers).
    void run(std::size_t maxSteps = 10'000);
    std::size_t pendingCount() const;

    // How advance() lets the system settle after each step (a manual main executor installs
    // its own; the default waits for the runtime's tasks to rest).
    void setSettle(std::function<void()> settle);

private:
    struct Entry;
    class Timer;
    void settle();
    bool fireNext(Instant limit);

    mutable std::mutex mutex_;
    detail::WaitQueue sleepers_;
    Duration elapsed_{0};
    Date wallStart_;
    std::uint64_t seq_ = 0;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::function<void()> settle_;
};

// Waits until no runtime task is running, up to `timeout` of real time (a safety net for
// threads that wait outside the runtime). Returns whether rest was reached.
bool waitForTasksToRest(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace velto::rt
