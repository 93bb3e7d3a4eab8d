#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "platform/audio/AudioError.h"
#include "platform/audio/EchoCanceller.h"
#include "tests/support/SpeechLikeSignal.h"

namespace velto::platform::audio {
namespace {

TEST(EchoCanceller, RunsOnlyAtTheRatesItSupports) {
    for (int rate : {8000, 16000, 32000, 48000}) {
        EchoCanceller canceller(rate);
        EXPECT_EQ(canceller.blockFrames(), static_cast<std::size_t>(rate / 100)) << rate;
    }
    for (int rate : {0, 44100, 96000, -48000}) EXPECT_THROW(EchoCanceller{rate}, AudioError) << rate;
}

// The engine learns the sound server's latency only once its streams run, so the hint arrives
// from another thread while blocks are processed (a data race before, under ThreadSanitizer).
TEST(EchoCanceller, TakesTheDelayHintFromAnotherThreadWhileProcessing) {
    EchoCanceller canceller(48000);
    std::vector<float> played(canceller.blockFrames(), 0.25f);
    std::vector<float> heard(canceller.blockFrames(), 0.25f);
    std::thread hints([&] {
        for (int delay = 0; delay < 400; delay += 2) canceller.setStreamDelayMs(delay);
    });
    for (int i = 0; i < 200; ++i) {
        canceller.analyzePlayback(played);
        canceller.processCapture(heard);
    }
    hints.join();
    for (float sample : heard) EXPECT_TRUE(std::isfinite(sample));
}

// A speaker 250 ms late behind streams that say 30 ms (a Bluetooth-like device): once the engine
// has measured that delay in the echo and tells it, the canceller takes the echo away within a
// few seconds of speech (75 dB here; 80 dB told 20 ms early). (Its own search for the delay, near
// the streams' figure, which it no longer does, took 3.5 dB off in 8 s.)
TEST(EchoCanceller, TakesAMeasuredDelayAsItIs) {
    constexpr int rate = 48000;
    constexpr double seconds = 8;
    const auto voice = velto::test::speechLike(seconds, rate, {}, 0.1f);
    const std::size_t late = rate / 4;
    EchoCanceller canceller(rate);
    canceller.setStreamDelayMs(30);
    const std::size_t frames = canceller.blockFrames();
    double heardEnergy = 0, leftEnergy = 0;
    for (std::size_t at = 0; at + frames <= voice.size(); at += frames) {
        // The delay shows in the echo after the first 2 s.
        if (at == 2 * rate) canceller.setStreamDelayMs(250);
        std::vector<float> played(voice.begin() + static_cast<std::ptrdiff_t>(at),
                                  voice.begin() + static_cast<std::ptrdiff_t>(at + frames));
        std::vector<float> heard(frames, 0.0f);
        for (std::size_t i = 0; i < frames; ++i)
            if (at + i >= late) heard[i] = 0.7f * voice[at + i - late];
        canceller.analyzePlayback(played);
        if (at >= 5 * rate)
            for (float s : heard) heardEnergy += double(s) * s;
        canceller.processCapture(heard);
        if (at >= 5 * rate)
            for (float s : heard) leftEnergy += double(s) * s;
    }
    ASSERT_GT(heardEnergy, 0);
    EXPECT_GT(10 * std::log10(heardEnergy / std::max(leftEnergy, 1e-12)), 20) << "dB taken off the echo";
}

}  // namespace
}  // namespace velto::platform::audio
