// The reference server's voice session through a plain WebSocket client: the scripted turn, the
// interruption of a reply being spoken, the refusal without a cookie and the scripted faults.
#include <gtest/gtest.h>

#include "devserver/ReferenceServer.h"
#include "platform/net/WebSocketTask.h"
#include "runtime/Base64.h"

namespace velto::devserver {
namespace {

using rt::Json;
using Step = VoiceSessionServer::Step;

// Each test gets a server of its own, so the script and the recorded connections start afresh. The
// helpers read frames strictly in order, which lets a test prove that a frame was not sent by
// checking what comes next.
class VoiceSessionServerTest : public ::testing::Test {
protected:
    void SetUp() override { reference.start(); }

    // Opens the session's socket. A refused upgrade comes out of here as a thrown
    // `WebSocketError`, so a test that returns from it has a connection.
    std::unique_ptr<platform::WebSocketTask> open(bool withCookie = true) {
        platform::URLRequest request(
            *platform::URL::parse(reference.server().webSocketURL("/api/voice/session?device_id=d")));
        if (withCookie) request.setValue("better-auth.session_token=t", "Cookie");
        return platform::WebSocketTask::connect(std::move(request));
    }
    static void send(platform::WebSocketTask& socket, const Json& json) {
        socket.send(platform::WebSocketMessage::text(json.dump()));
    }
    // Takes one frame off the socket, so a call whose result is ignored still moves the
    // conversation on by a frame.
    static Json next(platform::WebSocketTask& socket) {
        auto m = socket.receive();
        EXPECT_TRUE(m.isText());
        return Json::parse(m.data);
    }
    // Types of the frames received until one of type `last`, inclusive.
    static std::vector<std::string> typesUntil(platform::WebSocketTask& socket,
                                               const std::string& last,
                                               std::string* audio = nullptr) {
        std::vector<std::string> out;
        // Reads at least one frame and stops right after `last`, leaving later frames for the next
        // call. If `last` does not come, only an error from `receive` ends the loop.
        do {
            auto j = next(socket);
            // A frame without a type is listed as an empty string, so it shows up in the
            // comparison.
            out.push_back(j.value("type", ""));
            if (audio && out.back() == "assistant.audio.delta")
                *audio += rt::base64Decoded(j["audio"].get<std::string>()).value();
        } while (out.back() != last);
        return out;
    }

    ReferenceServer reference;
};

// The audio's encoding: the standard alphabet padded to groups of four, bytes above 0x7f kept.
TEST(VoiceSessionServerBase64, EncodesAsTheStandardAlphabetAndDecodesBack) {
    // Lengths of one, two and three bytes cover both paddings and none. The last entry gives its
    // length because it holds a zero byte, at which a plain literal would be cut: ff fe 00 encodes
    // to "//4A" and 80 to "gA==".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
        {"foo", "Zm9v"},  {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(VoiceSessionServer::base64(bytes), text);
        EXPECT_EQ(rt::base64Decoded(text), bytes) << text;
    }
    // A longer run of binary data, checked by the round trip alone.
    const auto pcm = VoiceSessionServer::tonePCM(100);
    EXPECT_EQ(rt::base64Decoded(VoiceSessionServer::base64(pcm)), pcm);
}

TEST_F(VoiceSessionServerTest, TurnIsAnsweredWithTranscriptSpokenReplyAndHandoff) {
    VoiceSessionServer::Script script;
    // The reply's 250 ms of tone are expected below as three audio frames.
    script.replyAudioMs = 250;
    script.handoff = Json{{"title", "T"}, {"prompt", "P"}, {"targetAppGuess", "g"},
                          {"intentSummary", "S"}};
    reference.voice().setScript(script);
    auto socket = open();
    send(*socket, {{"type", "session.start"}, {"entryPoint", "menuBar"}, {"voice", "alloy"}});
    auto started = next(*socket);
    // Compares the whole object, so an extra field would fail as well as a wrong one.
    EXPECT_EQ(started, (Json{{"type", "session.started"}, {"sessionId", "voice-1"}}));

    send(*socket, {{"type", "user.turn.start"}});
    // Audio travels as a binary frame between the two text frames that mark the turn. It is
    // recorded apart from them: one frame of 480 bytes, and no entry in `types()`.
    socket->send(platform::WebSocketMessage::binary(std::string(480, '\1')));
    send(*socket, {{"type", "user.turn.end"}});
    std::string audio;
    auto types = typesUntil(*socket, "handoff.proposed", &audio);
    EXPECT_EQ(types, (std::vector<std::string>{
                         "user.transcript.done", "user.turn.ended", "assistant.speaking",
                         "assistant.subtitle.delta", "assistant.audio.delta",
                         "assistant.audio.delta", "assistant.audio.delta", "assistant.audio.done",
                         "assistant.subtitle.done", "assistant.speaking", "handoff.proposed"}));
    // The frames, each decoded by itself and joined in order, must give the tone back byte for
    // byte.
    EXPECT_EQ(audio, VoiceSessionServer::tonePCM(250));

    send(*socket, {{"type", "handoff.approve"}, {"outcome", "inserted"}});
    EXPECT_EQ(next(*socket)["type"], "handoff.cleared");
    send(*socket, {{"type", "session.stop"}});
    EXPECT_EQ(next(*socket)["type"], "session.closed");
    socket->cancel(platform::WebSocketCloseCode::normalClosure);

    // The server records the end of a connection on its own time, so the close code and the
    // message list are read only after `ended` is set.
    ASSERT_TRUE(reference.voice().waitFor([](const auto& c) { return c.size() == 1 && c[0].ended; }));
    auto connection = reference.voice().connections()[0];
    EXPECT_EQ(connection.audioFrames, 1u);
    EXPECT_EQ(connection.audio.size(), 480u);
    EXPECT_EQ(connection.request.queryItems()["device_id"], "d");
    // The code that `normalClosure` stands for on the wire.
    EXPECT_EQ(connection.clientCloseCode, 1000);
    EXPECT_EQ(connection.types(),
              (std::vector<std::string>{"session.start", "user.turn.start", "user.turn.end",
                                        "handoff.approve", "session.stop"}));
}

TEST_F(VoiceSessionServerTest, TurnStartOrCancelInterruptsOnlyAReplyBeingSpoken) {
    VoiceSessionServer::Script script;
    // The script says that speaking has begun and nothing says that it is over, so the reply stays
    // interruptible until the client cuts it short.
    script.onTurnEnd = {Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", true}})};
    reference.voice().setScript(script);
    // Both messages must act alike; each goes through the whole exchange on a new connection.
    for (const std::string interruption : {"user.turn.start", "response.cancel"}) {
        SCOPED_TRACE(interruption);
        auto socket = open();
        send(*socket, {{"type", "session.start"}});
        // Takes the session.started frame off the socket, so the next one read is the answer to
        // what follows.
        next(*socket);
        // Not speaking yet: nothing to interrupt.
        send(*socket, {{"type", interruption}});
        send(*socket, {{"type", "user.turn.end"}});
        // Had the early interruption been answered, assistant.interrupted would stand here
        // instead.
        EXPECT_EQ(next(*socket)["type"], "assistant.speaking");
        send(*socket, {{"type", interruption}});
        EXPECT_EQ(next(*socket)["type"], "assistant.interrupted");
        // Interrupted once only.
        send(*socket, {{"type", interruption}});
        send(*socket, {{"type", "session.stop"}});
        // Proves the second interruption went unanswered in the same way: its answer would arrive
        // before session.closed.
        EXPECT_EQ(next(*socket)["type"], "session.closed");
    }
}

// A server that waits for its reply to be heard before it goes on.
TEST_F(VoiceSessionServerTest, PlaybackFinishedRunsItsSteps) {
    VoiceSessionServer::Script script;
    // Leaves the reply being spoken, so the two frames of `onPlaybackFinished` can be caused only
    // by the client's message.
    script.onTurnEnd = {Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", true}})};
    script.onPlaybackFinished = {
        Step::frame({{"type", "assistant.speaking"}, {"isSpeaking", false}}),
        Step::frame({{"type", "handoff.cleared"}})};
    reference.voice().setScript(script);
    auto socket = open();
    send(*socket, {{"type", "session.start"}});
    next(*socket);
    send(*socket, {{"type", "user.turn.end"}});
    EXPECT_EQ(next(*socket), (Json{{"type", "assistant.speaking"}, {"isSpeaking", true}}));
    send(*socket, {{"type", "assistant.playback.finished"}, {"itemId", "item-1"}});
    // The steps must arrive in the order of the script: speaking ends first, then the handoff is
    // cleared.
    EXPECT_EQ(next(*socket), (Json{{"type", "assistant.speaking"}, {"isSpeaking", false}}));
    EXPECT_EQ(next(*socket)["type"], "handoff.cleared");
    send(*socket, {{"type", "session.stop"}});
    EXPECT_EQ(next(*socket)["type"], "session.closed");
    socket->cancel(platform::WebSocketCloseCode::normalClosure);
    ASSERT_TRUE(reference.voice().waitFor([](const auto& c) { return c.size() == 1 && c[0].ended; }));
    EXPECT_EQ(reference.voice().connections()[0].types(),
              (std::vector<std::string>{"session.start", "user.turn.end",
                                        "assistant.playback.finished", "session.stop"}));
}

TEST_F(VoiceSessionServerTest, UpgradeWithoutCookieIsRefused) {
    try {
        // Expected to throw while connecting. `FAIL` returns from the test and throws nothing, so
        // the handler below cannot swallow it.
        open(false);
        FAIL() << "the upgrade should have been refused";
    } catch (const platform::WebSocketError& e) {
        EXPECT_EQ(e.kind, platform::WebSocketError::Kind::handshakeRejected);
        EXPECT_EQ(e.statusCode, 401);
    }
}

TEST_F(VoiceSessionServerTest, ScriptedFaultsReachTheClientAsSent) {
    // 2 MiB (2097152 bytes), which the client is expected to refuse as too big.
    const std::string oversize(2 << 20, 'x');
    struct Case {
        const char* name;
        Step step;
        // How the client should see the connection end, once any `text` has been read.
        platform::WebSocketError::Kind ending;
        std::optional<std::string> text;  // a text frame received before the ending
    };
    const Case cases[] = {
        {"not JSON", Step::rawText("{not json"), platform::WebSocketError::Kind::closedByServer,
         "{not json"},
        {"oversize", Step::rawText(oversize), platform::WebSocketError::Kind::messageTooBig, {}},
        {"abrupt close", Step::drop(), platform::WebSocketError::Kind::connectionLost, {}},
        {"close code", Step::close(1011), platform::WebSocketError::Kind::closedByServer, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceSessionServer::Script script;
        script.afterStart = {c.step};
        // A frame that is merely malformed does not end the connection. The close adds an end, so
        // that the second `receive` below has something to report; the other steps end it
        // themselves.
        if (c.text) script.afterStart.push_back(Step::close(1000));
        reference.voice().setScript(script);
        auto socket = open();
        send(*socket, {{"type", "session.start"}});
        // The fault follows a proper start, so what is tested is a session under way and not the
        // handshake.
        EXPECT_EQ(next(*socket)["type"], "session.started");
        if (c.text) {
            // Read straight from the socket, because `next` would try to parse the text as JSON.
            EXPECT_EQ(socket->receive().data, *c.text);
        }
        try {
            // Must throw: a frame that arrives here instead fails the case.
            socket->receive();
            FAIL() << "the connection should have ended";
        } catch (const platform::WebSocketError& e) {
            EXPECT_EQ(e.kind, c.ending) << e.description();
        }
    }
}

}  // namespace
}  // namespace velto::devserver
