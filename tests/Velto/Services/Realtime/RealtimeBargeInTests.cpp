// Barge-in over the assistant's voice, through the echo canceller in a simulated room, on the
// test clock (EchoPathSimulation.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/Velto/Services/Realtime/EchoPathSimulation.h"

namespace velto {
namespace {

// The user speaking 6 dB below the assistant's echo interrupts within 1.5 s of their speech and
// not before they make a sound; the assistant's own echo, for 10 s, never does. (Within 0.5 s
// before the room's ringing counted as the echo: where the user starts in the assistant's soft
// passages and pauses, they now wait for that ringing to fall below them; within 1 s before the
// engine waited for the echo to show its delay, learning nothing of the residual until then.)
TEST(RealtimeBargeIn, AUserBelowTheEchoInterruptsAndTheEchoAloneNever) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto run = test::runEchoPath({.seconds = 6.5, .userDb = -6.0, .userStart = 5.0, .seed = seed});
        ASSERT_TRUE(run.userFirstSound && run.userOnset);
        ASSERT_TRUE(run.bargeInAt) << "no barge-in";
        EXPECT_GE(*run.bargeInAt, *run.userFirstSound) << "interrupted before the user spoke";
        EXPECT_LE(*run.bargeInAt - *run.userOnset, 1.5);

        const auto alone = test::runEchoPath({.seconds = 10, .seed = seed});
        EXPECT_FALSE(alone.bargeInAt) << "the echo interrupted at " << alone.bargeInAt.value_or(0) << " s";
    }
}

// The canceller takes as much off a user well below the echo as off the echo itself, and goes on
// doing so after the assistant falls silent; once the assistant's echo has died away, what the
// microphone hears is the user. How long that takes in this room is learnt in the assistant's
// pauses; where the two conflict, the assistant never cutting itself off wins, and this user
// may need to speak on for a few seconds. (Before the echo's dying away counted at all, this
// user, who speaks on into the assistant's pause, did not interrupt within 2 s; with it taken to
// die away in 0.3 s in any room, they did, but in rooms ringing longer the echo did too.)
TEST(RealtimeBargeIn, AUserFarBelowTheEchoInterruptsInTheAssistantsPause) {
    const auto run = test::runEchoPath({.seconds = 10, .userDb = -12.0, .userStart = 5.0, .seed = 2});
    ASSERT_TRUE(run.userFirstSound && run.userOnset);
    ASSERT_TRUE(run.bargeInAt) << "no barge-in";
    EXPECT_GE(*run.bargeInAt, *run.userFirstSound) << "interrupted before the user spoke";
    EXPECT_LE(*run.bargeInAt - *run.userOnset, 4.0);
}

// Rooms that ring for 0.5 to 0.8 s, their direct sound as loud as the reverberation or 10 dB
// above it: the assistant's echo, steady and then 10 dB louder from 4 s on, never interrupts it, nor
// opens a turn in the 2 s after its reply; a user 6 dB below the echo still interrupts, within 2 s
// in the first seconds of a session, while the engine waits for the echo to show its delay.
// (Before, the echo's tail, taken to die away in 0.3 s, counted as the user in the assistant's
// pauses: in the room that rings for 0.8 s with the direct sound as loud, 19 replies of 20 were cut.)
TEST(RealtimeBargeIn, InARoomThatRingsOnTheEchoNeverInterruptsAndTheUserStillDoes) {
    struct Room {
        double rt60, directToReverberantDb;
    } rooms[] = {{0.5, 0}, {0.6, 5}, {0.8, 0}, {0.8, 10}};
    for (const auto room : rooms) {
        SCOPED_TRACE("RT60 " + std::to_string(room.rt60) + " s, " + std::to_string(room.directToReverberantDb) + " dB");
        const auto reverberation = test::Reverberation::ringing(room.rt60, room.directToReverberantDb);
        const auto alone = test::runEchoPath({.seconds = 7, .reverberation = reverberation, .afterReply = 2,
                                              .seed = 1, .volumeChangeDb = 10, .volumeChangeAt = 4});
        EXPECT_FALSE(alone.bargeInAt) << "the echo interrupted at " << alone.bargeInAt.value_or(0) << " s";
        EXPECT_FALSE(alone.userTurnAt) << "the echo opened a turn at " << alone.userTurnAt.value_or(0) << " s";
        const auto run = test::runEchoPath({.seconds = 6, .reverberation = reverberation, .userDb = -6.0, .seed = 1});
        ASSERT_TRUE(run.userFirstSound && run.userOnset);
        ASSERT_TRUE(run.bargeInAt) << "no barge-in";
        EXPECT_GE(*run.bargeInAt, *run.userFirstSound) << "interrupted before the user spoke";
        EXPECT_LE(*run.bargeInAt - *run.userOnset, 2.0);
    }
}

// The device plays on for the output latency after the reply's last chunk was handed to it, and
// the room rings after that: at latencies from 10 to 200 ms, in a room ringing for 0.8 s, the
// assistant's echo, 10 dB louder from 4 s on, neither interrupts it nor opens a turn in the 2 s
// after its reply, and a user 6 dB below the echo still interrupts within 2 s.
TEST(RealtimeBargeIn, AtAnyOutputLatencyTheEchoNeitherInterruptsNorOpensATurn) {
    const auto room = test::Reverberation::ringing(0.8, 0);
    for (double latency : {0.01, 0.05, 0.1, 0.2}) {
        SCOPED_TRACE(std::to_string(int(latency * 1000)) + " ms");
        const auto alone = test::runEchoPath(
            {.seconds = 6, .reverberation = room, .outputLatency = latency, .afterReply = 2, .seed = 1,
             .volumeChangeDb = 10, .volumeChangeAt = 4});
        EXPECT_FALSE(alone.bargeInAt) << "the echo interrupted at " << alone.bargeInAt.value_or(0) << " s";
        EXPECT_FALSE(alone.userTurnAt) << "the echo opened a turn at " << alone.userTurnAt.value_or(0) << " s";
        const auto run = test::runEchoPath(
            {.seconds = 10, .reverberation = room, .outputLatency = latency, .userDb = -6.0, .userStart = 5.0, .seed = 1});
        ASSERT_TRUE(run.userFirstSound && run.userOnset);
        ASSERT_TRUE(run.bargeInAt) << "no barge-in";
        EXPECT_GE(*run.bargeInAt, *run.userFirstSound) << "interrupted before the user spoke";
        EXPECT_LE(*run.bargeInAt - *run.userOnset, 2.0);
    }
}

// A speaker that sounds 160 ms later than its stream's figure of 40 ms says (a Bluetooth speaker),
// in a room ringing for 0.8 s: the assistant's echo neither interrupts it nor opens a turn after
// its reply. (Before, the echo was taken to arrive as the stream said, and cut the reply.)
TEST(RealtimeBargeIn, ASpeakerLaterThanItsStreamSaysNeitherInterruptsNorOpensATurn) {
    const auto room = test::Reverberation::ringing(0.8, 0);
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto alone = test::runEchoPath({.seconds = 8, .reverberation = room, .outputLatency = 0.2,
                                              .reportedLatency = 0.04, .afterReply = 2, .seed = seed});
        EXPECT_FALSE(alone.bargeInAt) << "the echo interrupted at " << alone.bargeInAt.value_or(0) << " s";
        EXPECT_FALSE(alone.userTurnAt) << "the echo opened a turn at " << alone.userTurnAt.value_or(0) << " s";
    }
}

// A speaker 200 ms late whose stream reports all of it (a Bluetooth sink that knows its own
// buffering), in the simulated room and rooms ringing 0.3 and 0.8 s: the echo never interrupts
// the session's first reply nor opens a turn after it. Told the streams' latency, the canceller
// takes the echo from the first words, and the delay the echo shows seconds in lies within its
// filter's reach and is not told again. (Before, the canceller searched for the delay itself,
// found the echo, and was told the measured delay mid-reply: it shifted what it had learnt and
// let the words after the next pause through. 10 of 40 such first replies were cut, these four
// among them.)
TEST(RealtimeBargeIn, ASpeakerWhoseStreamReportsItsWholeLatencyNeverInterruptsTheFirstReply) {
    struct Case {
        double rt60, directToReverberantDb;
        std::uint32_t seed;
    } cases[] = {{0, 0, 1}, {0.3, 0, 6}, {0.3, 4, 3}, {0.8, 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("RT60 " + std::to_string(c.rt60) + " s, " +
                     std::to_string(int(c.directToReverberantDb)) + " dB, seed " +
                     std::to_string(c.seed));
        const auto room = c.rt60 > 0 ? test::Reverberation::ringing(c.rt60, c.directToReverberantDb)
                                     : test::Reverberation{};
        const auto alone = test::runEchoPath({.seconds = 8,
                                              .reverberation = room,
                                              .outputLatency = 0.2,
                                              .afterReply = 2,
                                              .seed = c.seed});
        EXPECT_FALSE(alone.bargeInAt)
            << "the echo interrupted at " << alone.bargeInAt.value_or(0) << " s";
        EXPECT_FALSE(alone.userTurnAt)
            << "the echo opened a turn at " << alone.userTurnAt.value_or(0) << " s";
    }
}

// An assistant speaking in a monotone (every syllable at one pitch, as a synthetic voice may),
// behind a speaker 200 ms late whose stream says 30 ms, in the simulated room and one ringing
// 0.8 s: the first reply is never cut. Told the streams' latency, the canceller's filter stops
// well short of the echo, yet it takes most of a voice that repeats itself at every pitch period
// from what was played since, and lets each change of sound through. What it takes from beyond
// its reach says nothing of having found the echo: the samples show the echo's delay within half
// a second all the same, and the canceller is told it. (Before, the samples' likeness counted
// only where the canceller took little, so the delay waited for the level's onsets, and 12 of 40
// such first replies were cut 1.3-3.3 s in, these four among them.)
TEST(RealtimeBargeIn, AMonotoneVoiceBehindALateSpeakerNeverInterruptsTheFirstReply) {
    struct Case {
        double rt60;
        std::uint32_t seed;
    } cases[] = {{0, 5}, {0, 8}, {0.8, 1}, {0.8, 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE("RT60 " + std::to_string(c.rt60) + " s, seed " + std::to_string(c.seed));
        const auto room =
            c.rt60 > 0 ? test::Reverberation::ringing(c.rt60, 4) : test::Reverberation{};
        const auto alone = test::runEchoPath({.seconds = 8,
                                              .reverberation = room,
                                              .outputLatency = 0.2,
                                              .reportedLatency = 0.03,
                                              .afterReply = 2,
                                              .seed = c.seed,
                                              .monotone = true});
        EXPECT_FALSE(alone.bargeInAt)
            << "the echo interrupted at " << alone.bargeInAt.value_or(0) << " s";
        EXPECT_FALSE(alone.userTurnAt)
            << "the echo opened a turn at " << alone.userTurnAt.value_or(0) << " s";
    }
}

// The same speaker, 200 ms late where its stream says 40 ms, in a room ringing for 0.8 s with the
// direct sound 4 or 10 dB above the reverberation: a user as loud as the echo, 1.5 s into the
// session's first reply, interrupts within 1.2 s. (Before, the delay was first measured from the
// level's onsets 2 s in, the canceller, left to its own search, let the echo through until then,
// and the residual learnt from that stood far above the user: 4 of these 6 did not interrupt
// within 3 s.)
TEST(RealtimeBargeIn, ASpeakerLaterThanItsStreamSaysIsInterruptedInTheFirstReply) {
    for (double directToReverberantDb : {4.0, 10.0}) {
        const auto room = test::Reverberation::ringing(0.8, directToReverberantDb);
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::to_string(int(directToReverberantDb)) + " dB, seed " + std::to_string(seed));
            const auto run = test::runEchoPath({.seconds = 6, .reverberation = room, .outputLatency = 0.2,
                                                .reportedLatency = 0.04, .userDb = 0.0, .userStart = 1.5, .seed = seed});
            ASSERT_TRUE(run.userFirstSound && run.userOnset);
            ASSERT_TRUE(run.bargeInAt) << "no barge-in";
            EXPECT_GE(*run.bargeInAt, *run.userFirstSound) << "interrupted before the user spoke";
            EXPECT_LE(*run.bargeInAt - *run.userOnset, 1.2);
        }
    }
}

// A user 6 dB below the echo, 1.5 s into the session's first reply, in a room ringing for 0.8 s
// with the direct sound 4 or 10 dB above the reverberation, the speaker where its stream says:
// the canceller, told the streams' latency, takes the echo from the start, and the echo's delay
// is measured while the user speaks.
// They interrupt within 0.8 s. (Before, the residual was learnt again from scratch when the
// canceller was told that delay, from its leak and from the user's own voice, and 3 of these 6
// took 1.0-1.2 s.)
TEST(RealtimeBargeIn, AUserBelowTheEchoIsHeardWhileTheFirstReplyShowsItsDelay) {
    for (double directToReverberantDb : {4.0, 10.0}) {
        const auto room = test::Reverberation::ringing(0.8, directToReverberantDb);
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::to_string(int(directToReverberantDb)) + " dB, seed " + std::to_string(seed));
            const auto run =
                test::runEchoPath({.seconds = 6, .reverberation = room, .userDb = -6.0, .userStart = 1.5, .seed = seed});
            ASSERT_TRUE(run.userFirstSound && run.userOnset);
            ASSERT_TRUE(run.bargeInAt) << "no barge-in";
            EXPECT_GE(*run.bargeInAt, *run.userFirstSound) << "interrupted before the user spoke";
            EXPECT_LE(*run.bargeInAt - *run.userOnset, 0.8);
        }
    }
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

// The echo's path moves while the assistant speaks: the speakers' buffer grows by 60 to 250 ms (as
// after an underrun), in a dry room and rooms ringing for 0.3 to 1.0 s, behind speakers 30 and
// 200 ms late, and the canceller, told the old delay until the echo shows the new one, lets much
// of the echo through. It is still never taken for the user.
TEST(RealtimeBargeIn, TheEchoComingLaterMidReplyNeverInterrupts) {
    struct Room {
        const char* name;
        test::Reverberation reverberation;
        double latency;
    };
    const Room dry{"dry, 30 ms", {.reflections = 0}, 0.03}, small{"0.3 s, 30 ms", {}, 0.03},
        ringing{"0.6 s / +3 dB, 30 ms", test::Reverberation::ringing(0.6, 3), 0.03},
        late{"0.6 s / +3 dB, 200 ms", test::Reverberation::ringing(0.6, 3), 0.2},
        long_{"1.0 s / 0 dB, 30 ms", test::Reverberation::ringing(1.0, 0), 0.03};
    struct Case {
        const Room& room;
        double moved;
        std::uint32_t seed;
    };
    std::vector<Case> cases;
    for (const Room* room : {&small, &ringing})
        for (double moved : {0.06, 0.15, 0.25})
            for (std::uint32_t seed = 1; seed <= 2; ++seed) cases.push_back({*room, moved, seed});
    // (In the dry room, a click of the moved echo came back alone before the rest and was judged
    // no echo, and the echo that followed cut the reply.)
    for (const Room* room : {&dry, &late, &long_})
        for (double moved : {0.15, 0.25}) cases.push_back({*room, moved, 2});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.room.name) + ", " + std::to_string(c.moved) + " s later, seed " +
                     std::to_string(c.seed));
        const auto run = test::runEchoPath({.seconds = 9, .reverberation = c.room.reverberation,
                                            .outputLatency = c.room.latency, .seed = c.seed, .pathMoveAt = 5.0,
                                            .pathMoveSeconds = c.moved});
        EXPECT_FALSE(run.bargeInAt) << "the echo interrupted at " << run.bargeInAt.value_or(0) << " s";
    }
}

// The speakers muted while the assistant speaks: its echo goes missing too, and a user who then
// speaks as loud as the echo was is no echo come back at a new delay: they interrupt.
TEST(RealtimeBargeIn, WithTheSpeakersMutedTheUserStillInterrupts) {
    for (std::uint32_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto run = test::runEchoPath({.seconds = 8, .userDb = 0.0, .userStart = 5.5, .seed = seed,
                                            .volumeChangeDb = -80, .volumeChangeAt = 4.0});
        ASSERT_TRUE(run.userFirstSound && run.userOnset);
        ASSERT_TRUE(run.bargeInAt) << "no barge-in";
        EXPECT_GE(*run.bargeInAt, *run.userFirstSound) << "interrupted before the user spoke";
        EXPECT_LE(*run.bargeInAt - *run.userOnset, 1.0);
    }
}

// Sessions of three replies in rooms that ring for a second, the direct sound as loud as the
// reverberation or 3 dB under it: after a loud word the assistant speaks softly, and the canceller
// takes far less off the room still ringing with that word than the residual learnt from its
// loud speech, which falls further as the canceller settles over the session. No reply is cut.
// (Before, 20 sessions of six replies in each room cut 1 and 1 first replies and 4 and 14 later
// ones, these two sessions 1 and 2 of their first three; now 1 and 0 first replies, 0 and 1 later
// ones.)
TEST(RealtimeBargeIn, InARoomRingingASecondNoReplyOfASessionIsCut) {
    struct Case {
        double directToReverberantDb;
        std::uint32_t seed;
    } cases[] = {{0, 9}, {-3, 13}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.directToReverberantDb) + " dB, seed " + std::to_string(c.seed));
        const auto room = test::Reverberation::ringing(1.0, c.directToReverberantDb);
        const auto run = test::runEchoPath({.seconds = 8, .reverberation = room, .seed = c.seed, .replies = 3});
        std::string cut;
        for (int reply : run.cutReplies) cut += " " + std::to_string(reply + 1);
        EXPECT_TRUE(run.cutReplies.empty()) << "replies cut:" << cut;
        EXPECT_EQ(run.turns, 0) << "turns opened after a reply";
    }
}

// Between two replies the speakers' buffer shrinks (a speaker 200 ms late comes 80 or 170 ms
// sooner), in rooms ringing 0.3 and 0.8 s: the next reply's echo reaches the microphone before
// the delay measured lets anything arrive, and the canceller, told that delay, takes nothing of
// it. It follows what was played too closely for a voice, and earlier than a room's ringing can:
// the delay is measured anew, and no reply is cut. (Before, every second reply was cut at its
// first words.)
TEST(RealtimeBargeIn, TheEchoComingSoonerBetweenRepliesNeverInterrupts) {
    for (double rt60 : {0.3, 0.8})
        for (double sooner : {0.08, 0.17}) {
            SCOPED_TRACE(std::to_string(rt60) + " s, " + std::to_string(sooner) + " s sooner");
            const auto run = test::runEchoPath({.seconds = 6, .reverberation = test::Reverberation::ringing(rt60, 4),
                                                .outputLatency = 0.2, .seed = 1, .pathMoveAt = 6.6,
                                                .pathMoveSeconds = -sooner, .replies = 2});
            std::string cut;
            for (int reply : run.cutReplies) cut += " " + std::to_string(reply + 1);
            EXPECT_TRUE(run.cutReplies.empty()) << "replies cut:" << cut;
            EXPECT_EQ(run.turns, 0) << "turns opened after a reply";
        }
}

// The echo reaches the microphone by two paths, the first 60 ms before the louder second (a room's
// tail that comes by a chain of buffers of its own, ahead of a direct sound 200 ms late), and the
// echo's delay is measured now on the one, now on the other. Once told the earlier, the canceller
// reaches the later; told again only where the echo moves out of its reach, it shifts what it
// has learnt, and the speech window learns its residual anew. No reply after the first is cut.
// (Before, the canceller was told each move, and the first words after a pause leaked through
// while it converged anew: in these two sessions the second or third reply was cut.)
TEST(RealtimeBargeIn, AnEchoWhoseDelayFlipsBetweenTwoPathsNeverInterrupts) {
    auto room = test::Reverberation::ringing(0.8, 4);
    room.leadSeconds = 0.06;
    for (std::uint32_t seed : {3u, 8u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const auto run = test::runEchoPath({.seconds = 14, .reverberation = room, .outputLatency = 0.2,
                                            .reportedLatency = 0.03, .seed = seed, .replies = 3});
        std::string cut;
        for (int reply : run.cutReplies) cut += " " + std::to_string(reply + 1);
        EXPECT_TRUE(run.cutReplies.empty()) << "replies cut:" << cut;
        EXPECT_EQ(run.turns, 0) << "turns opened after a reply";
    }
}

}  // namespace
}  // namespace velto
