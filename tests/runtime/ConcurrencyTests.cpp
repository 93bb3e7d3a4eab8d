#include <gtest/gtest.h>

#include "runtime/AsyncStream.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"

using namespace velto::rt;
using namespace std::chrono_literals;

TEST(TaskTests, ChildInheritsCancellation) {
    auto clock = std::make_shared<TestClock>();
    ManualMainExecutor main(clock);
    std::atomic<bool> childSawCancel{false};
    auto parent = Task::detached([&] {
        auto child = Task::spawn([&] {
            try {
                clock->sleep(10s);
            } catch (const CancellationError&) {
                childSawCancel = true;
            }
        });
        child.join();
    });
    main.settle();
    parent.cancel();
    parent.join();
    EXPECT_TRUE(childSawCancel);
}
