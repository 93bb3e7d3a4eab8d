#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/Activity.h"
#include "runtime/Cancellation.h"
#include "runtime/Error.h"

namespace velto::rt {

namespace detail {
// Thread-local context that a task carries into the tasks it starts (cancellation and the
// dependency values).
struct TaskLocals {
    std::shared_ptr<CancelState> cancel;
    std::shared_ptr<const void> dependencies;
};
TaskLocals& currentLocals();
// Starts `body` with the given locals on an idle thread that ended an earlier task, else on a
// new one; the thread counts as an active task while `body` runs.
void startThread(TaskLocals locals, std::function<void()> body);

template <class T>
struct TaskResult {
    std::mutex mutex;
    WaitQueue waiters;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct TaskResult<void> {
    std::mutex mutex;
    WaitQueue waiters;
    bool done = false;
    std::exception_ptr error;
};
}  // namespace detail

// A handle to a running task: cancel it, wait for it, take its value.
template <class T>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(std::shared_ptr<CancelState> cancel, std::shared_ptr<detail::TaskResult<T>> result)
        : cancel_(std::move(cancel)), result_(std::move(result)) {}

    void cancel() const {
        if (cancel_) cancel_->cancel();
    }
    bool isCancelled() const { return cancel_ && cancel_->isCancelled(); }
    bool isFinished() const {
        if (!result_) return true;
        std::lock_guard lock(result_->mutex);
        return result_->done;
    }
    explicit operator bool() const { return static_cast<bool>(result_); }

    // Waits for the task to end. Waiting is not cancelled with the waiter.
    void join() const {
        if (!result_) return;
        std::unique_lock lock(result_->mutex);
        result_->waiters.wait(lock, [&] { return result_->done; });
    }

    // Waits and returns the value, or rethrows what the task threw.
    T value() const {
        join();
        if (result_->error) std::rethrow_exception(result_->error);
        if constexpr (!std::is_void_v<T>) return std::move(*result_->value);
    }

    const std::shared_ptr<CancelState>& cancelState() const { return cancel_; }

private:
    std::shared_ptr<CancelState> cancel_;
    std::shared_ptr<detail::TaskResult<T>> result_;
};

class Task {
public:
    // Cancellation of the task running on this thread (false outside a task).
    static bool isCancelled();
    static void checkCancellation();  // throws CancellationError
    static std::shared_ptr<CancelState> currentCancelState();

    // A child task: cancelled when the current task is cancelled.
    template <class F>
    static auto spawn(F&& fn) {
        return start(CancelState::make(currentCancelState()), std::forward<F>(fn));
    }
    // An independent task: the current task's cancellation does not reach it.
    template <class F>
    static auto detached(F&& fn) {
        return start(CancelState::make(nullptr), std::forward<F>(fn));
    }
    // A task whose cancellation is the given state (used by effects).
    template <class F>
    static auto spawnWith(std::shared_ptr<CancelState> cancel, F&& fn) {
        return start(std::move(cancel), std::forward<F>(fn));
    }

    // Runs fn on this thread with `cancel` as the current task's cancellation.
    template <class F>
    static decltype(auto) withCancelState(std::shared_ptr<CancelState> cancel, F&& fn) {
        auto& locals = detail::currentLocals();
        auto saved = locals.cancel;
        locals.cancel = std::move(cancel);
        struct Restore {
            detail::TaskLocals& l;
            std::shared_ptr<CancelState> s;
            ~Restore() { l.cancel = std::move(s); }
        } restore{locals, std::move(saved)};
        return std::forward<F>(fn)();
    }

private:
    template <class F>
    static auto start(std::shared_ptr<CancelState> cancel, F&& fn) {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto result = std::make_shared<detail::TaskResult<R>>();
        detail::TaskLocals locals = detail::currentLocals();
        locals.cancel = cancel;
        detail::startThread(std::move(locals), [result, f = std::forward<F>(fn)]() mutable {
            std::exception_ptr error;
            if constexpr (std::is_void_v<R>) {
                try {
                    f();
                } catch (...) {
                    error = std::current_exception();
                }
                std::lock_guard lock(result->mutex);
                result->error = error;
                result->done = true;
                result->waiters.wakeAll();
            } else {
                std::optional<R> v;
                try {
                    v.emplace(f());
                } catch (...) {
                    error = std::current_exception();
                }
                std::lock_guard lock(result->mutex);
                result->value = std::move(v);
                result->error = error;
                result->done = true;
                result->waiters.wakeAll();
            }
        });
        return TaskHandle<R>(std::move(cancel), std::move(result));
    }
};

}  // namespace velto::rt
