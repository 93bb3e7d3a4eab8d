// The dictation's capture on a machine where no sound server runs. Alone in its executable:
// the process's shared device service must meet no server from its first use.
#include <gtest/gtest.h>

#include <filesystem>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioPermissions.h"
#include "tests/Velto/Audio/PulseRecorder.h"
#include "tests/support/ScopedEnv.h"

using namespace velto;
using namespace velto::test;

// PulseAudio has no capture permission to refuse: without a server the start says that the
// sound server is missing, at once, and no alert sends the person after a permission.
TEST(NoSoundServer, ADictationStartSaysTheSoundServerIsMissingAndShowsNoPermissionAlert) {
    velto::testing::ScopedEnv nowhere("PULSE_SERVER", "unix:/nonexistent/velto/native");
    MainLoop loop;
    TempDir tmp;
    int alerts = 0;
    auto permissions = AudioPermissions::liveEnvironment();
    permissions.presentAlert = [&alerts](const PermissionAlert& alert) {
        ++alerts;
        return static_cast<int>(alert.buttons.size()) - 1;
    };
    AudioPermissions::shared().install(permissions);
    velto::testing::PulseRecorder pulse(loop.executor, tmp.path());
    EXPECT_TRUE(pulse.devices->inputDevices->empty());

    try {
        pulse.recorder->startRecording();
        FAIL() << "recording without a sound server";
    } catch (const AudioRecorderError& e) {
        EXPECT_EQ(e.description().rfind("Recording failed: The sound server is not available (", 0),
                  0u)
            << e.description();
    }
    EXPECT_EQ(alerts, 0);
    EXPECT_FALSE(pulse.recorder->isRecording.get());
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "no recording file is left behind";
    AudioPermissions::shared().install(AudioPermissions::liveEnvironment());
}
