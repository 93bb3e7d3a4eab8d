/*
 * Spreads cancellation through a tree of states and runs the handlers registered on each one. The
 * flag and both lists change under the state's mutex, while handlers and children are called after
 * it is released. Scoped handlers rely on removal waiting for a handler that is running on another
 * thread.
 */
#include "runtime/Cancellation.h"

#include <condition_variable>

#include "runtime/Activity.h"

namespace velto::rt {

std::shared_ptr<CancelState> CancelState::make(const std::shared_ptr<CancelState>& parent) {
    std::shared_ptr<CancelState> s(new CancelState());
    if (parent) {
        s->parent_ = parent;
        parent->addChild(s);
    }
    return s;
}

// The flag is tested under the mutex that cancel() sets it under, so a child is either in the list
// cancel() takes or cancelled here.
void CancelState::addChild(const std::shared_ptr<CancelState>& child) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_.load()) {
            // Drop children that have gone away so long-lived parents do not grow.
            std::erase_if(children_, [](const auto& w) { return w.expired(); });
            children_.push_back(child);
            return;
        }
    }
    child->cancel();
}

void CancelState::cancel() {
    std::map<std::uint64_t, std::function<void()>> handlers;
    std::vector<std::weak_ptr<CancelState>> children;
    {
        std::lock_guard lock(mutex_);
        // Only the first call gets past this; a later one may return while the handlers are still
        // running.
        if (cancelled_.exchange(true)) return;
        handlers.swap(handlers_);
        children.swap(children_);
        runningHandlers_ = true;
        handlerThread_ = std::this_thread::get_id();
    }
    for (auto& [id, fn] : handlers) fn();
    {
        std::lock_guard lock(mutex_);
        runningHandlers_ = false;
    }
    handlersDone_.notify_all();
    for (auto& w : children)
        if (auto c = w.lock()) c->cancel();
    detail::Activity::notifyChange();
}

std::uint64_t CancelState::addHandler(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_.load()) {
            auto id = nextId_++;
            handlers_.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    // Real ids start at 1, so 0 tells removeHandler() that nothing was registered.
    return 0;
}

void CancelState::removeHandler(std::uint64_t id) {
    if (id == 0) return;
    std::unique_lock lock(mutex_);
    handlers_.erase(id);
    // A handler that removes itself must not wait here, as it would be waiting for its own end.
    if (runningHandlers_ && handlerThread_ != std::this_thread::get_id())
        handlersDone_.wait(lock, [&] { return !runningHandlers_; });
}

CancellationHandler::CancellationHandler(std::shared_ptr<CancelState> state,
                                         std::function<void()> fn)
    : state_(std::move(state)) {
    // With a null state, fn is dropped without being run.
    if (state_) id_ = state_->addHandler(std::move(fn));
}

CancellationHandler::~CancellationHandler() {
    if (state_) state_->removeHandler(id_);
}

}  // namespace velto::rt
