// A small feature that exercises every effect form through the test store.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "runtime/AsyncStream.h"
#include "runtime/Store.h"
#include "runtime/TestStore.h"

using namespace velto::rt;
using namespace std::chrono_literals;

namespace {

// Drives a counter reducer, a parent that embeds it twice and a reducer that consumes its action's
// payload through the two kinds of store. The counter's effects take outside values from a
// replaceable client and time from an injected clock, and report back by sending actions that pass
// through reduce again. With the test store, a test sends an action, describes the state change,
// moves virtual time and then receives what the effects sent. Tests on the plain store turn a
// manual main executor instead, so queued sends need a settle before the state is read.
struct NumberClient {
    std::function<std::string(int)> fact;
    std::function<AsyncStream<int>()> values;

    static NumberClient liveValue() {
        // fact(3) gives "3 is a number". The stream has already finished, so a loop over next()
        // ends without a value.
        return {[](int n) { return std::to_string(n) + " is a number"; },
                [] { return AsyncStream<int>::finished(); }};
    }
    // Calls on this client are reported as issues under the given name. Tests start from it and
    // replace just the member they expect to be used, so a call to the other one still shows up.
    static NumberClient testValue() {
        // The stream member also gets a finished stream, so that an effect that reads it anyway
        // has something that ends.
        return {unimplemented<std::string(int)>("NumberClient.fact"),
                unimplemented<AsyncStream<int>()>("NumberClient.values", AsyncStream<int>::finished())};
    }
};

struct CounterFeature {
    struct State {
        int count = 0;
        std::vector<std::string> log;
        std::optional<std::string> fact;
        // Compares count, log and fact together. The stores rely on it: the test store to check an
        // expected state, the plain store to skip observers when nothing changed.
        bool operator==(const State&) const = default;
    };
    struct increment {
        bool operator==(const increment&) const = default;
    };
    struct noop {
        bool operator==(const noop&) const = default;
    };
    struct startSequence {
        bool operator==(const startSequence&) const = default;
    };
    // Equality includes the name, so receiving step "b" where step "a" was sent is a mismatch; the
    // actions without fields match by type alone.
    struct step {
        std::string name;
        bool operator==(const step&) const = default;
    };
    struct startTimer {
        bool operator==(const startTimer&) const = default;
    };
    struct stopTimer {
        bool operator==(const stopTimer&) const = default;
    };
    struct tick {
        bool operator==(const tick&) const = default;
    };
    struct fetchFact {
        bool operator==(const fetchFact&) const = default;
    };
    struct fetchFactOnMain {
        bool operator==(const fetchFactOnMain&) const = default;
    };
    struct _factResponse {
        std::string fact;
        bool operator==(const _factResponse&) const = default;
    };
    struct observe {
        bool operator==(const observe&) const = default;
    };
    struct stopObserving {
        bool operator==(const stopObserving&) const = default;
    };
    struct _value {
        int value;
        bool operator==(const _value&) const = default;
    };
    using Action = std::variant<increment, noop, startSequence, step, startTimer, stopTimer, tick,
                                fetchFact, fetchFactOnMain, _factResponse, observe, stopObserving, _value>;

    // Both dependencies are looked up when the feature is constructed, so overrides must be in
    // place before that. Effects later use copies of these members.
    NumberClient numbers = dependency<NumberClient>();
    std::shared_ptr<Clock> clock = dependency<ContinuousClockKey>();

    // State changes happen here, during the call; whatever takes time is returned as an effect.
    // The effect bodies capture copies, never the state reference, because they run after this
    // call has returned.
    Effect<Action> reduce(State& state, const Action& action) {
        using E = Effect<Action>;
        return std::visit(
            overloaded{
                [&](const increment&) -> E {
                    ++state.count;
                    return E::none();
                },
                [&](const noop&) -> E { return E::none(); },
                [&](const startSequence&) -> E {
                    auto c = clock;
                    // Steps "a" and "c" are plain sends around a sleeping task. "c" has to wait
                    // for that task to end, so the log reads a, b, c although only "b" needs the
                    // clock.
                    return E::concatenate(E::send(step{"a"}), E::run([c](Send<Action> send) {
                                              c->sleep(1s);
                                              send(step{"b"});
                                          }),
                                          E::send(step{"c"}));
                },
                [&](const step& s) -> E {
                    state.log.push_back(s.name);
                    return E::none();
                },
                [&](const startTimer&) -> E {
                    auto c = clock;
                    // The id together with true cancels a timer already running under it, so a
                    // second start restarts the period instead of adding a second ticker.
                    return E::run([c](Send<Action> send) {
                               // The loop has no exit of its own: cancellation makes the sleep
                               // throw, and that ends the task.
                               for (;;) {
                                   c->sleep(1s);
                                   send(tick{});
                               }
                           })
                        .cancellable("CounterFeature.timer", true);
                },
                [&](const stopTimer&) -> E { return E::cancel("CounterFeature.timer"); },
                [&](const tick&) -> E {
                    ++state.count;
                    return E::none();
                },
                [&](const fetchFact&) -> E {
                    // The count is read now, not when the task runs, so the fact belongs to the
                    // number at the time of the request even if later actions change it.
                    auto n = state.count;
                    auto client = numbers;
                    return E::run([client, n](Send<Action> send) { send(_factResponse{client.fact(n)}); });
                },
                [&](const fetchFactOnMain&) -> E {
                    // Captured at reduce time as well: a request made at count 1 would ask about 1
                    // even if its turn came after the count reached 2. A newer request replaces a
                    // waiting one through the shared id.
                    auto n = state.count;
                    auto client = numbers;
                    return E::runOnMain([client, n](Send<Action> send) {
                               send(_factResponse{client.fact(n)});
                           })
                        .cancellable("CounterFeature.fact", true);
                },
                [&](const _factResponse& r) -> E {
                    state.fact = r.fact;
                    return E::none();
                },
                [&](const observe&) -> E {
                    auto client = numbers;
                    // next() gives nullopt both when the producer finishes and when this task is
                    // cancelled, so the one loop condition covers both endings.
                    return E::run([client](Send<Action> send) {
                               auto stream = client.values();
                               while (auto v = stream.next()) send(_value{*v});
                           })
                        .cancellable("CounterFeature.observe");
                },
                [&](const stopObserving&) -> E { return E::cancel("CounterFeature.observe"); },
                [&](const _value& v) -> E {
                    // Overwrites the count rather than adding to it: values 1 and 2 leave 2, not
                    // 3.
                    state.count = v.value;
                    return E::none();
                },
            },
            action);
    }
};

// Used for the text of failed expectations. AWrongExpectationIsReported searches for "{count: 5",
// so the start of this format is part of what the tests check. A missing fact prints as nil.
std::ostream& operator<<(std::ostream& os, const CounterFeature::State& s) {
    os << "{count: " << s.count << ", log: [";
    for (auto& l : s.log) os << l << " ";
    return os << "], fact: " << s.fact.value_or("nil") << "}";
}

using Counter = CounterFeature;

}  // namespace

TEST(EffectTests, SendReducesAtOnceAndChecksTheChange) {
    TestStore<Counter> store(Counter::State{});
    // The closure receives the state before the action and edits it into the one expected
    // afterwards; the store then compares the two.
    store.send(Counter::increment{}, [](auto& s) { s.count = 1; });
    store.send(Counter::increment{}, [](auto& s) { s.count = 2; });
}

TEST(EffectTests, AWrongExpectationIsReported) {
    std::vector<std::string> issues;
    {
        ScopedIssueReporter capture([&](const std::string& m, const auto&) { issues.push_back(m); });
        // Declared after the reporter, so it is destroyed first and issues raised while it goes
        // are still captured.
        TestStore<Counter> store(Counter::State{});
        store.send(Counter::increment{}, [](auto& s) { s.count = 5; });
    }
    // Must stop the test on a mismatch, since the next line indexes the first issue.
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_NE(issues[0].find("expected: {count: 5"), std::string::npos) << issues[0];
}

TEST(EffectTests, ConcatenateRunsEachStepAfterThePreviousFinished) {
    TestStore<Counter> store(Counter::State{});
    // No closure: the send itself must leave the state as it was, because the log changes when
    // step "a" is received.
    store.send(Counter::startSequence{});
    store.receive(Counter::step{"a"}, [](auto& s) { s.log = {"a"}; });
    // One second covers the rest of the sequence: "b" is sent when the sleep ends and "c" follows
    // without more time passing.
    store.advance(1s);
    store.receive(Counter::step{"b"}, [](auto& s) { s.log = {"a", "b"}; });
    store.receive(Counter::step{"c"}, [](auto& s) { s.log = {"a", "b", "c"}; });
}

TEST(EffectTests, CancelInFlightReplacesTheRunningTimer) {
    TestStore<Counter> store(Counter::State{});
    store.send(Counter::startTimer{});
    store.advance(1s);
    store.receive(Counter::tick{}, [](auto& s) { s.count = 1; });
    store.advance(500ms);
    store.send(Counter::startTimer{});  // restarts the period; the old timer must not tick
    // Virtual time is now 2.0 s, when the first timer would have ticked again. The restarted one,
    // begun at 1.5 s, is due at 2.5 s, which the next advance reaches.
    store.advance(500ms);
    store.advance(500ms);
    store.receive(Counter::tick{}, [](auto& s) { s.count = 2; });
    // The timer never ends by itself, so it is stopped before the long advance; a surviving one
    // would send ten unexpected ticks.
    store.send(Counter::stopTimer{});
    store.advance(10s);
}

TEST(EffectTests, CancellingASleepingEffectEndsItWithoutSends) {
    TestStore<Counter> store(Counter::State{});
    store.send(Counter::startTimer{});
    // One millisecond short of the first tick, so the effect is cancelled in the middle of its
    // sleep.
    store.advance(999ms);
    store.send(Counter::stopTimer{});
    store.advance(5s);
    store.finish();
    EXPECT_FALSE(store.hasEffectsInFlight());
}

// A main-thread effect runs in a later turn of the store's executor, on its thread, and a
// replacement cancels it before its turn comes.
TEST(EffectTests, RunOnMainRunsInALaterTurnOfTheMainThread) {
    // A plain vector without a lock, which holds up only while the fact is asked for on the test's
    // own thread, as the effect under test promises.
    std::vector<std::thread::id> calls;
    TestStore<Counter> store(Counter::State{}, [&](DependencyValues& d) {
        auto c = NumberClient::testValue();
        c.fact = [&](int n) {
            calls.push_back(std::this_thread::get_id());
            return std::to_string(n);
        };
        d.set<NumberClient>(c);
    });
    store.send(Counter::fetchFactOnMain{});
    // The effect has been started but its turn has not come: send must return before the client is
    // called.
    EXPECT_TRUE(calls.empty());
    store.receive(Counter::_factResponse{"0"}, [](auto& s) { s.fact = "0"; });
    EXPECT_EQ(calls, std::vector<std::thread::id>{std::this_thread::get_id()});

    store.send(Counter::increment{}, [](auto& s) { s.count = 1; });
    // Queues a request for the fact of 1. No turn of the main thread passes before the next
    // request, which cancels it while it still waits.
    store.send(Counter::fetchFactOnMain{});
    store.send(Counter::increment{}, [](auto& s) { s.count = 2; });
    store.send(Counter::fetchFactOnMain{});  // the fact of 1 is never asked for
    store.receive(Counter::_factResponse{"2"}, [](auto& s) { s.fact = "2"; });
    store.finish();
    // One call for 0 and one for 2; a third would mean that the replaced request had run.
    EXPECT_EQ(calls.size(), 2u);
}

TEST(EffectTests, DependencyOverridesReachEffects) {
    TestStore<Counter> store(Counter::State{}, [](DependencyValues& d) {
        // Built on the reporting client, so an unexpected use of the stream would still be
        // noticed.
        auto c = NumberClient::testValue();
        c.fact = [](int n) { return std::to_string(n) + " is a good number"; };
        d.set<NumberClient>(c);
    });
    store.send(Counter::fetchFact{});
    store.receive(Counter::_factResponse{"0 is a good number"},
                  [](auto& s) { s.fact = "0 is a good number"; });
}

TEST(EffectTests, TestValueReportsUnimplementedCalls) {
    std::vector<std::string> issues;
    {
        ScopedIssueReporter capture([&](const std::string& m, const auto&) { issues.push_back(m); });
        TestStore<Counter> store(Counter::State{});
        // The test is about the reported call, so the state change made by the response is
        // deliberately not described.
        store.exhaustivity = Exhaustivity::off;
        store.send(Counter::fetchFact{});
        // Matches by type, whatever the text. Receiving it also makes sure that the effect has
        // called the client before the stores and reporter go.
        store.receive<Counter::_factResponse>();
    }
    ASSERT_FALSE(issues.empty());
    EXPECT_EQ(issues[0], "Unimplemented: 'NumberClient.fact'");
}

TEST(EffectTests, CancellingAStreamObserverStopsItsProducer) {
    // Shared by the test, the override and the termination handler, and atomic because the effect
    // runs on a task rather than on the test's thread.
    auto terminated = std::make_shared<std::atomic<bool>>(false);
    TestStore<Counter> store(Counter::State{}, [terminated](DependencyValues& d) {
        auto c = NumberClient::testValue();
        c.values = [terminated] {
            auto [stream, cont] = AsyncStream<int>::makeStream();
            // Counts cancellation alone, so a stream that ended in another way would not satisfy
            // the test.
            cont.onTermination([terminated](StreamTermination how) {
                if (how == StreamTermination::cancelled) *terminated = true;
            });
            // Both values are yielded before anyone reads; the stream buffers them until the
            // effect asks.
            cont.yield(1);
            cont.yield(2);
            return stream;  // never finished by the producer
        };
        d.set<NumberClient>(c);
    });
    store.send(Counter::observe{});
    store.receive(Counter::_value{1}, [](auto& s) { s.count = 1; });
    store.receive(Counter::_value{2}, [](auto& s) { s.count = 2; });
    // With both values taken the effect is still waiting for a third, so nothing has ended the
    // stream yet.
    EXPECT_FALSE(*terminated);
    store.send(Counter::stopObserving{});
    // Comes before the flag is read so that the cancelled effect has had the chance to end.
    store.finish();
    EXPECT_TRUE(*terminated);
}

TEST(EffectTests, UnreceivedActionsAndRunningEffectsAreReportedAtFinish) {
    std::vector<std::string> issues;
    {
        ScopedIssueReporter capture([&](const std::string& m, const auto&) { issues.push_back(m); });
        TestStore<Counter> store(Counter::State{});
        // The sequence can't end because nobody advances the clock, so finish would otherwise wait
        // out its usual timeout.
        store.timeout = 100ms;
        store.send(Counter::startSequence{});  // step "a" arrives, the rest waits on the clock
        store.finish();
    }
    // One issue for step "a", which was sent but never received, and one for the sleeping
    // remainder. Steps "b" and "c" are never sent, so they add none.
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_NE(issues[0].find("unexpected action"), std::string::npos) << issues[0];
    EXPECT_NE(issues[1].find("still running"), std::string::npos) << issues[1];
}

// ---- Composition: a scoped child and a presented optional child ----

namespace {

// Holds the same child feature in two places: one that is there for good and one that exists while
// presented. Each has a wrapper action that says which of the two a child action belongs to, on
// the way in and on the way back from an effect.
struct ParentFeature {
    struct State {
        Counter::State counter;
        // Assigning a child state begins a new presentation even if it equals the old one;
        // ReplacingAPresentedChildCancelsTheOldPresentation depends on that.
        Presented<Counter::State> sheet;
        int dismissals = 0;
        bool operator==(const State&) const = default;
    };
    struct counter {
        Counter::Action action;
        bool operator==(const counter&) const = default;
    };
    struct sheet {
        Counter::Action action;
        bool operator==(const sheet&) const = default;
    };
    struct present {
        bool operator==(const present&) const = default;
    };
    struct dismiss {
        bool operator==(const dismiss&) const = default;
    };
    using Action = std::variant<counter, sheet, present, dismiss>;

    // One reducer value serves both places, as what differs between them lives in the state passed
    // in.
    Counter child;

    Effect<Action> reduce(State& state, const Action& action) {
        auto scoped = scope<counter>(child, state, &State::counter, action);
        // Looks after the optional child and runs the parent's own logic in the closure.
        // Presenting and dismissing have to change the sheet inside it, where the change can be
        // noticed and the old child's effects cancelled.
        auto rest = ifLet<sheet>(child, state, &State::sheet, action, [](State& s, const Action& a) {
            if (std::holds_alternative<present>(a)) s.sheet = Counter::State{};
            if (std::holds_alternative<dismiss>(a)) {
                // Clearing the state is all it takes to end the child's running effects; no
                // explicit cancel is returned.
                s.sheet = std::nullopt;
                ++s.dismissals;
            }
            return Effect<Action>::none();
        });
        // Both results must be passed on: dropping either would lose the effects of that child.
        return Effect<Action>::merge(scoped, rest);
    }
};

}  // namespace

TEST(CompositionTests, ChildEffectsSendBackThroughTheirCase) {
    TestStore<ParentFeature> store(ParentFeature::State{});
    // The child sends bare steps, yet they arrive wrapped in the parent's counter case, which is
    // the form the receives below expect.
    store.send(ParentFeature::counter{Counter::startSequence{}});
    store.receive(ParentFeature::counter{Counter::step{"a"}}, [](auto& s) { s.counter.log = {"a"}; });
    store.advance(1s);
    store.receive(ParentFeature::counter{Counter::step{"b"}},
                  [](auto& s) { s.counter.log = {"a", "b"}; });
    store.receive(ParentFeature::counter{Counter::step{"c"}},
                  [](auto& s) { s.counter.log = {"a", "b", "c"}; });
}

TEST(CompositionTests, DismissingAPresentedChildCancelsItsEffects) {
    TestStore<ParentFeature> store(ParentFeature::State{});
    store.send(ParentFeature::sheet{Counter::increment{}});  // absent: dropped
    store.send(ParentFeature::present{}, [](auto& s) { s.sheet = Counter::State{}; });
    store.send(ParentFeature::sheet{Counter::startTimer{}});
    store.advance(1s);
    // The sheet is known to be present here, so it is dereferenced without a check.
    store.receive(ParentFeature::sheet{Counter::tick{}}, [](auto& s) { s.sheet->count = 1; });
    store.send(ParentFeature::dismiss{}, [](auto& s) {
        s.sheet = std::nullopt;
        s.dismissals = 1;
    });
    // A timer that outlived its sheet would send five ticks in this time, each reported as
    // unexpected.
    store.advance(5s);
    store.finish();
}

TEST(CompositionTests, ReplacingAPresentedChildCancelsTheOldPresentation) {
    TestStore<ParentFeature> store(ParentFeature::State{});
    store.send(ParentFeature::present{}, [](auto& s) { s.sheet = Counter::State{}; });
    store.send(ParentFeature::sheet{Counter::startTimer{}});
    // No closure, since the new state compares equal to the old. The timer of the first
    // presentation must stop all the same, or the next advance would bring three ticks.
    store.send(ParentFeature::present{});  // a new presentation with an equal value
    store.advance(3s);
    store.finish();
}

// ---- Store ----

TEST(StoreTests, SendFromAnEffectReturnsAfterTheActionWasReduced) {
    auto clock = std::make_shared<TestClock>();
    ManualMainExecutor main(clock);
    std::atomic<int> seenAfterSend{-1};
    Store<Counter>* storePtr = nullptr;
    Store<Counter> store(Counter::State{}, [&](DependencyValues& d) {
        auto c = NumberClient::testValue();
        c.values = [&] {
            // One buffered value and an end, so the observing effect finishes on its own and needs
            // no stop.
            auto [s, cont] = AsyncStream<int>::makeStream();
            cont.yield(7);
            cont.finish();
            return s;
        };
        d.set<NumberClient>(c);
        d.set<ContinuousClockKey>(clock);
    }, &main);
    storePtr = &store;
    auto sub = store.observe([&](const Counter::State& s) {
        if (s.count == 7) seenAfterSend = s.count;
    });
    store.send(Counter::observe{});
    // Turns the main executor so that the effect's send, made from a task, can be reduced on this
    // thread before the state is read.
    main.settle();
    EXPECT_EQ(storePtr->state().count, 7);
    EXPECT_EQ(seenAfterSend, 7);
}

TEST(StoreTests, ObserversSkipEqualStates) {
    ManualMainExecutor main;
    Store<Counter> store(Counter::State{}, {}, &main);
    int notified = 0;
    auto sub = store.observe([&](const Counter::State&) { ++notified; });
    store.send(Counter::noop{});
    // Covers two rules: registering an observer does not call it, and an action that leaves the
    // state equal does not either.
    EXPECT_EQ(notified, 0);
    store.send(Counter::increment{});
    EXPECT_EQ(notified, 1);
    sub.cancel();
    store.send(Counter::increment{});
    EXPECT_EQ(notified, 1);
}

TEST(StoreTests, AnObserverThatComesBackIsToldOnlyOfLaterChanges) {
    ManualMainExecutor main;
    Store<Counter> store(Counter::State{}, {}, &main);
    std::vector<int> first, second;
    auto a = store.observe([&](const Counter::State& s) { first.push_back(s.count); });
    store.send(Counter::increment{});
    a.cancel();
    store.send(Counter::increment{});  // nobody observes this change
    // Starts from count 2. If comparisons still used 1, the last state an observer was told of,
    // the noop below would be reported as a change to 2.
    auto b = store.observe([&](const Counter::State& s) { second.push_back(s.count); });
    store.send(Counter::noop{});
    store.send(Counter::increment{});
    EXPECT_EQ(first, std::vector<int>{1});
    EXPECT_EQ(second, std::vector<int>{3});
}

namespace {

// A reducer that takes what an action carries instead of copying it.
struct InboxFeature {
    struct State {
        std::vector<std::string> messages;
        bool operator==(const State&) const = default;
    };
    struct deliver {
        std::string text;
        bool operator==(const deliver&) const = default;
    };
    struct forward {
        std::string text;
        bool operator==(const forward&) const = default;
    };
    using Action = std::variant<deliver, forward>;

    // Takes the action as an rvalue so that its text can be moved out. The action is not usable
    // for its text afterwards, so a caller that needs it whole must copy it first.
    Effect<Action> reduce(State& s, Action&& action) const {
        if (auto* d = std::get_if<deliver>(&action)) {
            s.messages.push_back(std::move(d->text));
            return Effect<Action>::none();
        }
        // deliver was ruled out above, so the action holds forward. The text travels on in a
        // second action and reaches the messages when that one is reduced.
        return Effect<Action>::send(deliver{std::get<forward>(action).text});
    }
};

}  // namespace

TEST(StoreTests, AReducerMayTakeTheActionsPayloadAndTheTestStoreStillSeesItWhole) {
    const std::string text(64, 'm');  // beyond a short string's inline buffer
    TestStore<InboxFeature> store(InboxFeature::State{});
    store.send(InboxFeature::deliver{text}, [&](auto& s) { s.messages = {text}; });
    store.send(InboxFeature::forward{text});
    // Compares the full text although reduce has moved it out of the action, so the store must
    // have kept a copy of its own.
    store.receive(InboxFeature::deliver{text}, [&](auto& s) { s.messages.push_back(text); });

    ManualMainExecutor main;
    Store<InboxFeature> live(InboxFeature::State{}, {}, &main);
    live.send(InboxFeature::forward{text});
    // No executor turn lies between the send and this check: an action returned as a plain send is
    // reduced before the outer send returns.
    EXPECT_EQ(live.state().messages, std::vector<std::string>{text});
}

TEST(StoreTests, DestroyingAStoreCancelsItsEffectsAndDropsLateSends) {
    auto clock = std::make_shared<TestClock>();
    // The clock and executor are declared outside the store's scope because they must outlive it.
    ManualMainExecutor main(clock);
    {
        Store<Counter> store(Counter::State{}, [&](DependencyValues& d) {
            d.set<ContinuousClockKey>(clock);
        }, &main);
        store.send(Counter::startTimer{});
        // Lets the timer task reach its sleep, so that destroying the store has a running effect
        // to cancel.
        main.settle();
        EXPECT_TRUE(store.hasEffectsInFlight());
    }
    clock->advance(5s);  // the timer task was cancelled: nothing is due, nothing crashes
    EXPECT_EQ(clock->pendingCount(), 0u);
    EXPECT_TRUE(waitForTasksToRest());
}

TEST(StoreTests, ScopedViewReadsAndSendsThroughTheParent) {
    ManualMainExecutor main;
    Store<ParentFeature> store(ParentFeature::State{}, {}, &main);
    // The reading closure names a reference as its return type; without it the lambda would return
    // a copy of the child state. The sending closure wraps a child action in the parent's case.
    auto child = store.scope<Counter::State, Counter::Action>(
        [](const ParentFeature::State& s) -> const Counter::State& { return s.counter; },
        [](Counter::Action a) { return ParentFeature::Action{ParentFeature::counter{a}}; });
    int changes = 0;
    auto sub = child.observe([&](const Counter::State&) { ++changes; });
    child.send(Counter::increment{});
    // The parent's state does change, but its counter part stays equal, so the count of changes
    // remains 1.
    store.send(ParentFeature::present{});  // parent-only change: the child view is not told
    EXPECT_EQ(child.state().count, 1);
    EXPECT_EQ(changes, 1);
}
