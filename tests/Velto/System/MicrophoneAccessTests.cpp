// Microphone access as the walk-through asks for it, over a private PulseAudio daemon: the sound
// server asks no consent, so access is a microphone to record from.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Velto/Audio/AudioDeviceManager.h"
#include "Velto/Audio/NotificationCenter.h"
#include "Velto/System/PermissionsClient.h"
#include "platform/audio/AudioDeviceService.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "runtime/PreferenceStore.h"
#include "tests/platform/audio/AudioTestSupport.h"

using namespace velto;
using platform::audio::test::PulseTestServer;
using namespace std::chrono_literals;

namespace {

enum class Microphones { plugged, unplugged, noSoundServer };

struct MicrophoneAccess : ::testing::TestWithParam<Microphones> {
    rt::ManualMainExecutor executor{rt::ContinuousClock::shared()};
    rt::ScopedMainExecutor scope{executor};
    NotificationCenter center;
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    PulseTestServer* server = nullptr;
    std::shared_ptr<AudioDeviceManager> manager;
    PermissionsClient permissions;

    void SetUp() override {
        if (auto reason = PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
        server = &PulseTestServer::shared();
        auto service =
            std::make_shared<platform::audio::AudioDeviceService>(server->options(), &executor);
        manager = AudioDeviceManager::make(
            {makeAudioHardware(std::move(service)), defaults, &center, &executor});
        ASSERT_TRUE(executor.runUntil([&] { return !manager->isRefreshing(); }, 20s));
        ASSERT_FALSE(manager->inputDevices->empty()) << "the daemon starts with its microphone";
        permissions = PermissionsClient::liveValue([this] { return manager; });
    }
    void TearDown() override {
        // Leave the server as the other tests know it.
        if (server && GetParam() != Microphones::plugged) server->restart();
    }

    // As the walk-through's effect asks: on a task of its own while the main loop runs.
    bool request() {
        std::atomic<int> answer{-1};
        std::thread asking([&] {
            answer = permissions.requestMicrophonePermission() ? 1 : 0;
            executor.post([] {});  // wakes the loop below
        });
        EXPECT_TRUE(executor.runUntil([&] { return answer >= 0; }, 20s));
        asking.join();
        return answer == 1;
    }
};

}  // namespace

// A microphone unplugged, or no sound server at all, is no access: the microphone page asks the
// person to set one up, where it said "Voice recording enabled!" with nothing to record from.
TEST_P(MicrophoneAccess, IsAMicrophoneToRecordFrom) {
    const bool plugged = GetParam() == Microphones::plugged;
    if (GetParam() == Microphones::unplugged)
        server->unloadModule(server->moduleOfSource("velto_test_mic"));
    if (GetParam() == Microphones::noSoundServer) server->stop();

    // The request reads the list afresh, and the checks after it see what it found.
    EXPECT_EQ(request(), plugged);
    EXPECT_EQ(permissions.hasMicrophonePermission(), plugged);
    EXPECT_EQ(permissions.checkMicrophonePermission(),
              plugged ? PermissionStatus::granted : PermissionStatus::denied);
}

INSTANTIATE_TEST_SUITE_P(Microphones, MicrophoneAccess,
                         ::testing::Values(Microphones::plugged, Microphones::unplugged,
                                           Microphones::noSoundServer),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Microphones::plugged: return std::string("plugged");
                                 case Microphones::unplugged: return std::string("unplugged");
                                 case Microphones::noSoundServer: return std::string("noServer");
                             }
                             return std::string();
                         });
