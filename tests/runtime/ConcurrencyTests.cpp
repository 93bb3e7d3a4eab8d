#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include "runtime/AsyncStream.h"
#include "runtime/MainActor.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"

using namespace velto::rt;
using namespace std::chrono_literals;

TEST(TaskTests, ChildInheritsCancellationButDetachedDoesNot) {
    auto clock = std::make_shared<TestClock>();
    ManualMainExecutor main(clock);
    std::atomic<bool> childCancelled{false}, detachedCancelled{false};
    TaskHandle<void> independent;
    auto parent = Task::detached([&] {
        independent = Task::detached([&] {
            try {
                clock->sleep(10s);
            } catch (const CancellationError&) {
                detachedCancelled = true;
            }
        });
        auto child = Task::spawn([&] {
            try {
                clock->sleep(10s);
            } catch (const CancellationError&) {
                childCancelled = true;
            }
        });
        child.join();
    });
    main.settle();
    parent.cancel();
    parent.join();
    EXPECT_TRUE(childCancelled);
    clock->advance(10s);
    independent.join();
    EXPECT_FALSE(detachedCancelled);
}

TEST(TaskTests, ValueReturnsTheResultOrRethrows) {
    auto ok = Task::detached([] { return 42; });
    EXPECT_EQ(ok.value(), 42);
    auto failing = Task::detached([]() -> int { throw GenericError("boom"); });
    try {
        failing.value();
        FAIL() << "expected an error";
    } catch (const GenericError& e) {
        EXPECT_EQ(e.description(), "boom");
    }
}

// Threads serve later tasks once theirs end: a task that waits for another never keeps it from
// starting, and a task starts with its own cancellation, never that of an earlier task.
TEST(TaskTests, WaitingTasksNeverHoldUpOthersAndEachStartsWithItsOwnCancellation) {
    constexpr int depth = 48;  // each waits for the next: every one needs a thread at once
    std::function<int(int)> chain = [&](int n) {
        return n == 0 ? 0 : 1 + Task::detached([&chain, n] { return chain(n - 1); }).value();
    };
    EXPECT_EQ(Task::detached([&] { return chain(depth); }).value(), depth);

    auto cancelled = CancelState::make();
    cancelled->cancel();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(Task::spawnWith(cancelled, [] { return Task::isCancelled(); }).value());
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(Task::detached([] { return Task::isCancelled(); }).value());
}

TEST(TestClockTests, FiresSleepsAndTimersInDeadlineOrderWithinOneAdvance) {
    auto clock = std::make_shared<TestClock>();
    ManualMainExecutor main(clock);
    std::vector<std::string> order;
    std::mutex m;
    auto record = [&](std::string s) {
        std::lock_guard lock(m);
        order.push_back(std::move(s));
    };
    // A task that sleeps twice must fire both times within one advance that covers them.
    auto task = Task::detached([&] {
        clock->sleep(1s);
        main.runSync([&] { record("task@1"); });
        clock->sleep(1s);
        main.runSync([&] { record("task@2"); });
    });
    auto t1 = main.postAfter(1500ms, [&] { record("timer@1.5"); });
    auto t2 = main.postAfter(3s, [&] { record("timer@3"); });
    main.settle();
    clock->advance(2s);
    EXPECT_EQ(order, (std::vector<std::string>{"task@1", "timer@1.5", "task@2"}));
    t2->cancel();
    clock->advance(5s);
    EXPECT_EQ(order.size(), 3u);
    task.join();
}

// A timer that has fired waits in the main thread's queue; one cancelled by then (its owner
// destroyed by an earlier closure of that queue) runs nothing. (Before, the tray's icon animation
// ran its next frame on the menu its destructor had cancelled it from: a use after free.)
TEST(TestClockTests, ATimerCancelledAfterItFiredRunsNothing) {
    auto clock = std::make_shared<TestClock>();
    ManualMainExecutor main(clock);
    bool ran = false;
    auto timer = main.postAfter(1s, [&] { ran = true; });
    // Without the executor's settling, the fired closure waits in the queue until drained.
    clock->setSettle({});
    clock->advance(1s);
    ASSERT_FALSE(main.empty());
    timer->cancel();
    main.drain();
    EXPECT_FALSE(ran);
}

TEST(TestClockTests, RepeatingTimerFiresEachPeriodUntilCancelled) {
    auto clock = std::make_shared<TestClock>();
    ManualMainExecutor main(clock);
    int fired = 0;
    auto timer = main.scheduleRepeating(900s, [&] { ++fired; });
    clock->advance(899s);
    EXPECT_EQ(fired, 0);
    clock->advance(1s);
    EXPECT_EQ(fired, 1);
    clock->advance(1800s);
    EXPECT_EQ(fired, 3);
    timer->cancel();
    clock->advance(3600s);
    EXPECT_EQ(fired, 3);
}

TEST(TestClockTests, WallClockMovesWithVirtualTime) {
    TestClock clock(Date::fromTimeIntervalSince1970(1000));
    clock.advance(2500ms);
    EXPECT_DOUBLE_EQ(clock.wallNow().timeIntervalSince1970(), 1002.5);
}

TEST(MainExecutorTests, RunSyncFromAWorkerRunsOnTheMainThreadAndReturns) {
    ManualMainExecutor main;
    auto mainId = std::this_thread::get_id();
    auto task = Task::detached([&] { return main.runSync([&] { return std::this_thread::get_id() == mainId; }); });
    ASSERT_TRUE(main.runUntil([&] { return task.isFinished(); }));
    EXPECT_TRUE(task.value());
    EXPECT_EQ(main.runSync([] { return 5; }), 5);  // on the main thread: runs directly
}

// A caller on another thread waiting for the main thread when the executor goes (the
// application quitting) is released rather than left waiting for a closure that never runs.
TEST(MainExecutorTests, ACallerWaitingOnTheMainThreadIsReleasedWhenTheExecutorGoes) {
    auto main = std::make_unique<ManualMainExecutor>();
    ScopedMainExecutor shared(*main);
    std::promise<std::string> ended;
    auto outcome = ended.get_future();
    Task::detached([&] {
        try {
            onMainActor([] {});
            ended.set_value("ran");
        } catch (const CancellationError&) {
            ended.set_value("cancelled");
        }
    });
    // Until the call is queued, without running it.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    for (auto gen = detail::Activity::generation(); main->empty();
         gen = detail::Activity::generation()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the call was never queued";
        detail::Activity::waitForChange(gen, 100ms);
    }
    main.reset();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "still waiting";
    EXPECT_EQ(outcome.get(), "cancelled");
}

// Tasks keep calling onto the main thread while the executor is destroyed under them: each call
// finds it whole or not at all (the sanitizers report a call that reaches it half destroyed).
TEST(MainExecutorTests, TasksCallingTheSharedExecutorWhileItIsDestroyedFindItWholeOrGone) {
    for (int round = 0; round < 200; ++round) {
        auto main = std::make_unique<ManualMainExecutor>();
        MainExecutor::setShared(main.get());
        std::atomic<int> calls{0};
        std::atomic<bool> stop{false};
        std::promise<void> ended;
        auto done = ended.get_future();
        Task::detached([&] {
            while (!stop.load()) {
                try {
                    onMainActor([] {});
                } catch (const CancellationError&) {
                }
                ++calls;
            }
            ended.set_value();
        });
        ASSERT_TRUE(main->runUntil([&] { return calls.load() >= 3; }, 2000ms));
        main.reset();
        stop = true;
        ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "round " << round;
        EXPECT_EQ(MainExecutor::shared(), nullptr);
    }
}

// ---- AsyncStream ----

TEST(AsyncStreamTests, DeliversInOrderThenEnds) {
    auto [stream, cont] = AsyncStream<int>::makeStream();
    for (int i = 0; i < 5; ++i) cont.yield(i);
    cont.finish();
    std::vector<int> got;
    for (int v : stream) got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(cont.yield(9), AsyncStream<int>::Continuation::YieldResult::terminated);
}

TEST(AsyncStreamTests, BufferingNewestKeepsTheLatestElements) {
    auto [stream, cont] = AsyncStream<int>::makeStream(BufferingPolicy::newest(2));
    for (int i = 1; i <= 5; ++i) cont.yield(i);
    cont.finish();
    EXPECT_EQ(stream.next(), 4);
    EXPECT_EQ(stream.next(), 5);
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(stream.droppedCount(), 3u);
}

TEST(AsyncStreamTests, FinishWithErrorThrowsAfterTheBufferedElements) {
    auto [stream, cont] = AsyncStream<int>::makeStream();
    cont.yield(1);
    cont.finish(GenericError("device lost"));
    EXPECT_EQ(stream.next(), 1);
    try {
        stream.next();
        FAIL() << "expected the finishing error";
    } catch (const GenericError& e) {
        EXPECT_EQ(e.description(), "device lost");
    }
}

TEST(AsyncStreamTests, CancellingTheConsumerEndsNextAndRunsTheTerminationHandler) {
    auto [stream, cont] = AsyncStream<int>::makeStream();
    std::atomic<int> terminations{0};
    std::atomic<bool> wasCancel{false};
    cont.onTermination([&](StreamTermination how) {
        ++terminations;
        wasCancel = how == StreamTermination::cancelled;
    });
    auto consumer = Task::detached([s = stream] { return s.next(); });
    ASSERT_TRUE(waitForTasksToRest());  // the consumer is blocked in next()
    consumer.cancel();
    EXPECT_EQ(consumer.value(), std::nullopt);
    EXPECT_EQ(terminations, 1);
    EXPECT_TRUE(wasCancel);
    EXPECT_EQ(cont.yield(1), AsyncStream<int>::Continuation::YieldResult::terminated);
}

// The weight of what the consumer has not taken: elements taken, dropped by the buffer or
// cleared by a cancelled consumer no longer count.
TEST(AsyncStreamTests, BufferedWeightIsWhatTheConsumerHasNotTaken) {
    auto length = [](const std::string& s) { return s.size(); };
    {
        auto [stream, cont] =
            AsyncStream<std::string>::makeStream(BufferingPolicy::unbounded(), length);
        cont.yield("abc");
        cont.yield("de");
        EXPECT_EQ(cont.bufferedWeight(), 5u);
        EXPECT_EQ(stream.next(), "abc");
        EXPECT_EQ(cont.bufferedWeight(), 2u);
        cont.finish();
        EXPECT_EQ(stream.next(), "de");
        EXPECT_EQ(cont.bufferedWeight(), 0u);
    }
    {
        auto [stream, cont] =
            AsyncStream<std::string>::makeStream(BufferingPolicy::newest(2), length);
        for (const char* s : {"a", "bb", "ccc"}) cont.yield(s);
        EXPECT_EQ(cont.bufferedWeight(), 5u);
    }
    {
        auto [stream, cont] =
            AsyncStream<std::string>::makeStream(BufferingPolicy::oldest(1), length);
        for (const char* s : {"a", "bb"}) cont.yield(s);
        EXPECT_EQ(cont.bufferedWeight(), 1u);
    }
    AsyncStream<std::string>::Continuation cont;
    {
        auto [stream, c] =
            AsyncStream<std::string>::makeStream(BufferingPolicy::unbounded(), length);
        cont = c;
        cont.yield("abcd");
    }
    EXPECT_EQ(cont.bufferedWeight(), 0u);
}

// The unread elements a superseding yield picks out are gone, weight and all; the others keep
// their order ahead of the new one, and a finished stream takes nothing.
TEST(AsyncStreamTests, ASupersedingYieldReplacesTheUnreadElementsItPicksOut) {
    auto length = [](const std::string& s) { return s.size(); };
    auto [stream, cont] =
        AsyncStream<std::string>::makeStream(BufferingPolicy::unbounded(), length);
    for (const char* s : {"p1", "final", "p22"}) cont.yield(s);
    auto partial = [](const std::string& s) { return s.starts_with("p"); };
    EXPECT_EQ(cont.yieldSuperseding("p333", partial),
              AsyncStream<std::string>::Continuation::YieldResult::enqueued);
    EXPECT_EQ(cont.bufferedWeight(), 9u);
    cont.finish();
    EXPECT_EQ(cont.yieldSuperseding("p4444", partial),
              AsyncStream<std::string>::Continuation::YieldResult::terminated);
    std::vector<std::string> read;
    while (auto s = stream.next()) read.push_back(*s);
    EXPECT_EQ(read, (std::vector<std::string>{"final", "p333"}));
}

TEST(AsyncStreamTests, DroppingEveryConsumerHandleTerminatesTheProducer) {
    bool terminated = false;
    AsyncStream<int>::Continuation cont;
    {
        auto [stream, c] = AsyncStream<int>::makeStream();
        cont = c;
        cont.onTermination([&](StreamTermination) { terminated = true; });
    }
    EXPECT_TRUE(terminated);
    EXPECT_TRUE(cont.isTerminated());
}

TEST(ContinuousClockTests, ACancelledTimerReleasesItsClosureAtOnce) {
    auto payload = std::make_shared<int>(1);
    std::weak_ptr<int> watch = payload;
    auto clock = ContinuousClock::shared();
    auto timer = clock->schedule(clock->now() + std::chrono::hours(24), [payload] {});
    payload.reset();
    EXPECT_FALSE(watch.expired());
    timer->cancel();
    EXPECT_TRUE(watch.expired());
}

TEST(ContinuousClockTests, TimersFireInDeadlineOrder) {
    ManualMainExecutor main;
    std::vector<int> fired;
    const auto record = [post = main.weakPoster(), &fired](int n) {
        return [post, &fired, n] { post([&fired, n] { fired.push_back(n); }); };
    };
    // Both deadlines from one reading of the clock: a thread held up between the two calls
    // must not move the later one before the earlier.
    auto& clock = main.clock();
    const auto start = clock.now();
    auto late = clock.schedule(start + 20ms, record(2));
    auto early = clock.schedule(start + 1ms, record(1));
    ASSERT_TRUE(main.runUntil([&] { return fired.size() == 2; }));
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}
