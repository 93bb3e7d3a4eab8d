#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velto::rt::detail {

// Counts runtime tasks that are running (not blocked in a runtime wait). Test clocks and test
// stores use it to tell when every task has come to rest, so tests are deterministic without
// real sleeps.
class Activity {
public:
    static void taskStarted();
    static void taskEnded();
    static void blocked();
    static void unblocked();
    static int active();

    // A counter that changes whenever a task starts, ends, blocks or resumes, or work is posted
    // to a main executor.
    static std::uint64_t generation();
    static void notifyChange();
    // Waits until the generation differs from `seen` or the timeout passes.
    static void waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout);

    // Whether the current thread is a runtime task whose waits are counted.
    static bool currentThreadCounted();
    static void setCurrentThreadCounted(bool counted);
};

// Waiters on one condition, guarded by the caller's mutex. A waker that makes the condition
// true calls wakeAll() under that mutex: it marks the waiters as running again before they get
// the CPU, so a quiescence check never sees a gap between the wake and the waiter's resumption.
class WaitQueue {
public:
    template <class Pred>
    void wait(std::unique_lock<std::mutex>& lock, Pred pred) {
        if (pred()) return;
        Slot s{Activity::currentThreadCounted(), false};
        enter(s);
        while (!pred()) {
            cv_.wait(lock);
            rearm(s, pred());
        }
        leave(s);
    }

    // Returns false when the deadline passed with the condition still false.
    template <class Pred, class Clock, class Dur>
    bool waitUntil(std::unique_lock<std::mutex>& lock,
                   const std::chrono::time_point<Clock, Dur>& deadline, Pred pred) {
        if (pred()) return true;
        Slot s{Activity::currentThreadCounted(), false};
        enter(s);
        bool ok = true;
        while (!pred()) {
            if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                ok = pred();
                break;
            }
            rearm(s, pred());
        }
        leave(s);
        return ok;
    }

    // Call with the mutex held, after making the condition true.
    void wakeAll();

private:
    struct Slot {
        bool counted;
        bool woken;
    };
    void enter(Slot& s);
    void rearm(Slot& s, bool satisfied);
    void leave(Slot& s);

    std::condition_variable cv_;
    std::vector<Slot*> waiters_;
};

}  // namespace velto::rt::detail
