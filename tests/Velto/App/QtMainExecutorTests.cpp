#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <latch>
#include <numeric>
#include <thread>
#include <vector>

#include "Velto/App/QtMainExecutor.h"
#include "runtime/Issue.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

class QtMainExecutorTest : public testing::Test {
protected:
    // Runs the event loop until a closure ends it; a safety net ends it with 1.
    static int runLoop(std::chrono::milliseconds timeout = 10s) {
        QTimer safety;
        safety.setSingleShot(true);
        QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        safety.start(timeout);
        return QCoreApplication::exec();
    }

    int argc_ = 1;
    char arg0_[16] = "velto_app_tests";
    char* argv_[2] = {arg0_, nullptr};
    QCoreApplication app_{argc_, argv_};
};

TEST_F(QtMainExecutorTest, PostsFromWorkerThreadsRunOnTheMainThreadInOrderPerThread) {
    QtMainExecutor executor;
    constexpr int threads = 4;
    constexpr int perThread = 500;
    // Touched only by the closures, i.e. on the main thread.
    std::vector<std::vector<int>> seen(threads);
    int total = 0;
    int offMain = 0;

    std::latch start(threads);
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < perThread; ++i) {
                executor.post([&, t, i] {
                    if (!executor.isMainThread()) ++offMain;
                    seen[t].push_back(i);
                    if (++total == threads * perThread) QCoreApplication::exit(0);
                });
            }
        });
    }
    EXPECT_EQ(runLoop(), 0);
    workers.clear();

    EXPECT_EQ(offMain, 0);
    std::vector<int> expected(perThread);
    std::iota(expected.begin(), expected.end(), 0);
    for (int t = 0; t < threads; ++t) EXPECT_EQ(seen[t], expected) << "thread " << t;
}

TEST_F(QtMainExecutorTest, PostsFromTheMainThreadRunLaterAndInOrder) {
    QtMainExecutor executor;
    std::vector<int> order;
    executor.post([&] {
        order.push_back(1);
        executor.post([&] {
            order.push_back(3);
            QCoreApplication::exit(0);
        });
    });
    executor.post([&] { order.push_back(2); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(runLoop(), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(QtMainExecutorTest, RunSyncFromAWorkerReturnsTheValueComputedOnTheMainThread) {
    QtMainExecutor executor;
    EXPECT_TRUE(executor.isMainThread());
    // On the main thread it runs directly, without the event loop.
    EXPECT_EQ(executor.runSync([] { return 7; }), 7);

    bool ranOnMain = false;
    int result = 0;
    std::string thrown;
    std::jthread worker([&] {
        EXPECT_FALSE(executor.isMainThread());
        result = executor.runSync([&] {
            ranOnMain = executor.isMainThread();
            return 42;
        });
        try {
            executor.runSync([]() -> int { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
        executor.post([] { QCoreApplication::exit(0); });
    });
    EXPECT_EQ(runLoop(), 0);
    worker.join();
    EXPECT_TRUE(ranOnMain);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(thrown, "boom");
}

TEST_F(QtMainExecutorTest, PostAfterOnTheContinuousClockFiresOnTheMainThread) {
    QtMainExecutor executor;
    bool onMain = false;
    auto handle = executor.postAfter(5ms, [&] {
        onMain = executor.isMainThread();
        QCoreApplication::exit(0);
    });
    EXPECT_EQ(runLoop(), 0);
    EXPECT_TRUE(onMain);
}

TEST_F(QtMainExecutorTest, TestClockAdvanceDrainsTheQueueSoChainedDelaysFireWithinTheWindow) {
    auto clock = std::make_shared<rt::TestClock>();
    QtMainExecutor executor(clock);
    std::vector<std::string> fired;
    auto first = executor.postAfter(1s, [&] {
        fired.push_back("first");
        // Armed from the main thread when the first fires; due within the same advance.
        executor.postAfter(1s, [&] { fired.push_back("second"); });
    });
    auto cancelled = executor.postAfter(1500ms, [&] { fired.push_back("cancelled"); });
    cancelled->cancel();

    clock->advance(999ms);
    EXPECT_TRUE(fired.empty());
    clock->advance(1001ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "second"}));
}

TEST_F(QtMainExecutorTest, ClosuresStillQueuedWhenTheExecutorGoesAreDropped) {
    bool ran = false;
    std::shared_ptr<rt::TimerHandle> timer;
    auto clock = std::make_shared<rt::TestClock>();
    {
        QtMainExecutor executor(clock);
        executor.post([&] { ran = true; });
        timer = executor.postAfter(1s, [&] { ran = true; });
    }
    clock->advance(2s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

TEST_F(QtMainExecutorTest, AThrowingClosureIsReportedAndTheLoopGoesOn) {
    QtMainExecutor executor;
    std::vector<std::string> issues;
    rt::ScopedIssueReporter reporter([&](const std::string& message, const std::source_location&) {
        issues.push_back(message);
    });
    executor.post([] { throw std::runtime_error("bad closure"); });
    executor.post([] { QCoreApplication::exit(0); });
    EXPECT_EQ(runLoop(), 0);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_NE(issues[0].find("bad closure"), std::string::npos);
}

}  // namespace
}  // namespace velto
