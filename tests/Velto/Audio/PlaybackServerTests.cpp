// History playback over the private sound server: the manager with the real player, and what a
// person's folder and desktop do to it while it plays.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <vector>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioPlaybackManager.h"
#include "platform/audio/AudioFileWriter.h"
#include "runtime/Cancellation.h"
#include "runtime/Clock.h"
#include "runtime/Error.h"
#include "runtime/Subscription.h"
#include "runtime/Task.h"
#include "tests/platform/audio/AudioTestSupport.h"
#include "tests/support/ScopedEnv.h"

using namespace velto;
using namespace std::chrono_literals;
using platform::audio::test::PulseTestServer;
namespace fs = std::filesystem;

namespace {

struct ServerPlayback : ::testing::Test {
    rt::ManualMainExecutor executor{rt::ContinuousClock::shared()};  // this thread is the main one
    rt::ScopedMainExecutor scope{executor};
    PulseTestServer* server = nullptr;
    std::optional<velto::testing::ScopedEnv> pulseServer;
    TempDir dir;
    std::shared_ptr<AudioPlaybackManager> manager;
    PlaybackPlayer* player = nullptr;  // the manager's

    void SetUp() override {
        if (auto reason = PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
        server = &PulseTestServer::shared();
        pulseServer.emplace("PULSE_SERVER", server->options().server);
        manager = AudioPlaybackManager::make({.makePlayer =
                                                  [this] {
                                                      auto made = makeServerPlaybackPlayer();
                                                      player = made.get();
                                                      return made;
                                                  },
                                              .executor = &executor});
    }
    void TearDown() override {
        manager.reset();
        rt::waitForTasksToRest();
    }

    fs::path recording(const std::string& name, double seconds, platform::audio::AudioFormat format = {16'000, 1}) {
        platform::audio::AudioFileSettings settings;
        settings.format = format;
        auto path = dir.path() / name;
        platform::audio::AudioFileWriter writer(path, settings);
        auto frames = static_cast<std::size_t>(seconds * format.sampleRate);
        writer.write(makeBuffer(format, frames, [](int, std::size_t i) { return i % 20 < 10 ? 0.2f : -0.2f; }));
        writer.finish();
        return path;
    }
    // Loads on a task, as the history feature's playback effect does.
    void load(const fs::path& file) {
        auto loaded = rt::Task::detached([m = manager, file] { m->load(file); });
        ASSERT_TRUE(executor.runUntil([&] { return loaded.isFinished(); }, 20s));
        loaded.value();
    }
    bool heard(double seconds) {
        return executor.runUntil([&] { return manager->currentTime.get() >= seconds; }, 10s);
    }
};

}  // namespace

// The speaker goes away while a recording plays: the player stops, and the manager says so
// rather than showing it playing with no sound.
TEST_F(ServerPlayback, UnpluggingTheSpeakerMidPlayShowsItPaused) {
    load(recording("long.wav", 30));
    manager->play();
    ASSERT_TRUE(heard(0.3));
    ASSERT_TRUE(manager->isPlaying.get());
    server->unloadModule(server->moduleOfSink("velto_test_speaker"));
    bool paused = executor.runUntil([&] { return !manager->isPlaying.get(); }, 10s);
    server->restart();  // the speaker back for the next tests
    EXPECT_TRUE(paused) << "still shown playing after the speaker went away";
    // It stays where it stopped: a play goes on from there.
    double at = player->currentTime();
    EXPECT_GT(at, 0.2);
    EXPECT_LT(at, 30);
}

// A load whose task is cancelled while it runs (the history feature stopped, or started another
// recording) ends in a cancellation and leaves the file loaded before, with no error: a late end
// of it would otherwise replace the recording started after it.
TEST_F(ServerPlayback, ACancelledLoadLeavesThePreviousFileLoaded) {
    const auto first = recording("first.wav", 2);
    const auto next = recording("next.wav", 60);
    load(first);
    const auto waveform = manager->waveformData.get();
    struct Row {
        const char* name;
        std::function<rt::Subscription(std::function<void()>)> cancelAt;
    };
    const std::vector<Row> rows = {
        {"as it starts",
         [&](auto cancel) { return manager->isLoading.observe([=](bool on) { if (on) cancel(); }); }},
        {"once its duration is read",
         [&](auto cancel) { return manager->duration.observe([=](double d) { if (d == 60) cancel(); }); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto cancelState = rt::CancelState::make();
        auto watch = row.cancelAt([cancelState] { cancelState->cancel(); });
        auto loading = rt::Task::spawnWith(cancelState, [m = manager, next] { m->load(next); });
        ASSERT_TRUE(executor.runUntil([&] { return loading.isFinished(); }, 20s));
        EXPECT_THROW(loading.value(), rt::CancellationError);
        EXPECT_EQ(manager->currentURL(), first);
        EXPECT_EQ(manager->waveformData.get(), waveform);
        EXPECT_FALSE(manager->isLoading.get());
        EXPECT_EQ(manager->error.get(), std::nullopt);
    }
    // Nothing of it lingers: the next load takes the file.
    load(next);
    EXPECT_EQ(manager->currentURL(), next);
    EXPECT_EQ(manager->duration.get(), 60);
}
