// The microphone list and the user's choice over a private PulseAudio daemon that goes away and
// comes back while the application runs.
#include <gtest/gtest.h>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioDeviceManager.h"
#include "platform/audio/AudioDeviceService.h"
#include "runtime/PreferenceStore.h"
#include "tests/platform/audio/AudioTestSupport.h"

using namespace velto;
using platform::audio::stableDeviceId;
using platform::audio::test::PulseTestServer;

namespace {


struct ChoiceAcrossAnOutage : ::testing::TestWithParam<bool> {
    rt::ManualMainExecutor executor{rt::ContinuousClock::shared()};
    rt::ScopedMainExecutor scope{executor};
    NotificationCenter center;
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    PulseTestServer* server = nullptr;
    const std::uint32_t mic = stableDeviceId("velto_test_mic");
    const std::uint32_t other = stableDeviceId("velto_test_other_mic");

    void SetUp() override {
        if (auto reason = PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
        server = &PulseTestServer::shared();
    }
    std::shared_ptr<AudioDeviceManager> makeManager(
        std::shared_ptr<platform::audio::AudioDeviceService> service) {
        auto manager = AudioDeviceManager::make({makeAudioHardware(std::move(service)), defaults,
                                                 &center, &executor});
        // The list is read on a task.
        executor.runUntil([&] { return !manager->isRefreshing(); }, std::chrono::seconds(20));
        return manager;
    }
    // The server is back with another microphone, made the default before the application
    // has read the list again (as when the desktop's own microphone wins after a restart).
    void startWithAnotherDefault() {
        server->start();
        server->loadModule("module-null-source", "source_name=velto_test_other_mic");
        platform::audio::AudioDeviceService admin(server->options(), &executor);
        admin.setDefaultInputDevice(other);
    }
    static bool lists(const AudioDeviceManager& m, std::uint32_t id) {
        for (auto& d : *m.inputDevices)
            if (d.id == id) return true;
        return false;
    }
};

}  // namespace

// The microphone a person chose stays chosen while the sound server is away (restarted, or
// not yet started when the application launched), instead of falling to whatever is the
// default when the server is back.
TEST_P(ChoiceAcrossAnOutage, TheChosenMicrophoneIsStillChosenWhenTheServerIsBack) {
    const bool atLaunch = GetParam();
    auto service = std::make_shared<platform::audio::AudioDeviceService>(server->options(),
                                                                         &executor);
    std::shared_ptr<AudioDeviceManager> manager;
    if (atLaunch) {
        defaults->set(AudioDeviceManager::selectedDeviceKey, static_cast<std::int64_t>(mic));
        server->stop();
        manager = makeManager(service);
        EXPECT_TRUE(manager->inputDevices->empty());
    } else {
        manager = makeManager(service);
        manager->selectDevice(mic);
        server->stop();
        ASSERT_TRUE(executor.runUntil([&] { return manager->inputDevices->empty(); },
                                      std::chrono::seconds(10)));
        EXPECT_EQ(manager->selectedDeviceID.get(), mic) << "the list is unknown, not empty";
    }

    startWithAnotherDefault();
    ASSERT_TRUE(executor.runUntil([&] { return lists(*manager, other) && lists(*manager, mic); },
                                  std::chrono::seconds(10)));
    EXPECT_EQ(manager->selectedDeviceID.get(), mic);
    EXPECT_EQ(manager->currentDevice()->id, mic);
    EXPECT_EQ(defaults->integer(AudioDeviceManager::selectedDeviceKey), mic);

    // Leave the server as the other tests know it.
    server->restart();
}

INSTANTIATE_TEST_SUITE_P(Outages, ChoiceAcrossAnOutage, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "atLaunch" : "whileRunning"; });
