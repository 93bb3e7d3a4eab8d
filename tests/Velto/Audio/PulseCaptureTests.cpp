// A dictation-length capture through the audio client from the private PulseAudio daemon of
// scripts/test-env, whose microphone is a pipe source looping a 440 Hz WAV.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioDeviceManager.h"
#include "Velto/Audio/AudioPermissions.h"
#include "platform/audio/AudioDeviceService.h"
#include "platform/audio/AudioFileReader.h"
#include "runtime/Task.h"
#include "tests/Velto/Audio/PulseRecorder.h"

using namespace velto;
using namespace velto::test;
using platform::audio::PcmBuffer;

namespace {

struct PulseCapture : ::testing::Test {
    rt::ManualMainExecutor executor{rt::ContinuousClock::shared()};
    rt::ScopedMainExecutor scope{executor};
    TempDir tmp;
    std::unique_ptr<velto::testing::PulseRecorder> pulse;
    std::shared_ptr<AudioDeviceManager> devices;
    AudioRecorderActor* actor = nullptr;

    void SetUp() override {
        if (!velto::testing::PulseRecorder::available())
            GTEST_SKIP() << "no test sound server: run through scripts/test-env";
        pulse = std::make_unique<velto::testing::PulseRecorder>(executor, tmp.path());
        devices = pulse->devices;
        actor = pulse->actor.get();
    }
    void TearDown() override {
        devices.reset();
        actor = nullptr;
        pulse.reset();
    }
};

// Where `block` sits in one loop of the microphone's samples, or nothing when it is not there.
std::optional<std::size_t> offsetInLoop(const float* block, std::size_t n,
                                        const std::vector<float>& loop) {
    std::size_t best = 0;
    double bestError = 1e9;
    for (std::size_t k = 0; k < loop.size(); ++k) {
        double error = 0;
        for (std::size_t i = 0; i < 32 && error < bestError; ++i) {
            double d = block[i] - loop[(k + i) % loop.size()];
            error += d * d;
        }
        if (error < bestError) {
            bestError = error;
            best = k;
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(block[i] - loop[(best + i) % loop.size()]) > 1e-3) return std::nullopt;
    return best;
}

}  // namespace

TEST_F(PulseCapture, ADictationLengthRecordingHoldsTheMicrophonesAudio) {
    auto client = AudioRecorderActor::client([this]() -> AudioRecorderActor& { return *actor; });
    ASSERT_TRUE(client.checkPermission());
    ASSERT_TRUE(devices->selectedDeviceID.get().has_value());
    EXPECT_EQ(devices->currentDevice()->id, platform::audio::stableDeviceId("velto_test_mic"));

    auto stream = client.startRecording();
    std::mutex m;
    std::vector<AudioEvent> events;
    std::size_t frames = 0;
    auto consumer = rt::Task::detached([&] {
        while (auto e = stream.next()) {
            std::lock_guard lock(m);
            if (auto* b = std::get_if<AudioEvent::buffer>(&e->value))
                frames += b->data.buffer->frameLength();
            events.push_back(std::move(*e));
        }
    });
    const std::size_t wanted = 4 * 48'000;
    ASSERT_TRUE(executor.runUntil(
        [&] {
            std::lock_guard lock(m);
            return frames >= wanted;
        },
        std::chrono::seconds(20)));
    auto url = client.stopRecording();
    consumer.join();

    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (AudioEvent{AudioEvent::formatInfo{48'000, 1}}));
    bool sawLevels = false;
    for (auto& e : events)
        if (auto* l = std::get_if<AudioEvent::levels>(&e.value))
            sawLevels = sawLevels || std::any_of(l->values.begin(), l->values.end(),
                                                 [](double v) { return v > 0.2; });
    EXPECT_TRUE(sawLevels);
    for (auto& e : events)
        EXPECT_FALSE(std::holds_alternative<AudioEvent::error>(e.value)) << "a live microphone";

    // The stream carried the file's buffers in order: all of them but those captured between
    // the engine's start and the stream's set-up, which only the file holds.
    auto file = platform::audio::decodeAudioFile(url);
    ASSERT_EQ(file.sampleRate(), 48'000);
    ASSERT_EQ(file.channelCount(), 1);
    std::vector<float> streamed;
    for (auto& e : events)
        if (auto* b = std::get_if<AudioEvent::buffer>(&e.value))
            streamed.insert(streamed.end(), b->data.buffer->channel(0),
                            b->data.buffer->channel(0) + b->data.buffer->frameLength());
    ASSERT_GE(streamed.size(), wanted);
    ASSERT_GE(file.frameLength(), streamed.size());
    const std::size_t before = file.frameLength() - streamed.size();
    for (std::size_t i = 0; i < streamed.size(); ++i)
        ASSERT_EQ(file.channel(0)[before + i], streamed[i]) << i;

    // Once the automatic gain has settled (the tone is louder than its target), every block of
    // the recording is a stretch of the microphone's own samples.
    auto mic = platform::audio::decodeAudioFile(std::getenv("VELTO_PULSE_TEST_MIC_WAV"));
    std::vector<float> loop(mic.channel(0), mic.channel(0) + mic.frameLength());
    std::size_t matched = 0, blocks = 0;
    for (std::size_t start = 2 * 48'000; start + 4'800 <= file.frameLength();
         start += 4'800, ++blocks)
        matched += offsetInLoop(file.channel(0) + start, 4'800, loop).has_value();
    EXPECT_GE(blocks, 19u);
    EXPECT_EQ(matched, blocks);
}

