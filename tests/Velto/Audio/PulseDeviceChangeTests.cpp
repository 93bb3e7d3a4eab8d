// Dictations whose microphone goes away under them, on a private PulseAudio daemon.
#include <gtest/gtest.h>

#include "AudioAppTestSupport.h"
#include "platform/audio/AudioDeviceService.h"
#include "tests/Velto/Audio/PulseRecorder.h"
#include "tests/platform/audio/AudioTestSupport.h"

using namespace velto;
using namespace std::chrono_literals;
using platform::audio::stableDeviceId;
using platform::audio::test::PulseTestServer;

// The microphone is unplugged once its capture has started but before the recording is
// published on the main thread (the start's round trips run on a task): the failure reaches
// the main thread first. The recording that then starts reports it, rather than showing a
// live recording of a microphone that is gone.
TEST(PulseDeviceChange, AMicrophoneLostWhileTheRecordingStartsIsReportedOnceItHasStarted) {
    if (auto reason = PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
    auto& server = PulseTestServer::shared();
    rt::ManualMainExecutor executor{rt::ContinuousClock::shared()};
    rt::ScopedMainExecutor scope{executor};
    test::TempDir tmp;
    std::uint32_t module = server.loadModule(
        "module-null-source", "source_name=velto_test_usb_mic description=\"USB Microphone\"");
    velto::testing::PulseRecorder pulse(executor, tmp.path(), server.options());
    auto& actor = *pulse.actor;
    auto& recorder = actor.recorder();
    pulse.devices->selectDevice(stableDeviceId("velto_test_usb_mic"));

    actor.prepareStart();
    recorder.openInput();
    ASSERT_TRUE(recorder.audioEngine().isRunning());
    server.unloadModule(module);
    // The failure is handled on the main thread before the start's last step. The capture's
    // stop (nothing left to stop) waits for its lock, which the server's callback holds until
    // it has posted the failure.
    ASSERT_TRUE(executor.runUntil([&] { return !recorder.audioEngine().isRunning(); }, 10s));
    recorder.audioEngine().stop();
    executor.drain();
    auto stream = actor.finishStart();
    EXPECT_TRUE(recorder.isRecording.get());

    ASSERT_TRUE(executor.runUntil([&] { return recorder.error.get().has_value(); }, 2s))
        << "a recording of a microphone that is gone";
    const std::string expected =
        "Recording failed: The audio device \"USB Microphone\" was disconnected.";
    EXPECT_EQ(recorder.error.get()->description(), expected);
    // The dictation's events carry it (its error card); the cancel ends the stream.
    actor.cancelRecording();
    std::optional<std::string> reported;
    while (auto event = stream.next())
        if (auto* e = std::get_if<AudioEvent::error>(&event->value)) reported = e->message;
    EXPECT_EQ(reported, expected);
}
