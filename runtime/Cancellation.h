#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velto::rt {

// The cancellation flag of one task (or effect) with its handlers and children. Cancelling a
// state cancels its children; a child made from a cancelled parent starts cancelled.
class CancelState : public std::enable_shared_from_this<CancelState> {
public:
    static std::shared_ptr<CancelState> make(const std::shared_ptr<CancelState>& parent = nullptr);

    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Runs `fn` once when the state is cancelled (at once if it already is). Handlers run on the
    // cancelling thread and must not take locks that are held while removing a handler.
    std::uint64_t addHandler(std::function<void()> fn);
    // After it returns the handler is not running and never will.
    void removeHandler(std::uint64_t id);

private:
    CancelState() = default;
    void addChild(const std::shared_ptr<CancelState>& child);

    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::condition_variable handlersDone_;
    bool runningHandlers_ = false;
    std::thread::id handlerThread_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::function<void()>> handlers_;
    std::vector<std::weak_ptr<CancelState>> children_;
    // Keeps the chain to the root alive for as long as a descendant lives, so cancelling an
    // ancestor still reaches it through states nobody else holds.
    std::shared_ptr<CancelState> parent_;
};

// Registers a handler for the scope's life. Construct and destroy it without holding a lock
// that the handler takes.
class CancellationHandler {
public:
    CancellationHandler(std::shared_ptr<CancelState> state, std::function<void()> fn);
    ~CancellationHandler();
    CancellationHandler(const CancellationHandler&) = delete;
    CancellationHandler& operator=(const CancellationHandler&) = delete;

private:
    std::shared_ptr<CancelState> state_;
    std::uint64_t id_ = 0;
};

}  // namespace velto::rt
