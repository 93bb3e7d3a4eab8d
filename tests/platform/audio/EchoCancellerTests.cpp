#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "platform/audio/AudioError.h"
#include "platform/audio/EchoCanceller.h"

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

}  // namespace
}  // namespace velto::platform::audio
