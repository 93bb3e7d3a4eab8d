// Playback of stored recordings: the manager's state machine over a fake player, and the
// client's state stream.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioPlaybackClient.h"
#include "platform/audio/AudioFileWriter.h"
#include "runtime/Task.h"

using namespace velto;
using namespace velto::test;
namespace fs = std::filesystem;

namespace {

// The manager owns the player, so its state lives in Shared, which the test holds as well: it can
// read the calls and move the position without access to the player.
class FakePlayer final : public PlaybackPlayer {
public:
    struct Shared {
        std::vector<std::string> calls;
        double rate = 1.0;
        double time = 0;
        bool playing = false;
        // Kept so that a test can announce the end of the file itself.
        std::function<void()> end;
        int loads = 0;
    };
    explicit FakePlayer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    // Rewinds like a freshly opened file but leaves playing and rate as they were.
    void load(const fs::path& url) override {
        s_->calls.push_back("load " + url.filename().string());
        ++s_->loads;
        s_->time = 0;
    }
    void setRate(double rate) override { s_->rate = rate; }
    void play() override {
        s_->calls.push_back("play");
        s_->playing = true;
    }
    void pause() override {
        s_->calls.push_back("pause");
        s_->playing = false;
    }
    void seek(double seconds) override {
        // std::to_string writes six decimals, so a seek to 2 is recorded as "seek 2.000000".
        s_->calls.push_back("seek " + std::to_string(seconds));
        s_->time = seconds;
    }
    double currentTime() const override { return s_->time; }
    void setEndHandler(std::function<void()> handler) override { s_->end = std::move(handler); }

private:
    std::shared_ptr<Shared> s_;
};

struct Playback : ::testing::Test {
    MainLoop loop;
    TempDir dir;
    std::shared_ptr<FakePlayer::Shared> player = std::make_shared<FakePlayer::Shared>();
    int playersMade = 0;
    // Made after the fields above, since environment() uses the loop, and its lambda uses the
    // counter and the shared state.
    std::shared_ptr<AudioPlaybackManager> manager = AudioPlaybackManager::make(environment());

    AudioPlaybackManager::Environment environment() {
        AudioPlaybackManager::Environment env;
        // Each player made would share the same state, so playersMade is what tells a reused
        // player from a new one.
        env.makePlayer = [this] {
            ++playersMade;
            return std::make_unique<FakePlayer>(player);
        };
        env.executor = &loop.executor;
        return env;
    }

    // Writes a real file, because the manager reads duration and waveform from the file and not
    // from the fake player. 2.5 seconds at 8,000 Hz make 20,000 frames, alternating between -0.2
    // and 0.2.
    fs::path recording(const std::string& name, double seconds) {
        platform::audio::AudioFileSettings settings;
        settings.format = {8'000, 1};
        auto path = dir / name;
        platform::audio::AudioFileWriter writer(path, settings);
        auto frames = static_cast<std::size_t>(seconds * 8'000);
        writer.write(makeBuffer(settings.format, frames,
                                [](int, std::size_t i) { return i % 2 ? 0.2f : -0.2f; }));
        writer.finish();
        return path;
    }
    PlaybackClientState state() const { return PlaybackClientState::snapshot(*manager); }
};

}  // namespace

TEST_F(Playback, NothingPlaysBeforeALoad) {
    manager->play();
    loop.drain();
    EXPECT_EQ(state(), PlaybackClientState{});
    // The player is made when a file is loaded, so a play without one creates nothing.
    EXPECT_EQ(playersMade, 0);
}

TEST_F(Playback, LoadReadsDurationAndWaveformAndRewinds) {
    manager->load(recording("a.wav", 2.5));
    auto s = state();
    EXPECT_NEAR(s.duration, 2.5, 1e-6);
    ASSERT_EQ(s.waveformData.size(), 100u);
    // Samples of size 0.2 are expected to show as three times that, 0.6. The tolerance covers the
    // rounding to 16 bits, where one step is about 0.00003.
    EXPECT_NEAR(s.waveformData[0], 0.6, 1e-4);  // 16-bit samples
    EXPECT_FALSE(s.isLoading);
    EXPECT_FALSE(s.isPlaying);
    EXPECT_EQ(s.currentTime, 0.0);
    EXPECT_EQ(manager->currentURL(), dir / "a.wav");

    manager->load(recording("b.wav", 1.0));  // the player is reused for the next file
    EXPECT_EQ(playersMade, 1);
    EXPECT_EQ(player->loads, 2);
}

TEST_F(Playback, PlayAndPauseSettleOneTurnLaterAndDropCommandsMeanwhile) {
    manager->load(recording("a.wav", 2.0));
    manager->playbackRate.set(1.25);
    manager->play();
    // The player already has its rate, but the published state changes on the next turn of the
    // loop.
    EXPECT_FALSE(manager->isPlaying.get());
    EXPECT_EQ(player->rate, 1.25);
    manager->pause();  // same turn: dropped
    loop.drain();
    EXPECT_TRUE(manager->isPlaying.get());
    EXPECT_TRUE(player->playing);

    // The play has settled by now, so this pause is accepted, unlike the one above.
    manager->pause();
    loop.drain();
    EXPECT_FALSE(manager->isPlaying.get());
    EXPECT_FALSE(player->playing);
}

TEST_F(Playback, PositionFollowsThePlayerInTenthsIgnoringSmallMoves) {
    manager->load(recording("a.wav", 5.0));
    manager->play();
    loop.drain();
    // The fake's clock stands still, so the test moves it by hand. From 2.0 to 2.04 is a move of
    // 0.04 and is not published; 2.3 is 0.3 away from the last published position and is.
    player->time = 2.0;
    loop.advance(0.1);
    EXPECT_EQ(manager->currentTime.get(), 2.0);
    player->time = 2.04;
    loop.advance(0.1);
    EXPECT_EQ(manager->currentTime.get(), 2.0);
    player->time = 2.3;
    loop.advance(0.1);
    EXPECT_EQ(manager->currentTime.get(), 2.3);
}

TEST_F(Playback, TheEndOfTheFileReturnsToPausedAtZero) {
    manager->load(recording("a.wav", 1.0));
    manager->play();
    loop.drain();
    // Puts the fake into the state of a player that has run out, before the handler tells the
    // manager.
    player->time = 1.0;
    player->playing = false;
    ASSERT_TRUE(player->end);
    player->end();  // on the main thread, as the player delivers it
    loop.drain();
    EXPECT_FALSE(manager->isPlaying.get());
    EXPECT_EQ(manager->currentTime.get(), 0.0);
    // The player itself was rewound too, not just the published position; otherwise the next play
    // would start at the end.
    EXPECT_EQ(player->time, 0.0);
    manager->play();  // and it plays again
    loop.drain();
    EXPECT_TRUE(manager->isPlaying.get());
}

TEST_F(Playback, AFailedLoadKeepsThePreviousFile) {
    auto good = recording("a.wav", 2.0);
    manager->load(good);
    auto waveform = manager->waveformData.get();
    { std::ofstream(dir / "broken.wav") << "RIFF nonsense"; }
    // The file begins like a WAV file but has no valid content, so the load throws and also leaves
    // its message in error.
    EXPECT_ANY_THROW(manager->load(dir / "broken.wav"));
    auto s = state();
    EXPECT_FALSE(s.isLoading);
    ASSERT_TRUE(s.error.has_value());
    EXPECT_FALSE(s.error->empty());
    EXPECT_EQ(s.waveformData, waveform);
    EXPECT_EQ(manager->currentURL(), good);
    // Still one load: the player was never given the broken file and keeps the good one.
    EXPECT_EQ(player->loads, 1);

    manager->load(good);  // the next load clears the error
    EXPECT_EQ(state().error, std::nullopt);
}

TEST_F(Playback, ClientStopRateAndStateStream) {
    // The client gets a function that supplies the manager, not the manager itself.
    auto client = AudioPlaybackClient::forManager([this] { return manager; });
    client.load(recording("a.wav", 3.0));
    client.play();
    loop.drain();
    client.setRate(1.5);
    EXPECT_EQ(client.getState().playbackRate, 1.5);
    EXPECT_EQ(player->rate, 1.0);  // takes effect at the next play
    // A position away from zero, so that the check after stop shows a real rewind.
    player->time = 1.7;
    client.stop();
    loop.drain();
    EXPECT_FALSE(client.getState().isPlaying);
    EXPECT_EQ(client.getState().currentTime, 0.0);

    // The stream sends the state at once, again at its first poll (the state is not the
    // default one), then only changes.
    std::mutex m;
    std::vector<PlaybackClientState> seen;
    auto stream = client.observeState();
    // Runs beside the test and waits in next(), so seen is shared between threads and is read and
    // written under the lock.
    auto consumer = rt::Task::detached([&] {
        while (auto s = stream.next()) {
            std::lock_guard lock(m);
            seen.push_back(*s);
        }
    });
    auto count = [&] {
        std::lock_guard lock(m);
        return seen.size();
    };
    // The clock has not moved yet, so this first state does not depend on a poll.
    ASSERT_TRUE(loop.executor.runUntil([&] { return count() == 1; }));
    loop.advance(0.1);
    EXPECT_EQ(count(), 2u);
    // Time passes with nothing changed, so no further state is sent and the count stays at 2.
    loop.advance(0.3);
    EXPECT_EQ(count(), 2u);
    client.seek(2.0);
    loop.advance(0.1);
    // An assertion and not an expectation, because seen[2] is read below.
    ASSERT_EQ(count(), 3u);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(seen[2].currentTime, 2.0);
    }
    consumer.cancel();
    // The task holds the stream, the mutex and the vector by reference, so it must have ended
    // before they go out of scope.
    consumer.join();
    loop.advance(0.5);
}

TEST(PlaybackClientStateTests, EqualityAndValues) {
    PlaybackClientState a;
    a.waveformData = {0.1, 0.2};
    auto b = a;
    // One element off by 0.01 is enough to make two states differ, so a changed waveform counts as
    // a change.
    b.waveformData[1] = 0.21;
    EXPECT_NE(a, b);
    EXPECT_EQ(PlaybackClientState{}.playbackRate, 1.0);

    auto preview = AudioPlaybackClient::previewValue();
    auto s = preview.getState();
    EXPECT_EQ(s.currentTime, 30);
    EXPECT_EQ(s.duration, 120);
    ASSERT_EQ(s.waveformData.size(), 100u);
    for (double v : s.waveformData) EXPECT_TRUE(v >= 0.2 && v <= 1.0);
    // The preview's stream ends at once, without sending a state.
    EXPECT_FALSE(preview.observeState().next().has_value());
}
