// The realtime conversation through the real path (RealPathSession.h): the private sound server's
// speaker looped into the microphone through a room that rings, behind a speaker that sounds
// later than the streams' own buffering says, against the reference server's spoken replies.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <random>
#include <vector>

#include "platform/dsp/Resampler.h"
#include "tests/Velto/Services/Realtime/RealPathSession.h"
#include "tests/platform/audio/AudioTestSupport.h"

namespace velto {
namespace {

using platform::audio::test::PulseTestServer;

// The room loop's convolver against the plain sum, across changes of room: to a longer response
// (once its history has filled) and to a shorter one (at once, from the history it kept). Every
// figure the room rows report passes through it.
TEST(RoomConvolver, MatchesTheDirectSumAcrossRoomChanges) {
    constexpr std::size_t block = 16;
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    auto response = [&](std::size_t length) {
        std::vector<float> h(length);
        for (float& v : h) v = noise(random);
        return h;
    };
    // From block 0 three partitions, from 10 five, from 20 three (of other taps).
    const std::vector<std::vector<float>> rooms = {response(40), response(70), response(36)};
    std::vector<float> x(30 * block);
    for (float& v : x) v = noise(random);
    test::BlockConvolver convolver(block);
    for (std::size_t b = 0; b < 30; ++b) {
        const auto& h = rooms[b / 10];
        if (b % 10 == 0) convolver.setResponse(h);
        std::vector<float> y(block);
        convolver.process(std::span(x).subspan(b * block, block), y);
        // Right after the change to the longer room its reach back is not yet filled.
        if (b >= 10 && b < 15) continue;
        for (std::size_t i = 0; i < block; ++i) {
            const std::size_t n = b * block + i;
            double expected = 0;
            for (std::size_t k = 0; k < h.size() && k <= n; ++k) expected += double(h[k]) * x[n - k];
            ASSERT_NEAR(y[i], expected, 1e-3) << "block " << b << ", sample " << i;
        }
    }
}

// A room's impulse response measures as the room it was made as, as a voice hears it, whether its
// tail comes through the whole band or, like the external loop's, only under 8 kHz (a stream at
// 16 kHz): what the microphone hears against what was played, the direct sound over the tail, the
// reverberation time. (Measured over the whole band, such a tail stood about 5 dB under what a
// voice hears of it.)
TEST(RoomMeasure, ARoomMeasuresAsAVoiceHearsIt) {
    constexpr int rate = test::RoomLoop::kRate;
    struct Room {
        double rt60, drrDb;
        bool tailUnder8kHz;
    } rooms[] = {{0.3, 10, false}, {0.6, 0, false}, {0.8, 4, false}, {0.8, 0, true}, {0.6, 3, true}};
    for (const auto& room : rooms) {
        SCOPED_TRACE(std::to_string(room.rt60) + " s, " + std::to_string(room.drrDb) + " dB" +
                     (room.tailUnder8kHz ? ", tail under 8 kHz" : ""));
        const test::RoomSpec spec{.rt60 = room.rt60, .drrDb = room.drrDb, .extraDelay = 0.05};
        auto h = test::roomResponse(spec, rate);
        if (room.tailUnder8kHz) {
            const auto direct = static_cast<std::size_t>(spec.extraDelay * rate);
            std::vector<float> tail(h);
            tail[direct] = 0;
            auto narrow = platform::dsp::Resampler::resample(tail.data(), tail.size(), rate, 16000);
            narrow = platform::dsp::Resampler::resample(narrow.data(), narrow.size(), 16000, rate);
            // What the band keeps of the tail, as loud there as the room has it.
            for (std::size_t n = 0; n < h.size(); ++n) h[n] = n == direct ? h[n] : narrow[n];
        }
        const auto m = test::measureResponse(h, rate);
        const double gainDb = 10 * std::log10(spec.gain * spec.gain * (1 + std::pow(10.0, -room.drrDb / 10)));
        EXPECT_NEAR(m.drrDb, room.drrDb, 1.0);
        EXPECT_NEAR(m.gainDb, gainDb, 0.5);
        ASSERT_TRUE(m.rt60);
        EXPECT_NEAR(*m.rt60, room.rt60, 0.1 * room.rt60);
        EXPECT_NEAR(m.delay, spec.extraDelay, 0.001);
    }
}

class RealtimeRealPath : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = PulseTestServer::unavailableReason()) GTEST_SKIP() << *reason;
        auto& pulse = PulseTestServer::shared();
        if (!roomLoaded_) {
            pulse.loadModule("module-null-sink",
                             "sink_name=velto_test_room norewinds=1 sink_properties=device.description=Room");
            roomLoaded_ = true;
        }
        server_ = pulse.options();
    }
    static void print(const test::RealPathReport& r) {
        std::cout << "room: delay " << r.room.delay * 1000 << " ms, DRR " << r.room.drrDb << " dB, gain "
                  << r.room.gainDb << " dB, RT60 "
                  << (r.room.rt60 ? std::to_string(*r.room.rt60) + " s" : std::string("-")) << "; " << r.replies
                  << " replies, " << r.whole << " whole, " << r.cuts << " cut, " << r.phantomTurns
                  << " phantom turns in " << r.seconds << " s; the user spoke " << r.userTurns << " times, heard "
                  << r.bargeIns.size() << ", missed " << r.missed;
        if (r.tailLateMs > 0) std::cout << "; the tail fell up to " << r.tailLateMs << " ms behind";
        std::cout << "\n";
    }
    platform::audio::PulseServerOptions server_;
    static inline bool roomLoaded_ = false;
};

// A room that rings for 0.8 s, heard 200 ms later than the streams' buffering says (a Bluetooth-like
// speaker), the speakers 10 dB louder from 5 s into the second reply: with nobody speaking, every
// reply plays to its end and no turn opens. (Before, the replies were cut within 2 s by their own
// echo, and the server's answers to those fragments were cut in turn: 7 cuts in 38 s.)
TEST_F(RealtimeRealPath, BehindALateSpeakerInARingingRoomEveryReplyPlaysWhole) {
    test::RealPathRow row{.room = {.rt60 = 0.8, .drrDb = 4, .extraDelay = 0.2}, .replies = 3};
    const auto report = test::runRealPath(row, server_);
    print(report);
    ASSERT_EQ(report.failure, "");
    ASSERT_TRUE(report.room.rt60);
    EXPECT_NEAR(*report.room.rt60, 0.8, 0.15) << "the loop is not the room asked for";
    EXPECT_NEAR(report.room.drrDb, 4, 1.5) << "the loop is not the room asked for";
    EXPECT_EQ(report.cuts, 0);
    EXPECT_EQ(report.phantomTurns, 0);
    EXPECT_EQ(report.whole, 3);
}

// The same conversation on an echo path built outside the application and this process (the
// shared tools' external room loop: a loopback module for the direct sound, separate processes
// for the room's tail, not locked to each other), in a room ringing for 0.6 s, the speakers 10 dB
// louder from 5 s into every second reply: with nobody speaking, every reply plays whole, and
// never does one cut reply follow another.
TEST_F(RealtimeRealPath, OnAnEchoPathBuiltElsewhereEveryReplyPlaysWhole) {
    if (!test::ExternalRoomLoop::tool()) GTEST_SKIP() << "the shared tools' external-room-loop is not beside the checkout";
    test::RealPathRow row{.room = {.rt60 = 0.6, .drrDb = 3, .extraDelay = 0.03}, .replies = 4, .externalLoop = true};
    const auto report = test::runRealPath(row, server_);
    print(report);
    ASSERT_EQ(report.failure, "");
    ASSERT_TRUE(report.room.rt60);
    EXPECT_NEAR(*report.room.rt60, 0.6, 0.2) << "the loop is not the room asked for";
    // Its tail, from processes not locked to the direct sound, measures drier than asked, by up to
    // 3 dB (0.3-2.9 dB in the bench's rows at 30 ms; 1.6 dB once under CI's load).
    EXPECT_GT(report.room.drrDb, 3 - 1.5) << "the loop is not the room asked for";
    EXPECT_LT(report.room.drrDb, 3 + 3.5) << "the loop is not the room asked for";
    // The direct sound at 0.5 and the tail 3 dB under it: 4.3 dB under what was played.
    EXPECT_NEAR(report.room.gainDb, -4.3, 1.5) << "the loop is louder or softer than the room asked for";
    // A tail left behind by its starved processes is a second echo, not a room: said beside a cut.
    const std::string late = report.tailLateMs >= 100 ? "; the loop's tail fell " + std::to_string(report.tailLateMs) +
                                                            " ms behind its direct sound (its processes starved)"
                                                      : "";
    EXPECT_LE(report.longestCutRun, 1) << "a cut fed on itself" << late;
    EXPECT_EQ(report.cuts, 0) << late;
    EXPECT_EQ(report.phantomTurns, 0);
    EXPECT_EQ(report.whole, 4);
}

// A fresh session in a dry room: the user, as loud as the assistant's echo, speaks 1.5 s into its
// first reply, before the engine has measured the echo's delay, and interrupts it well within
// their sentence: mostly in under 0.1 s (the bench's rows); where the loop comes out later than
// its stream says (98 ms against 31, once in eleven runs of the sanitizer build), once the
// delay is measured, 0.7 s in. (Before, nothing of the canceller's residual was learnt until that
// delay was measured, seconds of speech later: the whole sentence went by and the reply played to
// its end.)
TEST_F(RealtimeRealPath, TheUserInterruptsTheFirstReplyOfAFreshSession) {
    test::RealPathRow row{.room = {.rt60 = 0, .drrDb = 99, .extraDelay = 0.03}, .replies = 1, .stepInHalf = false,
                          .userDb = 0.0, .userStart = 1.5, .userInReply = 1};
    const auto report = test::runRealPath(row, server_);
    print(report);
    ASSERT_EQ(report.failure, "");
    EXPECT_EQ(report.cuts, 0);
    ASSERT_EQ(report.bargeIns.size(), 1u) << "the user was not heard";
    EXPECT_LT(report.bargeIns[0], 1.0);
}

}  // namespace
}  // namespace velto
