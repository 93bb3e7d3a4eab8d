#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/Activity.h"
#include "runtime/Cancellation.h"
#include "runtime/Dependencies.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"
#include "runtime/Task.h"

namespace velto::rt {

namespace detail {

// Signals that a started effect has finished; continuations run on the finishing thread.
class Completion {
public:
    static std::shared_ptr<Completion> make() { return std::make_shared<Completion>(); }
    static std::shared_ptr<Completion> completed() {
        auto c = make();
        c->complete();
        return c;
    }

    void complete() {
        std::vector<std::function<void()>> callbacks;
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
            callbacks.swap(callbacks_);
            waiters_.wakeAll();
        }
        for (auto& cb : callbacks) cb();
    }
    void then(std::function<void()> cb) {
        {
            std::lock_guard lock(mutex_);
            if (!done_) {
                callbacks_.push_back(std::move(cb));
                return;
            }
        }
        cb();
    }
    bool isDone() const {
        std::lock_guard lock(mutex_);
        return done_;
    }
    void wait() {
        std::unique_lock lock(mutex_);
        waiters_.wait(lock, [&] { return done_; });
    }

private:
    mutable std::mutex mutex_;
    WaitQueue waiters_;
    bool done_ = false;
    std::vector<std::function<void()>> callbacks_;
};

// What a store offers the effects it runs: the registry of cancellation ids.
class EffectRuntime {
public:
    virtual ~EffectRuntime() = default;

    void registerCancellable(const std::string& id, const std::shared_ptr<CancelState>& token) {
        std::lock_guard lock(mutex_);
        cancellables_[id].insert(token);
    }
    void unregisterCancellable(const std::string& id, const std::shared_ptr<CancelState>& token) {
        std::lock_guard lock(mutex_);
        auto it = cancellables_.find(id);
        if (it == cancellables_.end()) return;
        it->second.erase(token);
        if (it->second.empty()) cancellables_.erase(it);
    }
    void cancel(const std::string& id) {
        std::set<std::shared_ptr<CancelState>> tokens;
        {
            std::lock_guard lock(mutex_);
            auto it = cancellables_.find(id);
            if (it == cancellables_.end()) return;
            tokens.swap(it->second);
            cancellables_.erase(it);
        }
        for (auto& t : tokens) t->cancel();
    }
    bool hasCancellable(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return cancellables_.count(id) > 0;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::shared_ptr<CancelState>>> cancellables_;
};

template <class Action>
struct EffectContext {
    std::weak_ptr<EffectRuntime> runtime;
    std::shared_ptr<CancelState> cancel;
    // Delivers an action to the store unless `token` has been cancelled by then.
    std::function<void(Action, std::shared_ptr<CancelState> token)> deliver;
    DependencyValues dependencies;
    // Posts a closure to the store's main executor; false once the executor is gone.
    std::function<bool(std::function<void()>)> post;
};

template <class Action>
struct EffectNode {
    virtual ~EffectNode() = default;
    virtual std::shared_ptr<Completion> start(const EffectContext<Action>& ctx) const = 0;
};

}  // namespace detail

// The send function handed to a run effect. Sending returns after the store has reduced the
// action; once the effect is cancelled, sends are dropped.
template <class Action>
class Send {
public:
    Send(std::function<void(Action, std::shared_ptr<CancelState>)> deliver,
         std::shared_ptr<CancelState> token)
        : deliver_(std::move(deliver)), token_(std::move(token)) {}

    void operator()(Action action) const {
        if (token_ && token_->isCancelled()) return;
        deliver_(std::move(action), token_);
    }
    bool isCancelled() const { return token_ && token_->isCancelled(); }

private:
    std::function<void(Action, std::shared_ptr<CancelState>)> deliver_;
    std::shared_ptr<CancelState> token_;
};

// A description of side effects returned by a reducer. Nothing happens until a store runs it.
template <class Action>
class Effect {
public:
    using Body = std::function<void(Send<Action>)>;
    using ErrorHandler = std::function<void(std::exception_ptr, Send<Action>)>;

    Effect() = default;  // none

    static Effect none() { return Effect(); }
    // Delivers one action to the store right away.
    static Effect send(Action action);
    // Runs `body` as an asynchronous task that reports back only by sending actions. Errors
    // other than cancellation go to `onError` when given, else they are logged.
    static Effect run(Body body, ErrorHandler onError = nullptr);
    // Runs `body` in a later turn of the store's main executor, as `run` would on a task. For
    // work that has to run there anyway: a task would only wake to hand it back. The body must
    // not wait for anything the main thread has yet to do.
    static Effect runOnMain(Body body, ErrorHandler onError = nullptr);
    static Effect merge(std::vector<Effect> effects);
    template <class... E>
    static Effect merge(E&&... effects) {
        return merge(std::vector<Effect>{std::forward<E>(effects)...});
    }
    // Runs the effects one after another, each once the previous one has finished.
    static Effect concatenate(std::vector<Effect> effects);
    template <class... E>
    static Effect concatenate(E&&... effects) {
        return concatenate(std::vector<Effect>{std::forward<E>(effects)...});
    }
    // Cancels every running effect registered under `id`.
    static Effect cancel(std::string id);

    // Registers this effect under `id`; with cancelInFlight the effect still running under the
    // same id is cancelled first.
    Effect cancellable(std::string id, bool cancelInFlight = false) const;
    // Turns the actions this effect sends into another action type (a parent's case).
    template <class F>
    auto map(F&& transform) const -> Effect<std::invoke_result_t<F, Action>>;

    bool isNone() const { return !node_; }

    std::shared_ptr<detail::Completion> start(const detail::EffectContext<Action>& ctx) const {
        if (!node_) return detail::Completion::completed();
        return node_->start(ctx);
    }

    explicit Effect(std::shared_ptr<const detail::EffectNode<Action>> node) : node_(std::move(node)) {}

private:
    std::shared_ptr<const detail::EffectNode<Action>> node_;
};

namespace detail {

template <class A>
struct SendNode final : EffectNode<A> {
    A action;
    explicit SendNode(A a) : action(std::move(a)) {}
    std::shared_ptr<Completion> start(const EffectContext<A>& ctx) const override {
        if (!ctx.cancel->isCancelled()) ctx.deliver(action, ctx.cancel);
        return Completion::completed();
    }
};

inline Logger& effectLogger() {
    static Logger logger("velto.runtime", "Effect");
    return logger;
}

// Runs an effect's body in the store's dependency context; its errors go to the handler.
template <class A>
void runBody(const typename Effect<A>::Body& body, const typename Effect<A>::ErrorHandler& onError,
             const EffectContext<A>& ctx, const std::shared_ptr<CancelState>& token) {
    DependencyValues::withValues(ctx.dependencies, [&] {
        Send<A> send(ctx.deliver, token);
        try {
            body(send);
        } catch (const CancellationError&) {
        } catch (...) {
            if (onError && !token->isCancelled())
                onError(std::current_exception(), send);
            else if (!token->isCancelled())
                effectLogger().error("An effect ended with an error it did not handle: " +
                                     describe(std::current_exception()));
        }
    });
}

template <class A>
struct RunNode final : EffectNode<A> {
    typename Effect<A>::Body body;
    typename Effect<A>::ErrorHandler onError;
    bool onMain = false;
    std::shared_ptr<Completion> start(const EffectContext<A>& ctx) const override {
        auto done = Completion::make();
        if (ctx.cancel->isCancelled()) {
            done->complete();
            return done;
        }
        auto token = CancelState::make(ctx.cancel);
        if (!onMain) {
            Task::spawnWith(token, [body = body, onError = onError, ctx, token, done] {
                runBody<A>(body, onError, ctx, token);
                done->complete();
            });
            return done;
        }
        auto turn = [body = body, onError = onError, ctx, token, done] {
            if (!token->isCancelled())
                Task::withCancelState(token, [&] { runBody<A>(body, onError, ctx, token); });
            done->complete();
        };
        if (!ctx.post || !ctx.post(std::move(turn)))
            done->complete();  // no main executor any more: nothing could receive its sends
        return done;
    }
};

template <class A>
struct MergeNode final : EffectNode<A> {
    std::vector<Effect<A>> effects;
    std::shared_ptr<Completion> start(const EffectContext<A>& ctx) const override {
        auto done = Completion::make();
        auto remaining = std::make_shared<std::atomic<std::size_t>>(effects.size() + 1);
        auto finishOne = [remaining, done] {
            if (remaining->fetch_sub(1) == 1) done->complete();
        };
        for (auto& e : effects) e.start(ctx)->then(finishOne);
        finishOne();
        return done;
    }
};

template <class A>
struct ConcatNode final : EffectNode<A> {
    std::vector<Effect<A>> effects;
    std::shared_ptr<Completion> start(const EffectContext<A>& ctx) const override {
        auto done = Completion::make();
        auto list = std::make_shared<const std::vector<Effect<A>>>(effects);
        step(list, 0, ctx, done);
        return done;
    }
    static void step(std::shared_ptr<const std::vector<Effect<A>>> list, std::size_t i,
                     EffectContext<A> ctx, std::shared_ptr<Completion> done) {
        // Runs the synchronous steps inline; an asynchronous one resumes the chain when it ends.
        while (i < list->size()) {
            if (ctx.cancel->isCancelled()) break;
            auto c = (*list)[i].start(ctx);
            ++i;
            if (!c->isDone()) {
                c->then([list, i, ctx, done] { step(list, i, ctx, done); });
                return;
            }
        }
        done->complete();
    }
};

template <class A>
struct CancelNode final : EffectNode<A> {
    std::string id;
    std::shared_ptr<Completion> start(const EffectContext<A>& ctx) const override {
        if (auto r = ctx.runtime.lock()) r->cancel(id);
        return Completion::completed();
    }
};

template <class A>
struct CancellableNode final : EffectNode<A> {
    Effect<A> child;
    std::string id;
    bool cancelInFlight = false;
    std::shared_ptr<Completion> start(const EffectContext<A>& ctx) const override {
        auto runtime = ctx.runtime.lock();
        if (!runtime) return Completion::completed();
        if (cancelInFlight) runtime->cancel(id);
        auto token = CancelState::make(ctx.cancel);
        runtime->registerCancellable(id, token);
        EffectContext<A> inner = ctx;
        inner.cancel = token;
        auto c = child.start(inner);
        std::weak_ptr<EffectRuntime> rt = runtime;
        runtime.reset();
        c->then([rt, id = id, token] {
            if (auto r = rt.lock()) r->unregisterCancellable(id, token);
        });
        return c;
    }
};

template <class B, class A>
struct MapNode final : EffectNode<B> {
    Effect<A> child;
    std::function<B(A)> transform;
    std::shared_ptr<Completion> start(const EffectContext<B>& ctx) const override {
        EffectContext<A> inner{ctx.runtime, ctx.cancel,
                               [deliver = ctx.deliver, f = transform](
                                   A a, std::shared_ptr<CancelState> token) {
                                   deliver(f(std::move(a)), std::move(token));
                               },
                               ctx.dependencies, ctx.post};
        return child.start(inner);
    }
};

}  // namespace detail

template <class A>
Effect<A> Effect<A>::send(A action) {
    return Effect(std::make_shared<detail::SendNode<A>>(std::move(action)));
}

template <class A>
Effect<A> Effect<A>::run(Body body, ErrorHandler onError) {
    auto n = std::make_shared<detail::RunNode<A>>();
    n->body = std::move(body);
    n->onError = std::move(onError);
    return Effect(std::move(n));
}

template <class A>
Effect<A> Effect<A>::runOnMain(Body body, ErrorHandler onError) {
    auto n = std::make_shared<detail::RunNode<A>>();
    n->body = std::move(body);
    n->onError = std::move(onError);
    n->onMain = true;
    return Effect(std::move(n));
}

template <class A>
Effect<A> Effect<A>::merge(std::vector<Effect> effects) {
    std::erase_if(effects, [](const Effect& e) { return e.isNone(); });
    if (effects.empty()) return none();
    if (effects.size() == 1) return effects.front();
    auto n = std::make_shared<detail::MergeNode<A>>();
    n->effects = std::move(effects);
    return Effect(std::move(n));
}

template <class A>
Effect<A> Effect<A>::concatenate(std::vector<Effect> effects) {
    std::erase_if(effects, [](const Effect& e) { return e.isNone(); });
    if (effects.empty()) return none();
    if (effects.size() == 1) return effects.front();
    auto n = std::make_shared<detail::ConcatNode<A>>();
    n->effects = std::move(effects);
    return Effect(std::move(n));
}

template <class A>
Effect<A> Effect<A>::cancel(std::string id) {
    auto n = std::make_shared<detail::CancelNode<A>>();
    n->id = std::move(id);
    return Effect(std::move(n));
}

template <class A>
Effect<A> Effect<A>::cancellable(std::string id, bool cancelInFlight) const {
    if (!node_) return none();
    auto n = std::make_shared<detail::CancellableNode<A>>();
    n->child = *this;
    n->id = std::move(id);
    n->cancelInFlight = cancelInFlight;
    return Effect(std::move(n));
}

template <class A>
template <class F>
auto Effect<A>::map(F&& transform) const -> Effect<std::invoke_result_t<F, A>> {
    using B = std::invoke_result_t<F, A>;
    if (!node_) return Effect<B>::none();
    auto n = std::make_shared<detail::MapNode<B, A>>();
    n->child = *this;
    n->transform = std::forward<F>(transform);
    return Effect<B>(std::move(n));
}

}  // namespace velto::rt
