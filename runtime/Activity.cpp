/*
 * Counts the tasks that are running and moves a generation number with each change, so an observer
 * can wait for the next one. Wait queues take a counted waiter out when it starts to wait;
 * wakeAll() puts it back before its thread runs. The queue's state relies on the caller's mutex.
 */
#include "runtime/Activity.h"

#include <algorithm>
#include <atomic>

namespace velto::rt::detail {
namespace {
// Never destroyed: detached task threads may still report while the process exits.
struct Globals {
    std::atomic<int> active{0};
    std::mutex changeMutex;
    std::condition_variable changeCv;
    std::uint64_t generation = 0;
};
Globals& g() {
    static auto* globals = new Globals();
    return *globals;
}
thread_local bool t_counted = false;
}  // namespace

void Activity::notifyChange() {
    {
        std::lock_guard lock(g().changeMutex);
        ++g().generation;
    }
    g().changeCv.notify_all();
}

void Activity::taskStarted() {
    g().active.fetch_add(1);
    notifyChange();
}
void Activity::taskEnded() {
    g().active.fetch_sub(1);
    notifyChange();
}
void Activity::blocked() {
    g().active.fetch_sub(1);
    notifyChange();
}
void Activity::unblocked() {
    g().active.fetch_add(1);
    notifyChange();
}
int Activity::active() { return g().active.load(); }

std::uint64_t Activity::generation() {
    std::lock_guard lock(g().changeMutex);
    return g().generation;
}

void Activity::waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(g().changeMutex);
    // Comparing with `seen` makes a change that came before this call return at once, so no wakeup
    // is lost.
    g().changeCv.wait_for(lock, timeout, [&] { return g().generation != seen; });
}

bool Activity::currentThreadCounted() { return t_counted; }
void Activity::setCurrentThreadCounted(bool counted) { t_counted = counted; }

void WaitQueue::enter(Slot& s) {
    waiters_.push_back(&s);
    if (s.counted) Activity::blocked();
}

void WaitQueue::rearm(Slot& s, bool satisfied) {
    // Woken but the condition is false again (another waiter took it): block once more.
    if (s.woken && !satisfied) {
        s.woken = false;
        waiters_.push_back(&s);
        if (s.counted) Activity::blocked();
    }
}

void WaitQueue::leave(Slot& s) {
    auto it = std::find(waiters_.begin(), waiters_.end(), &s);
    if (it != waiters_.end()) waiters_.erase(it);
    // wakeAll() has already counted a woken slot again; only a waiter that leaves unwoken, such as
    // on timeout, is restored here, so none counts twice.
    if (s.counted && !s.woken) Activity::unblocked();
}

void WaitQueue::wakeAll() {
    for (Slot* s : waiters_) {
        s->woken = true;
        if (s->counted) Activity::unblocked();
    }
    // Slots live on the waiters' stacks, so their pointers are dropped before those threads can
    // leave.
    waiters_.clear();
    cv_.notify_all();
}

}  // namespace velto::rt::detail
