// Barge-in over the assistant's voice, through the echo canceller in a simulated room, on the
// test clock (EchoPathSimulation.h).
#include <gtest/gtest.h>

#include "tests/Velto/Services/Realtime/EchoPathSimulation.h"

namespace velto {
namespace {

// The user speaking 6 dB below the assistant's echo interrupts within 0.5 s of their speech and
// not before they make a sound; the assistant's own echo, for 10 s, never does.
TEST(RealtimeBargeIn, AUserBelowTheEchoInterruptsAndTheEchoAloneNever) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto run = test::runEchoPath({.seconds = 4.5, .userDb = -6.0, .seed = seed});
        ASSERT_TRUE(run.userFirstSound && run.userOnset);
        ASSERT_TRUE(run.bargeInAt) << "no barge-in";
        EXPECT_GE(*run.bargeInAt, *run.userFirstSound) << "interrupted before the user spoke";
        EXPECT_LE(*run.bargeInAt - *run.userOnset, 0.5);

        const auto alone = test::runEchoPath({.seconds = 10, .seed = seed});
        EXPECT_FALSE(alone.bargeInAt) << "the echo interrupted at " << alone.bargeInAt.value_or(0) << " s";
    }
}

// The canceller takes as much off a user well below the echo as off the echo itself, and goes on
// doing so after the assistant falls silent; once the assistant's echo has died away, what the
// microphone hears is the user. (Before, the user 12 dB below the echo in this room, who speaks
// on into the assistant's pause, did not interrupt within 2 s.)
TEST(RealtimeBargeIn, AUserFarBelowTheEchoInterruptsInTheAssistantsPause) {
    const auto run = test::runEchoPath({.seconds = 6, .userDb = -12.0, .seed = 2});
    ASSERT_TRUE(run.userFirstSound && run.userOnset);
    ASSERT_TRUE(run.bargeInAt) << "no barge-in";
    EXPECT_GE(*run.bargeInAt, *run.userFirstSound) << "interrupted before the user spoke";
    EXPECT_LE(*run.bargeInAt - *run.userOnset, 2.0);
}

// The speakers grow louder while the assistant speaks, behind the canceller's back, or distort:
// what the canceller leaves of its echo jumps far above what was learnt, and it is still never
// taken for the user. (Before, a 10 dB step interrupted in 17 of 20 trials.)
TEST(RealtimeBargeIn, TheEchoGrowingLouderNeverInterrupts) {
    struct Case {
        const char* name;
        test::EchoPathScenario scenario;
    } cases[] = {
        {"a 10 dB step", {.seconds = 8, .volumeChangeDb = 10}},
        {"10 dB over 0.3 s", {.seconds = 8, .volumeChangeDb = 10, .volumeRampSeconds = 0.3}},
        {"a saturating loudspeaker", {.seconds = 8, .loudspeakerDrive = 4}},
    };
    for (const auto& c : cases)
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            auto scenario = c.scenario;
            scenario.seed = seed;
            const auto run = test::runEchoPath(scenario);
            EXPECT_FALSE(run.bargeInAt) << "the echo interrupted at " << run.bargeInAt.value_or(0) << " s";
        }
}

}  // namespace
}  // namespace velto
