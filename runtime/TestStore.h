#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <source_location>
#include <string>

#include "runtime/Describe.h"
#include "runtime/Issue.h"
#include "runtime/MainExecutor.h"
#include "runtime/Store.h"

namespace velto::rt {

enum class Exhaustivity { on, off };

// Drives a feature in a test: every action sent or received is checked against the expected
// change of state, on a test clock and a manual main executor owned by the test thread.
// Exhaustive by default: every action that effects send must be received, and every effect
// must have finished when the test store finishes.
template <class Feature>
class TestStore {
public:
    using State = typename Feature::State;
    using Action = typename Feature::Action;
    using Mutation = std::function<void(State&)>;

    explicit TestStore(State initial, std::function<void(DependencyValues&)> prepare = {})
        : TestStore(std::move(initial), std::move(prepare), [] { return Feature(); }) {}

    TestStore(State initial, std::function<void(DependencyValues&)> prepare,
              std::function<Feature()> makeFeature)
        : clock_(std::make_shared<TestClock>()),
          executor_(std::make_unique<ManualMainExecutor>(clock_)),
          scopedExecutor_(std::make_unique<ScopedMainExecutor>(*executor_)),
          expected_(initial) {
        DependencyValues deps(DependencyContext::test);
        deps.set<ContinuousClockKey>(clock_);
        auto clock = clock_;
        deps.set<DateKey>([clock] { return clock->wallNow(); });
        if (prepare) prepare(deps);
        core_ = std::make_shared<Core>(std::move(initial), deps, *executor_);
        auto feature = std::make_shared<Feature>(
            DependencyValues::withValues(deps, [&] { return makeFeature(); }));
        core_->reducer = [feature](State& s, Action&& a) {
            return feature->reduce(s, std::move(a));
        };
        core_->hook = [this](const Action& a, bool fromEffect, const State& before,
                             const State& after) {
            if (fromEffect) received_.push_back(Received{a, before, after});
            else lastSent_ = Received{a, before, after};
        };
    }

    ~TestStore() {
        if (!finished_) finish();
        core_->root->cancel();
        executor_->settle(std::chrono::milliseconds(500));
        core_->hook = nullptr;
    }
    TestStore(const TestStore&) = delete;
    TestStore& operator=(const TestStore&) = delete;

    Exhaustivity exhaustivity = Exhaustivity::on;
    std::chrono::milliseconds timeout{2000};

    // Sends an action and checks the state it leaves against `expected` applied to the state
    // before it.
    void send(const Action& action, Mutation expected = {},
              std::source_location where = std::source_location::current()) {
        if (exhaustivity == Exhaustivity::on && !received_.empty()) {
            reportIssue("Must handle " + std::to_string(received_.size()) +
                            " received action(s) before sending an action: " +
                            debugDescription(received_.front().action),
                        where);
        }
        received_.clear();
        lastSent_.reset();
        core_->send(action, false);
        if (!lastSent_) return;
        check(*lastSent_, expected, "sending " + debugDescription(action), where);
    }

    // Waits for the next action an effect sent, checks that it equals `action` and the state
    // change. In non-exhaustive mode, earlier actions that do not match are skipped.
    void receive(const Action& action, Mutation expected = {},
                 std::source_location where = std::source_location::current()) {
        receiveMatching([&](const Action& a) { return a == action; },
                        debugDescription(action), expected, where);
    }
    void receive(const std::function<bool(const Action&)>& matches, Mutation expected = {},
                 std::source_location where = std::source_location::current()) {
        receiveMatching(matches, "an action matching the predicate", expected, where);
    }
    // Receives the next action of the case `Case`, whatever its payload.
    template <class Case>
    void receive(Mutation expected = {}, std::source_location where = std::source_location::current()) {
        receiveMatching([](const Action& a) { return std::holds_alternative<Case>(a); },
                        demangle(typeid(Case).name()), expected, where);
    }

    // Forgets the actions received so far without checking them.
    void skipReceivedActions() {
        executor_->settle(timeout);
        if (!received_.empty()) expected_ = received_.back().after;
        received_.clear();
    }

    // Waits for every effect to finish; reports those still running and unchecked actions.
    void finish(std::source_location where = std::source_location::current()) {
        finished_ = true;
        executor_->runUntil([&] { return !core_->hasEffectsInFlight(); }, timeout);
        executor_->settle(std::chrono::milliseconds(200));
        if (exhaustivity == Exhaustivity::off) return;
        if (!received_.empty())
            reportIssue("The store received " + std::to_string(received_.size()) +
                            " unexpected action(s), first: " +
                            debugDescription(received_.front().action),
                        where);
        if (core_->hasEffectsInFlight())
            reportIssue("An effect returned for an action is still running. It must complete or "
                        "be cancelled before the end of the test.",
                        where);
    }

    // Moves the test clock, firing due sleeps and timers and reducing what they send.
    void advance(Duration by) { clock_->advance(by); }
    // Reduces what effects have sent so far and waits for running tasks to rest.
    void settle() { executor_->settle(timeout); }

    const State& state() const { return core_->state; }
    TestClock& clock() { return *clock_; }
    const std::shared_ptr<TestClock>& clockPtr() const { return clock_; }
    ManualMainExecutor& executor() { return *executor_; }
    // Changes dependencies for effects started from now on.
    DependencyValues& dependencies() { return core_->dependencies; }
    bool hasEffectsInFlight() const { return core_->hasEffectsInFlight(); }
    // Cancels every running effect, as the application's store is at quit.
    void cancelEffects() { core_->root->cancel(); }

private:
    using Core = detail::StoreCore<State, Action>;
    struct Received {
        Action action;
        State before;
        State after;
    };

    void receiveMatching(const std::function<bool(const Action&)>& matches,
                         const std::string& what, const Mutation& expected,
                         const std::source_location& where) {
        for (;;) {
            if (received_.empty())
                executor_->runUntil([&] { return !received_.empty(); }, timeout);
            if (received_.empty()) {
                reportIssue("Expected to receive " + what + ", but received none.", where);
                return;
            }
            Received r = received_.front();
            received_.pop_front();
            if (matches(r.action)) {
                check(r, expected, "receiving " + debugDescription(r.action), where);
                return;
            }
            if (exhaustivity == Exhaustivity::on) {
                reportIssue("Received unexpected action " + debugDescription(r.action) +
                                ", expected " + what + ".",
                            where);
                expected_ = r.after;
                return;
            }
            expected_ = r.after;
        }
    }

    void check(const Received& r, const Mutation& expected, const std::string& what,
               const std::source_location& where) {
        State want = exhaustivity == Exhaustivity::on ? expected_ : r.before;
        if (expected) expected(want);
        if (!(want == r.after)) {
            std::string detail;
            if constexpr (Streamable<State>)
                detail = "\n  expected: " + debugDescription(want) +
                         "\n    actual: " + debugDescription(r.after);
            reportIssue("State change does not match expectation when " + what + "." + detail,
                        where);
        }
        expected_ = r.after;
    }

    std::shared_ptr<TestClock> clock_;
    std::unique_ptr<ManualMainExecutor> executor_;
    std::unique_ptr<ScopedMainExecutor> scopedExecutor_;
    std::shared_ptr<Core> core_;
    State expected_;
    std::deque<Received> received_;
    std::optional<Received> lastSent_;
    bool finished_ = false;
};

}  // namespace velto::rt
