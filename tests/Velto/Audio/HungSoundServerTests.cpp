// A sound server that hangs without going away (its daemon stopped with SIGSTOP): the launch, the
// microphone list and a dictation's start go on on the main thread, and the work waits on tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioDeviceClient.h"
#include "Velto/Audio/AudioDeviceManager.h"
#include "Velto/Audio/AudioPlaybackManager.h"
#include "platform/audio/AudioDeviceService.h"
#include "platform/audio/AudioFileWriter.h"
#include "runtime/Clock.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Task.h"
#include "tests/Velto/Audio/PulseRecorder.h"
#include "tests/platform/audio/AudioTestSupport.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/StoppedKeyring.h"

using namespace velto;
using namespace std::chrono_literals;
using platform::audio::stableDeviceId;
using platform::audio::test::PulseTestServer;

namespace {

// The hardware over the sound server, counting the readings made on the main thread.
class MainThreadReadings final : public AudioHardware {
public:
    MainThreadReadings(std::shared_ptr<AudioHardware> inner, rt::MainExecutor& main)
        : inner_(std::move(inner)), main_(main) {}
    std::vector<platform::audio::InputDevice> inputDevices() override {
        count();
        return inner_->inputDevices();
    }
    std::optional<std::uint32_t> defaultInputDeviceID() override {
        count();
        return inner_->defaultInputDeviceID();
    }
    rt::Subscription observeDeviceList(std::function<void()> onChange) override {
        count();
        return inner_->observeDeviceList(std::move(onChange));
    }
    std::atomic<int> onMain{0};

private:
    void count() {
        if (main_.isMainThread()) ++onMain;
    }
    std::shared_ptr<AudioHardware> inner_;
    rt::MainExecutor& main_;
};

struct HungSoundServer : ::testing::Test {
    rt::ManualMainExecutor executor{rt::ContinuousClock::shared()};  // this thread is the main one
    rt::ScopedMainExecutor scope{executor};
    NotificationCenter center;
    PulseTestServer* server = nullptr;
    const std::uint32_t mic = stableDeviceId("velto_test_mic");
    // Shorter than the server options' 5-second time-out: a main thread that waited for the
    // server returns only once the safety net has resumed it.
    static constexpr auto hold = 3s;

    void SetUp() override {
        if (auto reason = PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
        server = &PulseTestServer::shared();
        ASSERT_GT(server->daemonPid(), 0);
    }
    void TearDown() override { rt::waitForTasksToRest(); }

    std::shared_ptr<MainThreadReadings> hardware(
        std::shared_ptr<platform::audio::AudioDeviceService> service) {
        return std::make_shared<MainThreadReadings>(makeAudioHardware(service),
                                                    executor);
    }
    static bool lists(const AudioDeviceManager& m, std::uint32_t id) {
        for (auto& d : *m.inputDevices)
            if (d.id == id) return true;
        return false;
    }
};

}  // namespace

// At launch, with the server hung before the first connection: the manager is made at once and
// the list arrives once the server answers.
TEST_F(HungSoundServer, TheLaunchDoesNotWaitForTheDeviceList) {
    auto service = std::make_shared<platform::audio::AudioDeviceService>(server->options(),
                                                                         &executor);
    auto readings = hardware(service);
    velto::testing::StoppedDaemon stopped(server->daemonPid(), hold);
    auto manager = AudioDeviceManager::make(
        {readings, std::make_shared<rt::InMemoryPreferenceStore>(), &center, &executor});
    EXPECT_TRUE(stopped.stopped()) << "the launch waited for the sound server";
    EXPECT_TRUE(manager->inputDevices->empty());
    executor.drain();
    EXPECT_TRUE(stopped.stopped()) << "the main thread waited for the sound server";
    stopped.resume();
    ASSERT_TRUE(executor.runUntil([&] { return lists(*manager, mic); }, 20s));
    EXPECT_EQ(manager->selectedDeviceID.get(), manager->currentDevice()->id);
    EXPECT_EQ(readings->onMain.load(), 0);
}

// The settings' microphone list refreshes from a task: the round trip is the task's, and the
// list it reads back is the new one.
TEST_F(HungSoundServer, TheMicrophoneListIsReadOffTheMainThread) {
    auto service = std::make_shared<platform::audio::AudioDeviceService>(server->options(),
                                                                         &executor);
    auto readings = hardware(service);
    auto manager = AudioDeviceManager::make(
        {readings, std::make_shared<rt::InMemoryPreferenceStore>(), &center, &executor});
    ASSERT_TRUE(executor.runUntil([&] { return lists(*manager, mic); }, 20s));
    auto client = AudioDeviceClient::forManager([manager] { return manager; });

    velto::testing::StoppedDaemon stopped(server->daemonPid(), hold);
    auto loaded = rt::Task::detached([client] {
        client.refreshDevices();
        return client.getInputDevices();
    });
    ASSERT_TRUE(executor.runUntil([&] { return loaded.isFinished(); }, 20s));
    bool listed = false;
    for (auto& d : loaded.value()) listed = listed || d.id == mic;
    EXPECT_TRUE(listed);
    EXPECT_EQ(readings->onMain.load(), 0) << "the main thread asked the sound server";
}

// A dictation's start from its task, with the server hung after the list was read: the main
// thread sees the start under way while the server is still stopped, and once it answers the
// recording starts with its format first.
TEST_F(HungSoundServer, ADictationStartDoesNotHoldTheMainThread) {
    TempDir tmp;
    velto::testing::PulseRecorder pulse(executor, tmp.path(), server->options());
    ASSERT_TRUE(lists(*pulse.devices, mic));
    pulse.devices->selectDevice(mic);
    auto client = pulse.client();

    std::optional<bool> stoppedWhileStarting;
    {
        velto::testing::StoppedDaemon stopped(server->daemonPid(), hold);
        auto started = rt::Task::detached([client] { return client.startRecording(); });
        ASSERT_TRUE(executor.runUntil(
            [&] {
                if (!stoppedWhileStarting && (pulse.recorder->isStarting() ||
                                              pulse.recorder->isRecording.get()))
                    stoppedWhileStarting = stopped.stopped();
                return started.isFinished();
            },
            20s));
        EXPECT_EQ(stoppedWhileStarting, true) << "the main thread waited for the sound server";
        auto stream = started.value();
        EXPECT_TRUE(pulse.recorder->isRecording.get());
        auto first = stream.next();
        ASSERT_TRUE(first.has_value());
        EXPECT_TRUE(std::holds_alternative<AudioEvent::formatInfo>(first->value));
    }
    pulse.recorder->cancelRecording();
    executor.drain();
}

// A quick press: the dictation's stop comes from its task while the start still waits on the
// server, and stops the recording that start makes instead of finding none.
TEST_F(HungSoundServer, AStopWhileTheStartWaitsStopsTheRecordingItMakes) {
    TempDir tmp;
    velto::testing::PulseRecorder pulse(executor, tmp.path(), server->options());
    ASSERT_TRUE(lists(*pulse.devices, mic));
    pulse.devices->selectDevice(mic);
    auto client = pulse.client();

    velto::testing::StoppedDaemon stopped(server->daemonPid(), hold);
    auto started = rt::Task::detached([client] { return client.startRecording(); });
    ASSERT_TRUE(executor.runUntil([&] { return pulse.recorder->isStarting(); }, 20s));
    auto stop = rt::Task::detached([client]() -> std::string {
        try {
            return client.stopRecording().string();
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    });
    // The server resumes by itself after the hold; the stop must not have run before the start.
    ASSERT_TRUE(executor.runUntil([&] { return started.isFinished() && stop.isFinished(); }, 20s));
    const auto file = stop.value();
    EXPECT_EQ(file.rfind("failed: ", 0), std::string::npos) << file;
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    EXPECT_FALSE(pulse.recorder->isRecording.get());
    executor.drain();
}

// History playback's first play makes the player, which reaches the sound server, and opens the
// recording: the main thread goes on while the server does not answer, and the recording is
// loaded once it does.
TEST_F(HungSoundServer, APlaybackLoadDoesNotHoldTheMainThread) {
    TempDir tmp;
    const auto file = tmp.path() / "recording.wav";
    {
        platform::audio::AudioFileSettings settings;
        settings.format = {16'000, 1};
        platform::audio::AudioFileWriter writer(file, settings);
        writer.write(makeBuffer(settings.format, 16'000, [](int, std::size_t) { return 0.1f; }));
        writer.finish();
    }
    velto::testing::ScopedEnv pulseServer("PULSE_SERVER", server->options().server);
    std::atomic<bool> playerMade{false};
    auto manager = AudioPlaybackManager::make({.makePlayer =
                                                   [&] {
                                                       playerMade = true;
                                                       executor.post([] {});  // the main loop looks again now
                                                       return makeServerPlaybackPlayer();
                                                   },
                                               .executor = &executor});
    std::optional<bool> stoppedOnceMade;
    {
        velto::testing::StoppedDaemon stopped(server->daemonPid(), hold);
        auto loaded = rt::Task::detached([manager, file] { manager->load(file); });
        ASSERT_TRUE(executor.runUntil(
            [&] {
                if (!stoppedOnceMade && playerMade) stoppedOnceMade = stopped.stopped();
                return loaded.isFinished();
            },
            20s));
        EXPECT_EQ(stoppedOnceMade, true) << "the main thread waited for the sound server";
        loaded.value();
    }
    EXPECT_TRUE(manager->hasPlayer());
    EXPECT_EQ(manager->currentURL(), file);
    EXPECT_NEAR(manager->duration.get(), 1.0, 1e-6);
    EXPECT_FALSE(manager->isLoading.get());
}
