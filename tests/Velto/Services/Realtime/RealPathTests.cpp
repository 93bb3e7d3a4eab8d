// The realtime conversation through the real path (RealPathSession.h): the private sound server's
// speaker looped into the microphone through a room that rings, behind a speaker that sounds
// later than the streams' own buffering says, against the reference server's spoken replies.
#include <gtest/gtest.h>

#include <iostream>

#include "tests/Velto/Services/Realtime/RealPathSession.h"
#include "tests/platform/audio/AudioTestSupport.h"

namespace velto {
namespace {

using platform::audio::test::PulseTestServer;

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
        std::cout << "room: delay " << r.room.delay * 1000 << " ms, DRR " << r.room.drrDb << " dB, RT60 "
                  << (r.room.rt60 ? std::to_string(*r.room.rt60) + " s" : std::string("-")) << "; " << r.replies
                  << " replies, " << r.whole << " whole, " << r.cuts << " cut, " << r.phantomTurns
                  << " phantom turns in " << r.seconds << " s; the user spoke " << r.userTurns << " times, heard "
                  << r.bargeIns.size() << ", missed " << r.missed << "\n";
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

}  // namespace
}  // namespace velto
