#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/Activity.h"
#include "runtime/Cancellation.h"
#include "runtime/Task.h"

namespace velto::rt {

// How a stream keeps elements that the consumer has not taken yet.
struct BufferingPolicy {
    enum class Kind { unbounded, bufferingNewest, bufferingOldest } kind = Kind::unbounded;
    std::size_t limit = 0;
    static BufferingPolicy unbounded() { return {}; }
    static BufferingPolicy newest(std::size_t n) { return {Kind::bufferingNewest, n}; }
    static BufferingPolicy oldest(std::size_t n) { return {Kind::bufferingOldest, n}; }
};

enum class StreamTermination { finished, cancelled };

namespace detail {
template <class T>
struct StreamState {
    std::mutex mutex;
    WaitQueue waiters;
    std::deque<T> buffer;
    BufferingPolicy policy;
    bool finished = false;
    bool terminated = false;
    std::exception_ptr error;
    std::function<void(StreamTermination)> onTermination;
    std::size_t dropped = 0;
    // What the buffered elements weigh, when the stream weighs them.
    std::function<std::size_t(const T&)> weigh;
    std::size_t weight = 0;

    void push(T value) {
        if (weigh) weight += weigh(value);
        buffer.push_back(std::move(value));
    }
    T pop() {
        T front = std::move(buffer.front());
        buffer.pop_front();
        if (weigh) weight -= weigh(front);
        return front;
    }

    // Runs the termination handler once; call without the mutex.
    void terminate(StreamTermination how) {
        std::function<void(StreamTermination)> handler;
        {
            std::lock_guard lock(mutex);
            if (terminated) return;
            terminated = true;
            if (how == StreamTermination::cancelled) {
                finished = true;
                buffer.clear();
                weight = 0;
            }
            handler = std::move(onTermination);
            onTermination = nullptr;
            waiters.wakeAll();
        }
        if (handler) handler(how);
    }
};

// Ends the stream for the producer when the last consumer handle goes away.
template <class T>
struct ConsumerToken {
    std::shared_ptr<StreamState<T>> state;
    ~ConsumerToken() {
        if (state) state->terminate(StreamTermination::cancelled);
    }
};
}  // namespace detail

// A buffered single-consumer channel. The producer yields, finishes or finishes with an error;
// the consumer calls next(), which blocks, returns nullopt at the end or when the consuming
// task is cancelled, and rethrows a finishing error after the buffered elements. When the
// consumer cancels (or drops every handle) the termination handler runs, which is where a
// producer stops its work.
template <class T>
class AsyncStream {
public:
    class Continuation {
    public:
        Continuation() = default;
        explicit Continuation(std::shared_ptr<detail::StreamState<T>> s) : state_(std::move(s)) {}

        enum class YieldResult { enqueued, dropped, terminated };

        YieldResult yield(T value) const {
            auto& s = *state_;
            std::lock_guard lock(s.mutex);
            return yieldLocked(s, std::move(value));
        }

        // Yields `value` after removing the unread elements that it makes redundant (those
        // `superseded` picks out), for a producer whose consumer only needs the latest of them.
        YieldResult yieldSuperseding(T value,
                                     const std::function<bool(const T&)>& superseded) const {
            auto& s = *state_;
            std::lock_guard lock(s.mutex);
            if (!s.finished) {
                std::erase_if(s.buffer, [&](const T& buffered) {
                    if (!superseded(buffered)) return false;
                    if (s.weigh) s.weight -= s.weigh(buffered);
                    return true;
                });
            }
            return yieldLocked(s, std::move(value));
        }

    private:
        static YieldResult yieldLocked(detail::StreamState<T>& s, T value) {
            if (s.finished) return YieldResult::terminated;
            YieldResult r = YieldResult::enqueued;
            switch (s.policy.kind) {
                case BufferingPolicy::Kind::unbounded: s.push(std::move(value)); break;
                case BufferingPolicy::Kind::bufferingNewest:
                    if (s.policy.limit == 0) {
                        r = YieldResult::dropped;
                        break;
                    }
                    if (s.buffer.size() >= s.policy.limit) {
                        s.pop();
                        ++s.dropped;
                        r = YieldResult::dropped;
                    }
                    s.push(std::move(value));
                    break;
                case BufferingPolicy::Kind::bufferingOldest:
                    if (s.buffer.size() >= s.policy.limit) {
                        ++s.dropped;
                        r = YieldResult::dropped;
                    } else {
                        s.push(std::move(value));
                    }
                    break;
            }
            s.waiters.wakeAll();
            return r;
        }

    public:
        void finish(std::exception_ptr error = nullptr) const {
            auto& s = *state_;
            {
                std::lock_guard lock(s.mutex);
                if (s.finished) return;
                s.finished = true;
                s.error = error;
                s.waiters.wakeAll();
            }
            s.terminate(StreamTermination::finished);
        }
        template <class E>
        void finish(const E& error) const
            requires std::is_base_of_v<std::exception, E>
        {
            finish(std::make_exception_ptr(error));
        }

        // Runs once when the stream ends: finished by the producer, or cancelled by the consumer.
        void onTermination(std::function<void(StreamTermination)> handler) const {
            auto& s = *state_;
            bool runNow = false;
            {
                std::lock_guard lock(s.mutex);
                if (s.terminated)
                    runNow = true;
                else
                    s.onTermination = std::move(handler);
            }
            if (runNow && handler) handler(StreamTermination::cancelled);
        }

        bool isTerminated() const {
            std::lock_guard lock(state_->mutex);
            return state_->finished;
        }

        // What the elements the consumer has not taken yet weigh (0 for a stream made without
        // a weight). Only the consumer makes it smaller.
        std::size_t bufferedWeight() const {
            std::lock_guard lock(state_->mutex);
            return state_->weight;
        }

    private:
        std::shared_ptr<detail::StreamState<T>> state_;
    };

    AsyncStream() : AsyncStream(BufferingPolicy::unbounded()) {}
    explicit AsyncStream(BufferingPolicy policy) {
        state_ = std::make_shared<detail::StreamState<T>>();
        state_->policy = policy;
        token_ = std::make_shared<detail::ConsumerToken<T>>();
        token_->state = state_;
    }
    // Builds a stream and hands its continuation to `build` right away.
    template <class Build>
        requires std::is_invocable_v<Build, Continuation>
    explicit AsyncStream(Build&& build, BufferingPolicy policy = BufferingPolicy::unbounded())
        : AsyncStream(policy) {
        std::forward<Build>(build)(Continuation(state_));
    }

    static std::pair<AsyncStream, Continuation> makeStream(
        BufferingPolicy policy = BufferingPolicy::unbounded()) {
        AsyncStream s(policy);
        Continuation c(s.state_);
        return {std::move(s), std::move(c)};
    }

    // A stream whose buffered elements are weighed by `weigh` (the same for an element each
    // time), so that its producer can see how much the consumer has left unread.
    static std::pair<AsyncStream, Continuation> makeStream(
        BufferingPolicy policy, std::function<std::size_t(const T&)> weigh) {
        AsyncStream s(policy);
        s.state_->weigh = std::move(weigh);
        Continuation c(s.state_);
        return {std::move(s), std::move(c)};
    }

    // A stream that has already finished.
    static AsyncStream finished() {
        auto [s, c] = makeStream();
        c.finish();
        return s;
    }

    std::optional<T> next() const {
        auto s = state_;
        if (!s) return std::nullopt;
        auto cancel = Task::currentCancelState();
        if (cancel && cancel->isCancelled()) {
            s->terminate(StreamTermination::cancelled);
            return std::nullopt;
        }
        std::optional<T> out;
        {
            CancellationHandler onCancel(cancel, [s] { s->terminate(StreamTermination::cancelled); });
            std::unique_lock lock(s->mutex);
            s->waiters.wait(lock, [&] { return !s->buffer.empty() || s->finished; });
            if (!s->buffer.empty()) {
                out.emplace(s->pop());
                return out;
            }
            if (s->error) {
                auto e = s->error;
                s->error = nullptr;
                lock.unlock();
                std::rethrow_exception(e);
            }
        }
        return out;
    }

    // Elements dropped by a bounded buffer so far.
    std::size_t droppedCount() const {
        std::lock_guard lock(state_->mutex);
        return state_->dropped;
    }

    // Range-for over the remaining elements.
    struct Sentinel {};
    class Iterator {
    public:
        explicit Iterator(const AsyncStream* s) : s_(s) { current_ = s_->next(); }
        T& operator*() { return *current_; }
        Iterator& operator++() {
            current_ = s_->next();
            return *this;
        }
        bool operator==(Sentinel) const { return !current_.has_value(); }

    private:
        const AsyncStream* s_;
        std::optional<T> current_;
    };
    Iterator begin() const { return Iterator(this); }
    Sentinel end() const { return {}; }

private:
    std::shared_ptr<detail::StreamState<T>> state_;
    std::shared_ptr<detail::ConsumerToken<T>> token_;
};

}  // namespace velto::rt
