/*
 * Implements a clock that sleeps and fires timers in real time, and one whose time moves only when
 * it is advanced. Real sleeps block the caller on a wait queue, while real timers go to one
 * detached thread that takes them from a map ordered by deadline. The test clock keeps sleepers
 * and timers in one list, and advancing it alternates between letting tasks settle and firing the
 * earliest entry. Timer closures run with the clock's mutex released, so they can schedule more
 * work. Where g_aliveMutex and a test clock's mutex_ are held together, g_aliveMutex is taken
 * first.
 */
#include "runtime/Clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "runtime/Task.h"

namespace velto::rt {

// ---- ContinuousClock ----

std::shared_ptr<ContinuousClock> ContinuousClock::shared() {
    static auto clock = std::make_shared<ContinuousClock>();
    return clock;
}

void ContinuousClock::sleepUntil(Instant deadline) {
    Task::checkCancellation();
    struct Shared {
        std::mutex m;
        detail::WaitQueue q;
        bool cancelled = false;
    };
    auto s = std::make_shared<Shared>();
    // Registered before the mutex is taken, because a state that is already cancelled runs the
    // handler at once and the handler locks the same mutex.
    CancellationHandler onCancel(Task::currentCancelState(), [s] {
        std::lock_guard lock(s->m);
        s->cancelled = true;
        s->q.wakeAll();
    });
    {
        std::unique_lock lock(s->m);
        s->q.waitUntil(lock, deadline, [&] { return s->cancelled; });
    }
    // The wait ends in the same way for the deadline and for a cancel, so the task's state is
    // checked again.
    Task::checkCancellation();
}

namespace {
// One thread serves every real-time timer of the process.
class TimerThread {
public:
    struct Item {
        std::function<void()> fire;
        // Kept in the item so that cancel() can find its map entry directly.
        std::pair<Instant, std::uint64_t> key;
        bool cancelled = false;
    };
    static TimerThread& instance() {
        static auto* t = new TimerThread();  // never destroyed: timers may fire during exit
        return *t;
    }
    std::shared_ptr<Item> add(Instant deadline, std::function<void()> fire) {
        auto item = std::make_shared<Item>();
        item->fire = std::move(fire);
        {
            std::lock_guard lock(mutex_);
            // The sequence number keeps keys unique, so two timers with the same deadline both
            // stay queued and fire in the order they were added.
            item->key = std::make_pair(deadline, seq_++);
            queue_.emplace(item->key, item);
        }
        // Wakes the loop even if it is waiting for another timer, since the new one may be due
        // sooner.
        cv_.notify_all();
        return item;
    }
    // A cancelled timer leaves the queue at once, with its closure, however far its deadline.
    void cancel(const std::shared_ptr<Item>& item) {
        // Declared outside the locked block so that the closure is destroyed after the mutex is
        // released; its captures may run destructors that come back to this class. If the timer
        // has already fired, the closure is empty and the key is gone, so nothing changes. A
        // closure that is already running is not waited for.
        std::function<void()> release;
        {
            std::lock_guard lock(mutex_);
            item->cancelled = true;
            release = std::move(item->fire);
            queue_.erase(item->key);
        }
    }
    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

private:
    TimerThread() {
        // Detaching is possible because the instance is never destroyed, so the captured pointer
        // stays valid.
        std::thread([this] { loop(); }).detach();
    }
    // Fires due timers one at a time on this thread, so a slow closure delays the ones behind it.
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto it = queue_.begin();
            // A copy: cancel() may erase the entry while this thread waits.
            const Instant due = it->first.first;
            if (std::chrono::steady_clock::now() < due) {
                // Goes back to the top after waking, whatever the cause, because an earlier timer
                // may have been added or this one cancelled meanwhile.
                cv_.wait_until(lock, due);
                continue;
            }
            auto item = it->second;
            queue_.erase(it);
            if (item->cancelled) continue;
            auto fire = std::move(item->fire);
            // Released so that the closure can add or cancel timers, which takes this mutex.
            lock.unlock();
            fire();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t seq_ = 0;
    std::map<std::pair<Instant, std::uint64_t>, std::shared_ptr<Item>> queue_;
};

class RealTimer final : public TimerHandle {
public:
    explicit RealTimer(std::shared_ptr<TimerThread::Item> item) : item_(std::move(item)) {}
    void cancel() override { TimerThread::instance().cancel(item_); }

private:
    std::shared_ptr<TimerThread::Item> item_;
};
}  // namespace

std::shared_ptr<TimerHandle> ContinuousClock::schedule(Instant deadline,
                                                       std::function<void()> fire) {
    return std::make_shared<RealTimer>(TimerThread::instance().add(deadline, std::move(fire)));
}

// ---- TestClock ----

struct TestClock::Entry {
    Duration deadline;
    // Orders entries that share a deadline by when they were added.
    std::uint64_t seq;
    std::function<void()> fire;  // empty for a sleeper
    bool done = false;           // fired, woken or cancelled
};

// Refers to the clock by a plain pointer that may be used only while the shared flag is true. The
// entry is held weakly, so keeping the handle does not keep a fired closure's entry alive.
class TestClock::Timer final : public TimerHandle {
public:
    Timer(TestClock* clock, std::weak_ptr<Entry> entry, std::shared_ptr<bool> alive)
        : clock_(clock), entry_(std::move(entry)), alive_(std::move(alive)) {}
    void cancel() override;

private:
    TestClock* clock_;
    std::weak_ptr<Entry> entry_;
    std::shared_ptr<bool> alive_;
    friend class TestClock;
};

namespace {
// Guards the flags of all test clocks. It lives outside the clock because a timer must be able to
// lock it after its clock is gone.
std::mutex g_aliveMutex;
}

void TestClock::Timer::cancel() {
    // Held for the whole call, so the clock's destructor cannot get past clearing the flag while
    // this call uses clock_.
    std::lock_guard alive(g_aliveMutex);
    if (!*alive_) return;
    std::lock_guard lock(clock_->mutex_);
    if (auto e = entry_.lock()) {
        e->done = true;
        std::erase(clock_->entries_, e);
    }
}

namespace {
// Each TestClock has one flag shared with its timers, cleared when the clock goes away. Never
// destroyed: a clock's last owner can be a thread that outlives main() (a connection closing on
// the network thread).
std::map<const TestClock*, std::shared_ptr<bool>>& aliveFlags() {
    static auto* m = new std::map<const TestClock*, std::shared_ptr<bool>>();
    return *m;
}
}  // namespace

TestClock::TestClock(Date wallStart) : wallStart_(wallStart) {
    std::lock_guard lock(g_aliveMutex);
    aliveFlags()[this] = std::make_shared<bool>(true);
}

// Waits for a cancel() in progress, then clears the flag so that later ones return without
// touching the clock.
TestClock::~TestClock() {
    std::lock_guard lock(g_aliveMutex);
    auto it = aliveFlags().find(this);
    if (it != aliveFlags().end()) {
        *it->second = false;
        aliveFlags().erase(it);
    }
}

Instant TestClock::now() const {
    std::lock_guard lock(mutex_);
    return Instant(elapsed_);
}

Date TestClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wallStart_ + toSeconds(elapsed_);
}

void TestClock::sleepUntil(Instant deadline) {
    Task::checkCancellation();
    auto entry = std::make_shared<Entry>();
    {
        std::lock_guard lock(mutex_);
        // A deadline that is not in the future returns without an entry, so it never waits for the
        // clock to advance.
        if (deadline.time_since_epoch() <= elapsed_) return;
        entry->deadline = deadline.time_since_epoch();
        entry->seq = seq_++;
        entries_.push_back(entry);
    }
    // The new entry is already in the list when the change is announced.
    detail::Activity::notifyChange();
    bool cancelled = false;
    {
        // Needs mutex_ free when it is registered and when it is removed: registering may run the
        // handler at once, and removing may wait for one that is blocked on that mutex. The lock
        // below is declared later, so it is released first.
        CancellationHandler onCancel(Task::currentCancelState(), [this, entry] {
            std::lock_guard lock(mutex_);
            // fireNext() may have finished the entry already, in which case it is no longer in the
            // list.
            if (!entry->done) {
                entry->done = true;
                std::erase(entries_, entry);
            }
            sleepers_.wakeAll();
        });
        std::unique_lock lock(mutex_);
        sleepers_.wait(lock, [&] { return entry->done; });
    }
    // Checked after any wake-up, so a sleeper whose deadline was reached still throws if its task
    // has been cancelled by now.
    cancelled = Task::isCancelled();
    if (cancelled) throw CancellationError();
}

std::shared_ptr<TimerHandle> TestClock::schedule(Instant deadline, std::function<void()> fire) {
    auto entry = std::make_shared<Entry>();
    std::shared_ptr<bool> alive;
    {
        // Released before mutex_ is taken; the flag's shared pointer is all that is needed from
        // here.
        std::lock_guard a(g_aliveMutex);
        alive = aliveFlags()[this];
    }
    bool immediate = false;
    {
        std::lock_guard lock(mutex_);
        if (deadline.time_since_epoch() <= elapsed_) {
            immediate = true;
        } else {
            entry->deadline = deadline.time_since_epoch();
            entry->seq = seq_++;
            entry->fire = std::move(fire);
            entries_.push_back(entry);
        }
    }
    // A deadline that has already passed fires on the calling thread before schedule() returns.
    // The closure was moved only in the other branch, so it is still intact here, and the entry
    // was never listed, so cancelling the returned handle does nothing.
    if (immediate) {
        entry->done = true;
        fire();
    }
    detail::Activity::notifyChange();
    return std::make_shared<Timer>(this, entry, alive);
}

std::size_t TestClock::pendingCount() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void TestClock::setSettle(std::function<void()> settle) {
    std::lock_guard lock(mutex_);
    settle_ = std::move(settle);
}

void TestClock::settle() {
    std::function<void()> s;
    {
        std::lock_guard lock(mutex_);
        // Copied so that it runs without the mutex and can call the clock itself.
        s = settle_;
    }
    if (s)
        s();
    else
        waitForTasksToRest();
}

// Fires or wakes the earliest entry if it is due by limit, and returns false when there is none.
// Time moves to that entry's own deadline first, so the closure sees now() as the moment it was
// scheduled for.
bool TestClock::fireNext(Instant limit) {
    std::function<void()> fire;
    {
        std::lock_guard lock(mutex_);
        auto it = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
            return std::tie(a->deadline, a->seq) < std::tie(b->deadline, b->seq);
        });
        if (it == entries_.end() || (*it)->deadline > limit.time_since_epoch()) return false;
        auto entry = *it;
        entries_.erase(it);
        // Time never goes back, even if another call has already moved it past this deadline.
        elapsed_ = std::max(elapsed_, entry->deadline);
        entry->done = true;
        if (entry->fire)
            fire = std::move(entry->fire);
        else
            sleepers_.wakeAll();
    }
    if (fire) fire();
    return true;
}

// Settles before each step because resting tasks may have added new entries that are due on the
// way. With entries at 3 s and 5 s, advancing from 0 to 4 s fires the first at 3 s, then sets the
// time to 4 s and leaves the second pending.
void TestClock::advanceTo(Instant deadline) {
    settle();
    while (fireNext(deadline)) settle();
    {
        std::lock_guard lock(mutex_);
        elapsed_ = std::max(elapsed_, deadline.time_since_epoch());
    }
    settle();
}

void TestClock::advance(Duration by) { advanceTo(now() + by); }

// Jumps from one pending deadline to the next until nothing is left. The step limit ends the loop
// for a timer that keeps rescheduling itself. One step can fire several entries, as those sharing
// the deadline go together.
void TestClock::run(std::size_t maxSteps) {
    settle();
    for (std::size_t i = 0; i < maxSteps; ++i) {
        Instant next;
        {
            std::lock_guard lock(mutex_);
            if (entries_.empty()) return;
            auto it = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
                return std::tie(a->deadline, a->seq) < std::tie(b->deadline, b->seq);
            });
            next = Instant((*it)->deadline);
        }
        advanceTo(next);
    }
}

// Returns true once no activity is counted, or false if the timeout passes first.
bool waitForTasksToRest(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Read before the count, so that a change between the two reads makes this number out of
        // date instead of going unnoticed.
        auto gen = detail::Activity::generation();
        if (detail::Activity::active() <= 0) return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // The cast rounds down, so a millisecond is added: 2.7 ms left waits 3 ms, and 0.4 ms left
        // waits 1 ms instead of spinning on zero.
        detail::Activity::waitForChange(
            gen, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                     std::chrono::milliseconds(1));
    }
}

}  // namespace velto::rt
