/*
 * Runs both sync schedulers on a test clock advanced by hand and counts how often their drain
 * callback fires. Due times are checked to the millisecond or second without waiting in real time.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Velto/Services/Modes/CustomModeSyncScheduler.h"
#include "Velto/Services/Modes/VocabularySyncScheduler.h"

namespace velto {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct SchedulerTest : ::testing::Test {
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    // Built from the clock, which must therefore be declared first.
    rt::ManualMainExecutor executor{clock};
    int drains = 0;
};

TEST_F(SchedulerTest, VocabularyDebounceRunsOnce2sAfterTheLastChange) {
    VocabularySyncScheduler scheduler(executor, [this] { ++drains; });
    scheduler.scheduleDebouncedSync();
    clock->advance(milliseconds(1500));
    scheduler.scheduleDebouncedSync();
    // The second request at 1500 ms restarts the wait, moving the drain from 2000 to 3500 ms; this
    // stops at 3499.
    clock->advance(milliseconds(1999));
    EXPECT_EQ(drains, 0);
    clock->advance(milliseconds(1));
    EXPECT_EQ(drains, 1);
    clock->advance(seconds(10));
    EXPECT_EQ(drains, 1);
    scheduler.triggerManualSync();
    EXPECT_EQ(drains, 2);
}

TEST_F(SchedulerTest, VocabularyPeriodicEvery900sStartedOnce) {
    VocabularySyncScheduler scheduler(executor, [this] { ++drains; });
    scheduler.startPeriodicSync();
    scheduler.startPeriodicSync(10.0);  // ignored
    clock->advance(seconds(899));
    EXPECT_EQ(drains, 0);
    clock->advance(seconds(1));
    EXPECT_EQ(drains, 1);
    // Two more periods, hence three drains in all.
    clock->advance(seconds(1800));
    EXPECT_EQ(drains, 3);
}

TEST_F(SchedulerTest, CustomModeDebounceDrainsOnlyWhileOnline) {
    bool online = false;
    CustomModeSyncScheduler scheduler(
        executor, [&] { return online; }, [this] { ++drains; });
    scheduler.scheduleDebouncedSync();
    clock->advance(seconds(3));
    EXPECT_EQ(drains, 0);
    online = true;
    scheduler.scheduleDebouncedSync();
    clock->advance(seconds(1));
    // Restarts the wait one second in, so both online requests end in a single drain.
    scheduler.scheduleDebouncedSync();
    clock->advance(seconds(2));
    EXPECT_EQ(drains, 1);
}

}  // namespace
}  // namespace velto
