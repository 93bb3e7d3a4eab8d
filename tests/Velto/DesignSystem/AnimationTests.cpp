/*
 * Checks the animation curves as plain functions of elapsed seconds, and the value that runs along
 * them. The curves are compared with fixed numbers and the theme's presets by their shape. The
 * animated value is asked at instants computed from one starting point, so no test waits.
 */
#include <gtest/gtest.h>

#include "VeltoCore/DesignSystem/Animation.h"
#include "VeltoCore/DesignSystem/VeltoTheme.h"

namespace velto::core {
namespace {

struct SpringCase {
    double response, damping, t, expected;
};

TEST(Spring, ValuesAtFixedTimes) {
    // At damping 1 the curve is 1 - (1 + wt)e^(-wt) with w = 2 pi / response. For response 0.4 at
    // 0.1 s, wt is 1.5708, which gives 1 - 2.5708 x 0.20788 = 0.4656.
    const SpringCase cases[] = {
        {0.4, 1.0, 0.1, 0.465584},   {0.4, 1.0, 0.4, 0.986399}, {0.5, 0.7, 0.25, 0.984087},
        {0.3, 0.85, 0.15, 0.894509}, {0.6, 0.6, 0.3, 1.055903}, {0.2, 0.9, 0.05, 0.493961},
        {0.4, 1.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.response << "/" << c.damping << " at " << c.t);
        EXPECT_NEAR(Animation::spring(c.response, c.damping).progress(c.t), c.expected, 1e-5);
    }
}

TEST(Spring, OvershootsOnlyBelowCriticalDamping) {
    double maxCritical = 0, maxBouncy = 0;
    for (int i = 0; i <= 2000; ++i) {
        const double t = i * 0.001;
        maxCritical = std::max(maxCritical, VeltoTheme::Animation::gentle.progress(t));
        maxBouncy = std::max(maxBouncy, VeltoTheme::Animation::playful.progress(t));
    }
    EXPECT_LE(maxCritical, 1.0);
    EXPECT_GT(maxBouncy, 1.05);
}

TEST(Spring, SettlesAndStaysAtTheTarget) {
    const Animation a = VeltoTheme::Animation::bouncy;
    const double end = a.totalDuration();
    EXPECT_GT(end, 0.5);
    EXPECT_LT(end, 3.0);
    EXPECT_EQ(a.progress(end), 1.0);
    EXPECT_EQ(a.progress(end + 10), 1.0);
    // Just before the end the spring is already this close, so landing on exactly 1.0 makes no
    // visible jump.
    EXPECT_NEAR(a.progress(end - 0.01), 1.0, 2e-3);
}

TEST(TimingCurves, ShapesAndDelay) {
    EXPECT_DOUBLE_EQ(VeltoTheme::Animation::linearFast.progress(0.05), 0.5);
    EXPECT_NEAR(Animation::easeOut(1).progress(0.3), 0.445186, 1e-5);
    EXPECT_NEAR(Animation::easeInOut(1).progress(0.25), 0.129162, 1e-5);
    EXPECT_NEAR(Animation::easeInOut(1).progress(0.5), 0.5, 1e-9);
    EXPECT_NEAR(Animation::easeIn(1).progress(0.5), 0.315357, 1e-5);
    EXPECT_EQ(VeltoTheme::Animation::smooth.progress(0.25), 1.0);
    const Animation delayed = VeltoTheme::Animation::linearFast.delayed(0.2);
    EXPECT_EQ(delayed.progress(0.2), 0.0);
    // 0.05 s into a 0.1 s line once the 0.2 s delay is over.
    EXPECT_DOUBLE_EQ(delayed.progress(0.25), 0.5);
    EXPECT_NEAR(delayed.totalDuration(), 0.3, 1e-12);
}

TEST(AnimatedValue, FollowsTheInjectedClockAndRetargetsFromWhereItStands) {
    rt::TestClock clock;
    const rt::Instant t0 = clock.now();
    AnimatedValue v(0);
    v.animate(10, Animation::linear(1), t0);
    EXPECT_DOUBLE_EQ(v.value(t0 + rt::seconds(0.25)), 2.5);
    // Turning back half way starts from the value reached, not from the old start.
    v.animate(0, Animation::linear(1), t0 + rt::seconds(0.5));
    EXPECT_DOUBLE_EQ(v.value(t0 + rt::seconds(0.5)), 5.0);
    EXPECT_DOUBLE_EQ(v.value(t0 + rt::seconds(1.0)), 2.5);
    EXPECT_TRUE(v.isAnimating(t0 + rt::seconds(1.0)));
    EXPECT_FALSE(v.isAnimating(t0 + rt::seconds(1.6)));
    EXPECT_DOUBLE_EQ(v.value(t0 + rt::seconds(5)), 0.0);
    // Setting a value ends the animation, so even the earliest instant now reads 3.
    v.set(3);
    EXPECT_DOUBLE_EQ(v.value(t0), 3.0);
}

}  // namespace
}  // namespace velto::core
