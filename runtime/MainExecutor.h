#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "runtime/Activity.h"
#include "runtime/Clock.h"
#include "runtime/Error.h"

namespace velto::rt {

namespace detail {
// A closure run on the main thread for a caller on another thread, which waits for its result.
template <class R>
class MainCall : public std::enable_shared_from_this<MainCall<R>> {
public:
    // The closure to post; it refers to fn, which the caller keeps until result() returns.
    template <class F>
    std::function<void()> closure(F& fn) {
        auto self = this->shared_from_this();
        // Destroyed without having run (the executor went with it queued): the wait ends.
        std::shared_ptr<void> unrun(nullptr, [self](void*) { self->abandon(); });
        return [self, &fn, unrun] {
            std::exception_ptr err;
            try {
                if constexpr (std::is_void_v<R>)
                    fn();
                else
                    self->value_.emplace(fn());
            } catch (...) {
                err = std::current_exception();
            }
            self->finish(err);
        };
    }

    R result() {
        std::unique_lock lock(m_);
        q_.wait(lock, [&] { return done_; });
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<R>) return std::move(*value_);
    }

private:
    void finish(std::exception_ptr err) {
        std::lock_guard lock(m_);
        error_ = err;
        done_ = true;
        q_.wakeAll();
    }
    void abandon() {
        std::lock_guard lock(m_);
        if (done_) return;
        error_ = std::make_exception_ptr(CancellationError());
        done_ = true;
        q_.wakeAll();
    }

    std::mutex m_;
    WaitQueue q_;
    bool done_ = false;
    std::exception_ptr error_;
    std::conditional_t<std::is_void_v<R>, char, std::optional<R>> value_{};
};
}  // namespace detail

// Runs closures one at a time on the main thread. The application backs it with the Qt event
// loop; tests and tools use ManualMainExecutor and drain it themselves.
class MainExecutor {
public:
    explicit MainExecutor(std::shared_ptr<Clock> clock);
    virtual ~MainExecutor();
    MainExecutor(const MainExecutor&) = delete;
    MainExecutor& operator=(const MainExecutor&) = delete;

    virtual void post(std::function<void()> fn) = 0;
    virtual bool isMainThread() const = 0;

    // Runs fn on the main thread after `delay` of this executor's clock.
    std::shared_ptr<TimerHandle> postAfter(Duration delay, std::function<void()> fn);
    // Runs fn every `interval` until the handle is cancelled.
    std::shared_ptr<TimerHandle> scheduleRepeating(Duration interval, std::function<void()> fn);

    // Runs fn on the main thread and returns its result: directly when called there, else
    // posted while the caller waits. The main thread itself never waits on a worker. A caller
    // whose closure the executor drops unrun, as it goes, gets a CancellationError.
    template <class F>
    auto runSync(F&& fn) -> std::invoke_result_t<F> {
        if (isMainThread()) return std::forward<F>(fn)();
        auto call = std::make_shared<detail::MainCall<std::invoke_result_t<F>>>();
        post(call->closure(fn));
        return call->result();
    }

    // A post function that stays safe to call after the executor is gone (it then returns
    // false and drops the closure).
    std::function<bool(std::function<void()>)> weakPoster() const;

    Clock& clock() const { return *clock_; }
    const std::shared_ptr<Clock>& clockPtr() const { return clock_; }

    // The process's main executor (set by the application or by a test). The pointer is for
    // the main thread, where the executor is known to be alive; elsewhere it may be destroyed
    // under the caller, so other threads use the calls below, which see it whole or not at all.
    static MainExecutor* shared();
    static void setShared(MainExecutor* executor);
    // True on the shared executor's main thread.
    static bool onSharedMainThread();
    // Posts fn to the shared executor; false, with fn dropped, when there is none.
    static bool postToShared(std::function<void()> fn);
    // The shared executor's clock; null when there is none.
    static std::shared_ptr<Clock> sharedClock();

protected:
    // Stops timers and the shared registration from reaching this executor. An executor calls
    // it first thing in its destructor, before its own members go.
    void withdraw();

    // Cleared on destruction so timers that fire late post nowhere.
    struct Link {
        std::mutex m;
        MainExecutor* executor = nullptr;
    };
    std::shared_ptr<Link> link_;

private:
    std::shared_ptr<Clock> clock_;
};

// A main executor whose queue the owning thread drains by hand (tests and tools). The thread
// that creates it is its main thread. With a TestClock it makes the clock settle by draining
// the queue and waiting for the runtime's tasks to rest.
class ManualMainExecutor final : public MainExecutor {
public:
    explicit ManualMainExecutor(std::shared_ptr<Clock> clock = ContinuousClock::shared());
    ~ManualMainExecutor() override;

    void post(std::function<void()> fn) override;
    bool isMainThread() const override { return std::this_thread::get_id() == mainThread_; }

    // Runs one queued closure; false when the queue was empty.
    bool runOne();
    // Runs closures until the queue is empty (including ones posted meanwhile).
    std::size_t drain();
    bool empty() const;
    // Drains until the predicate holds, waiting for posts up to `timeout` of real time.
    bool runUntil(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    // Drains and waits until the queue is empty and every runtime task rests.
    bool settle(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

private:
    std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

// Installs an executor as the shared one for the scope's life.
class ScopedMainExecutor {
public:
    explicit ScopedMainExecutor(MainExecutor& e) : previous_(MainExecutor::shared()) {
        MainExecutor::setShared(&e);
    }
    ~ScopedMainExecutor() { MainExecutor::setShared(previous_); }
    ScopedMainExecutor(const ScopedMainExecutor&) = delete;
    ScopedMainExecutor& operator=(const ScopedMainExecutor&) = delete;

private:
    MainExecutor* previous_;
};

}  // namespace velto::rt
