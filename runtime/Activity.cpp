#include "runtime/Activity.h"

#include <algorithm>
#include <atomic>

namespace velto::rt::detail {
namespace {
std::atomic<int> g_active{0};
std::mutex g_changeMutex;
std::condition_variable g_changeCv;
std::uint64_t g_generation = 0;
thread_local bool t_counted = false;
}  // namespace

void Activity::notifyChange() {
    {
        std::lock_guard lock(g_changeMutex);
        ++g_generation;
    }
    g_changeCv.notify_all();
}

void Activity::taskStarted() {
    g_active.fetch_add(1);
    notifyChange();
}
void Activity::taskEnded() {
    g_active.fetch_sub(1);
    notifyChange();
}
void Activity::blocked() {
    g_active.fetch_sub(1);
    notifyChange();
}
void Activity::unblocked() {
    g_active.fetch_add(1);
    notifyChange();
}
int Activity::active() { return g_active.load(); }

std::uint64_t Activity::generation() {
    std::lock_guard lock(g_changeMutex);
    return g_generation;
}

void Activity::waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_changeMutex);
    g_changeCv.wait_for(lock, timeout, [&] { return g_generation != seen; });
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
    if (s.counted && !s.woken) Activity::unblocked();
}

void WaitQueue::wakeAll() {
    for (Slot* s : waiters_) {
        s->woken = true;
        if (s->counted) Activity::unblocked();
    }
    waiters_.clear();
    cv_.notify_all();
}

}  // namespace velto::rt::detail
