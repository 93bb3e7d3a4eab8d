/*
 * Proves that the window client can be used from a worker thread while the main executor does the
 * work. The fixture joins a window actor to a hand-pumped executor, a test clock, one fixed screen
 * and in-memory stores. The test puts the recording state in its completed phase, then lets a
 * worker show, query and hide the window. An atomic step carries the worker's progress back to the
 * pumping thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Velto/HUD/WindowClientLive.h"
#include "tests/Velto/HUD/HudTestSupport.h"

namespace velto {
namespace {

using core::RecordingPhase;

// The window client called from an effect's own thread, as the dictation feature does.
class WindowClientTest : public testing::Test {
protected:
    bool app = (test::qtApp(), true);  // before any widget
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    std::shared_ptr<FixedScreenEnvironment> screens = std::make_shared<FixedScreenEnvironment>(
        std::vector<ScreenDescriptor>{{"DP-1", {0, 0, 1440, 900}, {0, 25, 1440, 875}}},
        HudPoint{700, 400}, 900);
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    std::shared_ptr<test::FakeFocusedWindow> focused = std::make_shared<test::FakeFocusedWindow>();
    test::HudStore store;

    std::shared_ptr<WindowClientActor> makeActor() {
        auto actor =
            std::make_shared<WindowClientActor>(store.scoped(), main, screens, focused, defaults);
        clock->advance(rt::seconds(0.3));
        return actor;
    }
    void set(RecordingFeature::State s) {
        store.set(std::move(s));
        clock->advance(rt::seconds(0.3));
    }
};

TEST_F(WindowClientTest, CallsFromAnEffectsThreadRunOnTheMainThreadAndWait) {
    auto actor = makeActor();
    auto client = makeWindowClient(actor, main);
    RecordingFeature::State s;
    s.phase = RecordingPhase::completed();
    s.sessionId = rt::Uuid::random();
    set(s);
    std::atomic<int> step{0};
    std::thread effect([&] {
        client.show();
        step = client.isVisible() ? 1 : -1;
        client.hide(false, s.sessionId);
        step = client.isVisible() ? -2 : 2;
    });
    // Pumping has to come before the join: the worker's calls wait for turns of this executor, so
    // joining first would leave both threads waiting.
    EXPECT_TRUE(main.runUntil([&] { return step.load() == 2 || step.load() < 0; }));
    effect.join();
    EXPECT_EQ(step.load(), 2);
    // Hiding with the completed session's id sends one reset for that session.
    EXPECT_EQ(store.sent,
              (std::vector<RecordingFeature::Action>{RecordingFeature::_resetState{s.sessionId}}));
}

}  // namespace
}  // namespace velto
