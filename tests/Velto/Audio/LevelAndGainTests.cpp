// Display levels and automatic gain: the numbers the meter and the recorder depend on.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioWaveformProcessor.h"

using namespace velto;
using namespace velto::test;
using platform::audio::AudioFormat;

namespace {

constexpr AudioFormat mono48k{48'000, 1};

struct Meter : ::testing::Test {
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    AudioWaveformProcessor meter{50, clock};

    std::vector<double> feed(float rms, std::size_t frames = 1024) {
        auto buffer = constantBuffer(mono48k, frames, rms);
        return meter.process(buffer);
    }
};

}  // namespace

TEST_F(Meter, LimiterMapsSliceRMSToRawLevels) {
    // From a reset meter the first buffer rises by the attack weight: level = 0.4 × raw.
    struct Case {
        float rms;
        float raw;
    };
    for (Case c : {Case{0.12f, 1.0f / 2.2f}, Case{0.36f, 3.0f / 4.2f}, Case{0.0f, 0.0f}}) {
        meter.reset();
        feed(c.rms);
        for (float level : meter.previousLevels())
            EXPECT_NEAR(level, 0.4f * c.raw, 1e-5) << "rms " << c.rms;
    }
}

TEST_F(Meter, SilenceAfterResetShowsTheFloorOnEveryBar) {
    clock->advance(rt::seconds(0.37));  // any ripple phase
    auto levels = feed(0.0f);
    ASSERT_EQ(levels.size(), 50u);
    for (double v : levels) EXPECT_EQ(v, 0.08f);
}

TEST_F(Meter, QuietBarsRippleAndLoudOnesDoNot) {
    // Slice RMS 0.048 gives raw 0.25 and a first level of exactly 0.1, within the ripple band.
    auto quiet = feed(0.048f);
    for (std::size_t j = 0; j < quiet.size(); ++j)
        EXPECT_NEAR(quiet[j], std::max(0.08, 0.1 + std::sin(static_cast<double>(j) * 0.2) * 0.03),
                    1e-5)
            << j;
    meter.reset();
    auto loud = feed(0.36f);  // level 0.2857: above the band while the input is not silent
    for (double v : loud) EXPECT_NEAR(v, 0.4 * 3.0 / 4.2, 1e-5);
}

TEST_F(Meter, LoudBarHoldsItsPeakThenDecays) {
    feed(0.36f);
    const float peak = meter.previousLevels()[0];
    std::vector<float> shown;
    for (int i = 0; i < 4; ++i) {
        clock->advance(rt::seconds(0.1));
        feed(0.0f);
        shown.push_back(meter.previousLevels()[0]);
    }
    // Held for 0.15 s of wall time (two buffers 0.1 s apart), then 0.92 per buffer.
    EXPECT_FLOAT_EQ(shown[0], peak);
    EXPECT_FLOAT_EQ(shown[1], peak);
    EXPECT_NEAR(shown[2], peak * 0.92f, 1e-6);
    EXPECT_NEAR(shown[3], peak * 0.92f * 0.92f, 1e-6);
}

TEST_F(Meter, SlicesFollowTheFrameCount) {
    // 10 frames for 50 bars: one frame each for the first ten, nothing for the rest.
    auto few = makeBuffer(mono48k, 10, [](int, std::size_t) { return 0.36f; });
    meter.process(few);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(meter.previousLevels()[i] > 0, i < 10) << i;

    // 1024 frames for 50 bars: 20 frames a bar; frames 1000 to 1023 are not metered.
    meter.reset();
    auto tail =
        makeBuffer(mono48k, 1024, [](int, std::size_t i) { return i >= 1000 ? 1.0f : 0.0f; });
    meter.process(tail);
    for (float level : meter.previousLevels()) EXPECT_EQ(level, 0.0f);
}

TEST_F(Meter, OnlyChannelZeroIsMeteredAndEmptyBuffersDecay) {
    auto stereo =
        makeBuffer({48'000, 2}, 1024, [](int c, std::size_t) { return c == 1 ? 0.5f : 0.0f; });
    meter.process(stereo);
    for (float level : meter.previousLevels()) EXPECT_EQ(level, 0.0f);

    feed(0.36f);
    const float level = meter.previousLevels()[3];
    platform::audio::PcmBuffer empty(mono48k, 16);
    meter.process(empty);
    EXPECT_NEAR(meter.previousLevels()[3], level * 0.85f, 1e-6);
}

TEST_F(Meter, RipplePhaseFollowsWallTime) {
    clock->advance(rt::seconds(0.5));
    feed(0.0f);
    EXPECT_NEAR(meter.breathingPhase(), 1.5 * std::numbers::pi, 1e-5);
    clock->advance(rt::seconds(0.5));
    feed(0.0f);
    EXPECT_NEAR(meter.breathingPhase(), std::numbers::pi, 1e-5);  // 3π wraps once
}

TEST(AutoGain, CoefficientsFollowTheSampleRate) {
    struct Case {
        double rate;
        float attack;
        float release;
    };
    for (Case c : {Case{48'000, 0.19211f, 0.041769f}, Case{44'100, 0.20721f, 0.045378f},
                   Case{16'000, 0.47271f, 0.12015f}}) {
        AutoGainController gain;
        float g1 = gain.process(0.2f, c.rate);
        EXPECT_NEAR(gain.smoothedRMS / 0.2f, c.attack, 2e-5) << c.rate;
        // A quieter buffer than the average moves the gain with the release coefficient.
        float smoothedBefore = gain.smoothedRMS;
        float g2 = gain.process(0.006f, c.rate);
        float smoothed = smoothedBefore * (1 - c.attack) + 0.006f * c.attack;
        float desired = std::min(6.0f, 0.1f / smoothed);
        EXPECT_NEAR((g2 - g1) / (desired - g1), c.release, 2e-5) << c.rate;
    }
}

TEST(AutoGain, SteadyInputsGiveTheExpectedGainCurves) {
    AutoGainController quiet;
    std::vector<float> gains;
    for (int i = 0; i < 60; ++i) gains.push_back(quiet.process(0.02f, 48'000));
    EXPECT_NEAR(gains[0], 1.961f, 1e-3);
    EXPECT_NEAR(gains[1], 2.737f, 1e-3);
    EXPECT_NEAR(gains[2], 3.364f, 1e-3);
    EXPECT_NEAR(gains[49], 5.0f, 0.01f);

    AutoGainController loud;
    gains.clear();
    for (int i = 0; i < 12; ++i) gains.push_back(loud.process(0.2f, 48'000));
    EXPECT_NEAR(gains[0], 1.308f, 1e-3);
    EXPECT_NEAR(gains[1], 1.333f, 1e-3);
    EXPECT_NEAR(gains[11], 1.041f, 1e-3);
}

TEST(AutoGain, SilenceLeavesTheGainAlone) {
    AutoGainController gain;
    gain.process(0.02f, 48'000);
    const float g = gain.currentGain, s = gain.smoothedRMS;
    for (float rms : {0.005f, 0.001f, 0.0f}) {
        EXPECT_EQ(gain.process(rms, 48'000), g);
        EXPECT_EQ(gain.smoothedRMS, s);
    }
}
