#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/Dependencies.h"
#include "runtime/Effect.h"
#include "runtime/Issue.h"
#include "runtime/MainExecutor.h"
#include "runtime/Subscription.h"

namespace velto::rt {

namespace detail {

// The state, reducer and running effects of one store. Lives on the main executor; effects
// reach it through weak references, so late sends after the store is gone are dropped.
template <class State, class Action>
class StoreCore final : public EffectRuntime,
                        public std::enable_shared_from_this<StoreCore<State, Action>> {
public:
    // Takes the action as an rvalue: a reducer may move what it carries into the state.
    using Reducer = std::function<Effect<Action>(State&, Action&&)>;
    // Called after each reduction (test stores record them).
    using ReduceHook =
        std::function<void(const Action&, bool fromEffect, const State& before, const State& after)>;

    StoreCore(State initial, DependencyValues deps, MainExecutor& executor)
        : state(std::move(initial)), dependencies(std::move(deps)), executor(&executor),
          mainThread(std::this_thread::get_id()), root(CancelState::make()),
          executorLink(executor.weakPoster()) {}

    ~StoreCore() override { root->cancel(); }

    // Reduces `action` now when called on the main thread outside a reduction, else queues it
    // behind the action being reduced.
    void send(Action action, bool fromEffect) {
        buffer.emplace_back(std::move(action), fromEffect);
        if (sending) return;
        sending = true;
        struct Reset {
            bool& b;
            ~Reset() { b = false; }
        } reset{sending};
        while (!buffer.empty()) {
            auto [a, effectOrigin] = std::move(buffer.front());
            buffer.pop_front();
            reduceOne(std::move(a), effectOrigin);
        }
    }

    void reduceOne(Action action, bool fromEffect) {
        // Only a test store's hook sees the state before and the action after the reduction.
        std::optional<State> before;
        std::optional<Action> reduced;
        if (hook) {
            before.emplace(state);
            reduced.emplace(action);
        }
        Effect<Action> effect = DependencyValues::withValues(
            dependencies, [&] { return reducer(state, std::move(action)); });
        if (hook) hook(*reduced, fromEffect, *before, state);
        notifyIfChanged();
        if (!effect.isNone()) startEffect(effect);
    }

    std::uint64_t addObserver(std::function<void(const State&)> fn) {
        if (observers.empty()) observed.emplace(state);
        auto id = nextObserver++;
        observers.emplace(id, std::move(fn));
        return id;
    }
    void removeObserver(std::uint64_t id) {
        observers.erase(id);
        if (observers.empty()) observed.reset();
    }

    // Tells the observers of a state unequal to the one they were last told of, or found when
    // the first subscribed. Compared with that copy, an action that changed nothing costs one
    // comparison, and a change one copy made into the previous copy's buffers, where a copy
    // of the state before each action would allocate it afresh.
    void notifyIfChanged() {
        if (observers.empty() || *observed == state) return;
        *observed = state;
        auto copy = observers;
        for (auto& [id, fn] : copy) fn(state);
    }

    void startEffect(const Effect<Action>& effect) {
        EffectContext<Action> ctx;
        ctx.runtime = this->shared_from_this();
        ctx.cancel = CancelState::make(root);
        ctx.dependencies = dependencies;
        ctx.post = executorLink;
        std::weak_ptr<StoreCore> weak = this->shared_from_this();
        auto link = executorLink;
        ctx.deliver = [weak, link](Action a, std::shared_ptr<CancelState> token) {
            deliverFromEffect(weak, link, std::move(a), std::move(token));
        };
        auto c = effect.start(ctx);
        if (!c->isDone()) {
            std::erase_if(inFlight, [](auto& x) { return x->isDone(); });
            inFlight.push_back(c);
        }
    }

    static void deliverFromEffect(const std::weak_ptr<StoreCore>& weak,
                                  const std::function<bool(std::function<void()>)>& post,
                                  Action a, std::shared_ptr<CancelState> token) {
        if (token->isCancelled()) return;
        {
            auto core = weak.lock();
            if (!core) return;
            if (std::this_thread::get_id() == core->mainThread) {
                core->send(std::move(a), true);
                return;
            }
        }  // a worker never keeps the store alive
        struct Shared {
            std::mutex m;
            WaitQueue q;
            bool done = false;
        };
        auto s = std::make_shared<Shared>();
        auto finish = [s] {
            std::lock_guard lock(s->m);
            s->done = true;
            s->q.wakeAll();
        };
        bool posted = post([weak, a = std::move(a), token, finish]() mutable {
            if (auto c = weak.lock(); c && !token->isCancelled()) c->send(std::move(a), true);
            finish();
        });
        if (!posted) return;
        // Stop waiting when the effect is cancelled: its store may be gone and never run the
        // posted closure.
        CancellationHandler onCancel(token, finish);
        std::unique_lock lock(s->m);
        s->q.wait(lock, [&] { return s->done; });
    }

    bool hasEffectsInFlight() {
        std::erase_if(inFlight, [](auto& x) { return x->isDone(); });
        return !inFlight.empty();
    }

    State state;
    Reducer reducer;
    DependencyValues dependencies;
    MainExecutor* executor;
    std::thread::id mainThread;  // stores are made and driven on the main thread
    std::shared_ptr<CancelState> root;
    std::function<bool(std::function<void()>)> executorLink;
    ReduceHook hook;
    std::map<std::uint64_t, std::function<void(const State&)>> observers;
    std::optional<State> observed;  // while there are observers: the state they last saw
    std::uint64_t nextObserver = 1;
    std::deque<std::pair<Action, bool>> buffer;
    bool sending = false;
    std::vector<std::shared_ptr<Completion>> inFlight;
};

}  // namespace detail

// A view of part of a store: reads a child state and sends child actions wrapped into the
// parent's case.
template <class State, class Action>
class ScopedStore {
public:
    ScopedStore(std::function<const State&()> get, std::function<void(Action)> send,
                std::function<Subscription(std::function<void()>)> observeParent)
        : get_(std::move(get)), send_(std::move(send)), observeParent_(std::move(observeParent)) {}

    const State& state() const { return get_(); }
    void send(Action a) const { send_(std::move(a)); }
    // Notifies when the child state changes.
    Subscription observe(std::function<void(const State&)> fn) const {
        auto last = std::make_shared<State>(get_());
        auto get = get_;
        return observeParent_([last, get, fn] {
            const State& now = get();
            if (!(now == *last)) {
                *last = now;
                fn(now);
            }
        });
    }
    template <class ChildState, class ChildAction, class Get, class Embed>
    ScopedStore<ChildState, ChildAction> scope(Get getChild, Embed embed) const {
        auto get = get_;
        auto send = send_;
        return ScopedStore<ChildState, ChildAction>(
            [get, getChild]() -> const ChildState& { return getChild(get()); },
            [send, embed](ChildAction a) { send(embed(std::move(a))); }, observeParent_);
    }

private:
    std::function<const State&()> get_;
    std::function<void(Action)> send_;
    std::function<Subscription(std::function<void()>)> observeParent_;
};

// The runtime of one feature: holds its state, runs its reducer on the main executor and its
// effects as tasks. The feature value is made inside the store's dependency context, so a
// feature reads its clients in its constructor.
template <class Feature>
class Store {
public:
    using State = typename Feature::State;
    using Action = typename Feature::Action;

    explicit Store(State initial, std::function<void(DependencyValues&)> prepare = {},
                   MainExecutor* executor = MainExecutor::shared())
        : Store(std::move(initial), std::move(prepare), executor, [] { return Feature(); }) {}

    Store(State initial, std::function<void(DependencyValues&)> prepare, MainExecutor* executor,
          std::function<Feature()> makeFeature) {
        if (!executor) throw GenericError("A store needs a main executor.");
        DependencyValues deps;
        if (prepare) prepare(deps);
        core_ = std::make_shared<Core>(std::move(initial), deps, *executor);
        auto feature = std::make_shared<Feature>(
            DependencyValues::withValues(deps, [&] { return makeFeature(); }));
        core_->reducer = [feature](State& s, Action&& a) {
            return feature->reduce(s, std::move(a));
        };
    }

    ~Store() {
        if (core_) core_->root->cancel();
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // On the main thread the reducer runs before send returns; from another thread the action
    // is posted to the main executor.
    void send(Action action) {
        if (core_->executor->isMainThread()) {
            core_->send(std::move(action), false);
            return;
        }
        std::weak_ptr<Core> weak = core_;
        core_->executor->post([weak, a = std::move(action)]() mutable {
            if (auto c = weak.lock()) c->send(std::move(a), false);
        });
    }

    const State& state() const { return core_->state; }

    // Called on the main thread after each action that changed the state.
    Subscription observe(std::function<void(const State&)> fn) {
        auto id = core_->addObserver(std::move(fn));
        std::weak_ptr<Core> weak = core_;
        return Subscription([weak, id] {
            if (auto c = weak.lock()) c->removeObserver(id);
        });
    }

    ScopedStore<State, Action> view() const {
        std::weak_ptr<Core> weak = core_;
        auto core = core_;
        return ScopedStore<State, Action>(
            [core]() -> const State& { return core->state; },
            [weak](Action a) {
                if (auto c = weak.lock()) c->send(std::move(a), false);
            },
            [weak](std::function<void()> fn) {
                auto c = weak.lock();
                if (!c) return Subscription();
                auto id = c->addObserver([fn](const State&) { fn(); });
                return Subscription([weak, id] {
                    if (auto cc = weak.lock()) cc->removeObserver(id);
                });
            });
    }

    // A view of one child: `getChild` reads it from the state, `embed` wraps its actions.
    template <class ChildState, class ChildAction, class Get, class Embed>
    ScopedStore<ChildState, ChildAction> scope(Get getChild, Embed embed) const {
        return view().template scope<ChildState, ChildAction>(std::move(getChild),
                                                              std::move(embed));
    }

    bool hasEffectsInFlight() const { return core_->hasEffectsInFlight(); }
    // Cancels every running effect and every one started later (at shutdown, so that an owner
    // can wait for them to end before the services they use go away).
    void cancelEffects() { core_->root->cancel(); }

private:
    using Core = detail::StoreCore<State, Action>;
    std::shared_ptr<Core> core_;
};

// ---- Composition helpers ----

// A child case of a parent action is a struct with one member holding the child's action:
//   struct settings { SettingsFeature::Action action; };
template <class Case, class ParentAction>
auto extractCase(const ParentAction& action) {
    auto* c = std::get_if<Case>(&action);
    using Inner = std::remove_cvref_t<decltype([](const Case& x) -> decltype(auto) {
        const auto& [inner] = x;
        return (inner);
    }(std::declval<const Case&>()))>;
    if (!c) return static_cast<const Inner*>(nullptr);
    const auto& [inner] = *c;
    return &inner;
}

template <class Case, class ParentAction, class ChildAction>
ParentAction embedCase(ChildAction a) {
    return ParentAction{Case{std::move(a)}};
}

// Runs `child` on the field of the parent state for actions of `Case`; its effects send their
// actions back wrapped into `Case`. Other actions pass untouched.
template <class Case, class ParentAction, class ParentState, class ChildState, class ChildFeature>
Effect<ParentAction> scope(ChildFeature& child, ParentState& state,
                           ChildState ParentState::*field, const ParentAction& action) {
    auto* inner = extractCase<Case>(action);
    if (!inner) return Effect<ParentAction>::none();
    using ChildAction = std::remove_cvref_t<decltype(*inner)>;
    return child.reduce(state.*field, *inner).map([](ChildAction a) {
        return embedCase<Case, ParentAction>(std::move(a));
    });
}

// An optional child state that is presented and dismissed. Every new value is a new
// presentation with its own identity; equality compares only the values.
template <class T>
class Presented {
public:
    Presented() = default;
    Presented(std::nullopt_t) {}
    Presented(T value) : value_(std::move(value)), id_(nextId()) {}
    Presented& operator=(T value) {
        value_ = std::move(value);
        id_ = nextId();
        return *this;
    }
    Presented& operator=(std::nullopt_t) {
        value_.reset();
        id_ = 0;
        return *this;
    }
    void reset() { *this = std::nullopt; }

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const std::optional<T>& optional() const { return value_; }

    std::uint64_t presentationId() const { return id_; }
    static std::string cancelId(std::uint64_t id) { return "rt.presentation." + std::to_string(id); }

    friend bool operator==(const Presented& a, const Presented& b) { return a.value_ == b.value_; }

private:
    static std::uint64_t nextId() {
        static std::atomic<std::uint64_t> n{1};
        return n.fetch_add(1);
    }
    std::optional<T> value_;
    std::uint64_t id_ = 0;
};

// Runs `child` on a presented child state for actions of `Case` (dropped while absent), then
// the parent's own reducer. When the parent dismisses the child or presents a new one, the
// effects of the presentation that ended are cancelled.
template <class Case, class ParentAction, class ParentState, class ChildState, class ChildFeature,
          class ParentReduce>
Effect<ParentAction> ifLet(ChildFeature& child, ParentState& state,
                           Presented<ChildState> ParentState::*field, const ParentAction& action,
                           ParentReduce&& parent) {
    auto& slot = state.*field;
    const bool wasPresent = slot.has_value();
    const auto oldId = slot.presentationId();
    Effect<ParentAction> childEffect;
    if (auto* inner = extractCase<Case>(action); inner && slot.has_value()) {
        using ChildAction = std::remove_cvref_t<decltype(*inner)>;
        childEffect = child.reduce(*slot, *inner)
                          .map([](ChildAction a) { return embedCase<Case, ParentAction>(std::move(a)); })
                          .cancellable(Presented<ChildState>::cancelId(oldId));
    }
    Effect<ParentAction> parentEffect = std::forward<ParentReduce>(parent)(state, action);
    Effect<ParentAction> dismissal;
    if (wasPresent && (!slot.has_value() || slot.presentationId() != oldId))
        dismissal = Effect<ParentAction>::cancel(Presented<ChildState>::cancelId(oldId));
    return Effect<ParentAction>::merge(std::move(childEffect), std::move(parentEffect),
                                       std::move(dismissal));
}

// Helper for std::visit over an action variant with one lambda per case.
template <class... Fs>
struct overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
overloaded(Fs...) -> overloaded<Fs...>;

}  // namespace velto::rt
