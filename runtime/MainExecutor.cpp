/*
 * Gets closures from any thread or timer onto one main thread through the virtual post(). Timers
 * and weak posters hold a Link instead of the executor; its pointer is cleared under its mutex on
 * destruction, so late callers find null. The process-wide executor is guarded in the same way by
 * a mutex of its own. The manual executor queues closures and runs them when its owner drains it,
 * using the activity counter to tell when to wait and when everything rests.
 */
#include "runtime/MainExecutor.h"

#include <atomic>

namespace velto::rt {
namespace {
// Atomic because shared() reads it without the guard; the calls meant for other threads take the
// guard so the executor cannot go between load and use.
std::atomic<MainExecutor*> g_shared{nullptr};
// Held while the shared executor is registered, withdrawn, or used from another thread.
std::mutex g_sharedGuard;
}

MainExecutor::MainExecutor(std::shared_ptr<Clock> clock)
    : link_(std::make_shared<Link>()), clock_(std::move(clock)) {
    link_->executor = this;
}

MainExecutor::~MainExecutor() { withdraw(); }

// Posting through a link or through postToShared happens under these two mutexes, so when this
// returns no such post is still running and none can start. It runs twice for an executor that
// calls it in its own destructor; the second run changes nothing.
void MainExecutor::withdraw() {
    {
        std::lock_guard lock(link_->m);
        link_->executor = nullptr;
    }
    std::lock_guard lock(g_sharedGuard);
    MainExecutor* self = this;
    // Clears the registration only if it still names this executor; one installed since then
    // stays.
    g_shared.compare_exchange_strong(self, nullptr);
}

std::function<bool(std::function<void()>)> MainExecutor::weakPoster() const {
    auto link = link_;
    return [link](std::function<void()> fn) {
        // Held across post() so the executor cannot be destroyed halfway. A post() that ran the
        // closure in place would run it under this mutex.
        std::lock_guard lock(link->m);
        if (!link->executor) return false;
        link->executor->post(std::move(fn));
        return true;
    };
}

MainExecutor* MainExecutor::shared() { return g_shared.load(); }

void MainExecutor::setShared(MainExecutor* e) {
    std::lock_guard lock(g_sharedGuard);
    g_shared.store(e);
}

bool MainExecutor::onSharedMainThread() {
    std::lock_guard lock(g_sharedGuard);
    auto* e = g_shared.load();
    return e && e->isMainThread();
}

bool MainExecutor::postToShared(std::function<void()> fn) {
    std::lock_guard lock(g_sharedGuard);
    auto* e = g_shared.load();
    if (!e) return false;
    e->post(std::move(fn));
    return true;
}

std::shared_ptr<Clock> MainExecutor::sharedClock() {
    std::lock_guard lock(g_sharedGuard);
    auto* e = g_shared.load();
    return e ? e->clockPtr() : nullptr;
}

namespace {
// Cancelling stops the closure even once the timer has fired and the closure waits in the main
// thread's queue: its owner may be gone by the time it would run.
class PostedTimer final : public TimerHandle {
public:
    // Shared on its own so the scheduled closure can hold the flag without holding the handle,
    // which would form a cycle through timer.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<TimerHandle> timer;
    void cancel() override {
        cancelled->store(true);
        if (timer) timer->cancel();
    }
};
}  // namespace

std::shared_ptr<TimerHandle> MainExecutor::postAfter(Duration delay, std::function<void()> fn) {
    auto handle = std::make_shared<PostedTimer>();
    auto link = link_;
    handle->timer = clock_->schedule(
        clock_->now() + delay, [link, cancelled = handle->cancelled, fn = std::move(fn)]() mutable {
            std::lock_guard lock(link->m);
            if (!link->executor || cancelled->load()) return;
            link->executor->post([cancelled, fn = std::move(fn)] {
                // Tested again on the main thread, but a closure that has already started is not
                // interrupted.
                if (!cancelled->load()) fn();
            });
        });
    return handle;
}

namespace {
// The state of one repeating timer; m guards the flag and the handle of the next firing, which the
// clock's callback and cancel() may touch at the same time.
class RepeatingTimer final : public TimerHandle {
public:
    std::mutex m;
    bool cancelled = false;
    std::shared_ptr<TimerHandle> current;
    void cancel() override {
        std::shared_ptr<TimerHandle> c;
        {
            std::lock_guard lock(m);
            cancelled = true;
            // Moved out so the handle is cancelled and released after m is unlocked; a second
            // cancel() finds null.
            c = std::move(current);
        }
        if (c) c->cancel();
    }
};
}  // namespace

std::shared_ptr<TimerHandle> MainExecutor::scheduleRepeating(Duration interval,
                                                             std::function<void()> fn) {
    auto timer = std::make_shared<RepeatingTimer>();
    // One copy serves all firings, so state kept inside the closure carries over from run to run.
    auto shared_fn = std::make_shared<std::function<void()>>(std::move(fn));
    auto link = link_;
    auto clock = clock_;
    // Each firing schedules the next one from the moment it was due, so the period does not
    // drift with the time the closure takes.
    auto arm = std::make_shared<std::function<void(Instant)>>();
    // A strong pointer here would make the function own itself and never be freed.
    std::weak_ptr<std::function<void(Instant)>> weakArm = arm;
    *arm = [timer, shared_fn, link, clock, weakArm, interval](Instant due) {
        // With a 10 s interval armed at 100 s, firings are due at 110, 120 and 130 s, even if the
        // first is handled at 113 s.
        auto next = due + interval;
        auto handle = clock->schedule(next, [timer, shared_fn, link, weakArm, next] {
            {
                std::lock_guard lock(timer->m);
                if (timer->cancelled) return;
            }
            {
                std::lock_guard lock(link->m);
                if (!link->executor) return;
                // Posted whether or not the previous run has finished, so a busy main thread can
                // find several runs queued.
                link->executor->post([timer, shared_fn] {
                    {
                        std::lock_guard lock(timer->m);
                        if (timer->cancelled) return;
                    }
                    (*shared_fn)();
                });
            }
            if (auto a = weakArm.lock()) (*a)(next);
        });
        // cancel() may have come while the clock was scheduling and found no current handle, so
        // the new one is cancelled here.
        std::lock_guard lock(timer->m);
        if (timer->cancelled)
            handle->cancel();
        else
            timer->current = std::move(handle);
    };
    // The timer owns the arming function for its whole life.
    struct Owner final : TimerHandle {
        std::shared_ptr<RepeatingTimer> timer;
        std::shared_ptr<std::function<void(Instant)>> arm;
        void cancel() override { timer->cancel(); }
        // Dropping the returned handle stops the timer, so the caller must keep it.
        ~Owner() override { timer->cancel(); }
    };
    auto owner = std::make_shared<Owner>();
    owner->timer = timer;
    owner->arm = arm;
    (*arm)(clock_->now());
    return owner;
}

ManualMainExecutor::ManualMainExecutor(std::shared_ptr<Clock> clock)
    : MainExecutor(std::move(clock)), mainThread_(std::this_thread::get_id()) {
    if (auto* test = dynamic_cast<TestClock*>(clockPtr().get()))
        test->setSettle([this] { settle(); });
}

ManualMainExecutor::~ManualMainExecutor() {
    withdraw();
    // The hook captured this, so it is taken off the clock before the queue goes.
    if (auto* test = dynamic_cast<TestClock*>(clockPtr().get())) test->setSettle({});
}

void ManualMainExecutor::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    detail::Activity::notifyChange();
}

bool ManualMainExecutor::runOne() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
    }
    // Run after unlocking, so the closure may post more work. If it throws, it has already left
    // the queue.
    fn();
    return true;
}

std::size_t ManualMainExecutor::drain() {
    std::size_t n = 0;
    while (runOne()) ++n;
    return n;
}

bool ManualMainExecutor::empty() const {
    std::lock_guard lock(mutex_);
    return queue_.empty();
}

bool ManualMainExecutor::runUntil(const std::function<bool()>& pred,
                                  std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Read before draining and testing, so that a change made after this point ends the wait
        // below instead of being missed.
        auto gen = detail::Activity::generation();
        drain();
        if (pred()) return true;
        auto now = std::chrono::steady_clock::now();
        // Checked after the predicate, which is thus tested at least once even with a zero
        // timeout.
        if (now >= deadline) return false;
        if (!empty()) continue;
        // The cast rounds down: with 0.4 ms left it gives 0, and the added millisecond keeps the
        // loop from spinning.
        detail::Activity::waitForChange(
            gen, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                     std::chrono::milliseconds(1));
    }
}

bool ManualMainExecutor::settle(std::chrono::milliseconds timeout) {
    return runUntil([this] { return empty() && detail::Activity::active() <= 0; }, timeout);
}

}  // namespace velto::rt
