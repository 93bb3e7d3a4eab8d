/*
 * Meters a real capture stream from the private sound server, with a hand-driven queue standing
 * for the main thread. The provider hands its updates to post, and the test's thread takes them
 * off the queue and runs them, so the test controls when they are applied.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "tests/platform/audio/AudioTestSupport.h"
#include "Velto/DesignSystem/MicrophoneLevelSource.h"

namespace velto {
namespace {

using namespace std::chrono_literals;

// The provider metering the private sound server's test microphone (a looping 440 Hz tone).
TEST(MicrophoneLevels, TheTestMicrophoneLiftsTheBarsAndStopRestsThem) {
    if (auto reason = platform::audio::test::PulseTestServer::unavailableReason())
        GTEST_SKIP() << *reason;
    auto& server = platform::audio::test::PulseTestServer::shared();

    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> mainQueue;
    auto post = [&](std::function<void()> f) {
        std::lock_guard lock(m);
        mainQueue.push_back(std::move(f));
        cv.notify_all();
    };
    auto source = std::make_shared<MicrophoneLevelSource>(server.options(), "velto_test_mic");
    AudioLevelProvider provider(8, 1.0, source, post);
    provider.setupAudioEngine();
    ASSERT_TRUE(provider.isActive());
    for (int updates = 0; updates < 5;) {
        std::function<void()> f;
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !mainQueue.empty(); }));
            // Taken out under the lock but run after its release, because an update that posts
            // again needs the same mutex.
            f = std::move(mainQueue.front());
            mainQueue.pop_front();
        }
        f();
        ++updates;
    }
    for (double v : provider.levels()) EXPECT_GT(v, 0.3);
    provider.stop();
    EXPECT_FALSE(provider.isActive());
    std::lock_guard lock(m);
    // Updates still queued at the stop run too, and must leave the bars at 0.15.
    while (!mainQueue.empty()) {
        mainQueue.front()();
        mainQueue.pop_front();
    }
    EXPECT_EQ(provider.levels(), std::vector<double>(8, 0.15));
}

}  // namespace
}  // namespace velto
