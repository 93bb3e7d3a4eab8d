/*
 * Puts a WebSocketTask client up against a server that misbehaves or goes silent, and checks the
 * error, close code and state the client ends with. Handlers on a TestServer write hand-built
 * frame bytes and decode the client's raw replies, so they can send what a well-behaved peer would
 * not. They report progress through Watched values, which the test body waits on before it judges
 * a result or moves time. Time-outs are tested on a TestClock that stands still until advanced:
 * start a call, see its effect at the server, advance, then check.
 */
#include <gtest/gtest.h>

#include <thread>

#include "devserver/TestServer.h"
#include "platform/net/URLSession.h"
#include "platform/net/WebSocketTask.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"
#include "tests/platform/net/NetTestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELTO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTO_LEAK_CHECK 1
#endif
#endif
#ifdef VELTO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

using namespace velto;
using namespace velto::platform;
using velto::devserver::TestServer;
using velto::devserver::WebSocketPeer;
using namespace velto::nettest;

namespace {

URLRequest request(const std::string& text) {
    return URLRequest(*URL::parse(text));
}

// Turns a throw into a value to compare: the error if f throws a WebSocketError, nullopt if it
// returns. Other exceptions pass through.
template <class F>
std::optional<WebSocketError> webSocketErrorOf(F&& f) {
    try {
        f();
    } catch (const WebSocketError& e) {
        return e;
    }
    return std::nullopt;
}

// A frame as a server sends it (unmasked unless asked).
std::string serverFrame(unsigned char opcode, std::string_view payload, bool masked = false) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    const unsigned char maskBit = masked ? 0x80 : 0;
    // Lengths up to 125 fit in the second byte. Longer ones put 126 there and the length in two
    // big-endian bytes: 300 becomes 126, 0x01, 0x2C. Payloads must therefore stay within 65535
    // bytes.
    if (payload.size() < 126) {
        out += static_cast<char>(maskBit | payload.size());
    } else {
        out += static_cast<char>(maskBit | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    std::string body(payload);
    if (masked) {
        const char key[4] = {0x11, 0x22, 0x33, 0x44};
        out.append(key, 4);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % 4];
    }
    return out + body;
}

// The code goes first, in network byte order: 4001 is 0x0FA1, sent as 0x0F 0xA1. The braces
// matter, since parentheses would take the two chars as a count and a fill character.
std::string closePayload(std::uint16_t code, std::string_view reason = {}) {
    std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    return out + std::string(reason);
}

// A control frame from the client (masked, as clients must).
struct ClientFrame {
    int opcode = -1;
    std::string payload;
    // Gives 0 when the frame carries no code. The casts stop a byte such as 0xE8 from being
    // sign-extended over the high byte: 0x03 0xE8 must give 1000.
    std::uint16_t closeCode() const {
        if (payload.size() < 2) return 0;
        return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                          static_cast<unsigned char>(payload[1]));
    }
};

// Reads one short masked frame: two header bytes, four key bytes, then the payload, which a second
// XOR with the key restores. Input that is empty, cut off, unmasked or in an extended-length form
// leaves opcode at -1. Bytes after the frame are ignored.
ClientFrame clientFrame(std::string_view bytes) {
    ClientFrame f;
    if (bytes.size() < 6 || (bytes[1] & 0x80) == 0) return f;
    std::size_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
    if (length > 125 || bytes.size() < 6 + length) return f;
    f.opcode = bytes[0] & 0x0F;
    f.payload = std::string(bytes.substr(6, length));
    for (std::size_t i = 0; i < length; ++i) f.payload[i] ^= bytes[2 + i % 4];
    return f;
}

// Runs a blocking call on a thread of its own. A call still blocked after the safety time-out
// is a failure: the server is then stopped, which ends the call.
template <class F>
void boundedCall(TestServer& server, F&& call, const char* what) {
    Watched<bool> done;
    std::thread t([&] {
        call();
        done.set(true);
    });
    if (!done.waitUntil([](bool d) { return d; })) {
        // A non-fatal failure, so that control still reaches join(): destroying a joinable
        // std::thread would terminate the test program. The stop comes first because join() would
        // otherwise wait on the blocked call.
        ADD_FAILURE() << what << " still waits";
        server.stop();
    }
    t.join();
}

class WebSocketFailureTest : public ::testing::Test {
protected:
    // Time-outs count on the test clock, so advancing it by 9 s stays inside the interval and by
    // 11 s passes it, without real waiting.
    WebSocketConfiguration config() {
        WebSocketConfiguration c;
        c.clock = clock;
        c.timeoutInterval = rt::seconds(10);
        return c;
    }
    std::unique_ptr<WebSocketTask> connect() {
        return WebSocketTask::connect(request(server.webSocketURL("/ws")), config());
    }

    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    TestServer server;
};

}  // namespace

// receive() must throw while the clock stands still, and the client sends its own close frame. The
// server leaves that unanswered, so the connection ends only when the clock passes the time-out.
TEST_F(WebSocketFailureTest, AProtocolViolationIsReportedAtOnceAndItsClosingHandshakeIsBounded) {
    struct Case {
        const char* what;
        std::string frame;
        std::uint16_t clientCloseCode;
    };
    // 1002 is the protocol-error code, 1007 the one for data that does not match its type. The
    // byte 0xE9 opens a three-byte UTF-8 sequence that the text never completes. 999 lies below
    // the range of close codes, and 1005 may not appear in a frame.
    const Case cases[] = {
        {"a masked frame", serverFrame(0x1, "hi", true), 1002},
        {"invalid UTF-8 text", serverFrame(0x1, "caf\xE9"), 1007},
        {"an unknown opcode", serverFrame(0x3, "x"), 1002},
        {"a close code no one may send", serverFrame(0x8, closePayload(999)), 1002},
        {"a reserved close code", serverFrame(0x8, closePayload(1005)), 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Watched<int> clientClose;
        Watched<bool> ended;
        // Breaks the protocol, reads the client's close frame, then keeps the connection open
        // until the client ends it.
        server.webSocket("/ws", [&](WebSocketPeer& peer) {
            peer.writeRaw(c.frame);
            auto close = clientFrame(peer.readRaw());
            // -1 marks a reply that is not a close frame. The test waits for a value other than 0,
            // so a wrong reply shows as a mismatch, not as a time-out.
            clientClose.set(close.opcode == 0x8 ? close.closeCode() : -1);
            while (!peer.readRaw().empty()) {
            }
            ended.set(true);
        });
        auto socket = connect();
        std::optional<WebSocketError> e;
        boundedCall(
            server, [&] { e = webSocketErrorOf([&] { socket->receive(); }); }, "receive()");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, WebSocketError::Kind::protocolError) << e->description();
        EXPECT_EQ(e->description(), "The server broke the WebSocket protocol.");
        EXPECT_EQ(socket->state(), WebSocketTask::State::closed);

        ASSERT_TRUE(clientClose.waitUntil([](int code) { return code != 0; }));
        EXPECT_EQ(clientClose.get(), c.clientCloseCode);
        EXPECT_FALSE(ended.get()) << "the server has not answered the close";
        clock->advance(rt::seconds(11));
        EXPECT_TRUE(ended.waitUntil([](bool e) { return e; }))
            << "the connection outlived the closing handshake's time-out";
    }
}

// A message, a close frame and the end of the connection arrive almost together. The client must
// deliver them in order and must not report a lost connection.
TEST_F(WebSocketFailureTest, AServerCloseFollowedByAPromptDisconnectKeepsItsCode) {
    struct Case {
        std::string payload;
        std::uint16_t code;
        std::string reason;
    };
    const Case cases[] = {
        {closePayload(4001, "app"), 4001, "app"},
        {closePayload(1000), 1000, ""},
        {"", 1005, ""},  // no code in the frame: "no status received"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // The close frame, then the connection closes at once (the kit sends nothing more).
        server.webSocket("/ws", [&](WebSocketPeer& peer) {
            peer.sendText("last words");
            peer.writeRaw(serverFrame(0x8, c.payload));
        });
        auto socket = connect();
        EXPECT_EQ(socket->receive(), WebSocketMessage::text("last words"));
        auto e = webSocketErrorOf([&] { socket->receive(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, WebSocketError::Kind::closedByServer) << e->description();
        EXPECT_EQ(e->closeCode, c.code);
        EXPECT_EQ(e->closeReason, c.reason);
        EXPECT_EQ(socket->closeCode(), static_cast<WebSocketCloseCode>(c.code));
        EXPECT_EQ(socket->closeReason(), c.reason);
    }
}

// Runs the closing handshake from either side against a server that never finishes it. The close
// takes effect for the caller first; the connection itself goes only after the time-out.
TEST_F(WebSocketFailureTest, ClosingHandshakesThatTheServerLeavesOpenEndAfterTheTimeOut) {
    for (bool serverCloses : {true, false}) {
        SCOPED_TRACE(serverCloses ? "the server's close frame" : "the client's cancel");
        Watched<int> clientClose;
        Watched<bool> ended;
        // Sends a close frame (or none), reads the client's, and never ends the connection.
        server.webSocket("/ws", [&](WebSocketPeer& peer) {
            if (serverCloses)
                peer.writeRaw(serverFrame(0x8, closePayload(4001, "app")));
            else
                peer.writeRaw("");
            auto close = clientFrame(peer.readRaw());
            clientClose.set(close.opcode == 0x8 ? close.closeCode() : -1);
            while (!peer.readRaw().empty()) {
            }
            ended.set(true);
        });
        auto socket = connect();
        if (serverCloses) {
            std::optional<WebSocketError> e;
            boundedCall(
                server, [&] { e = webSocketErrorOf([&] { socket->receive(); }); }, "receive()");
            ASSERT_TRUE(e);
            EXPECT_EQ(e->kind, WebSocketError::Kind::closedByServer);
            EXPECT_EQ(e->closeCode, 4001);
        } else {
            socket->cancel(WebSocketCloseCode::normalClosure);
        }
        ASSERT_TRUE(clientClose.waitUntil([](int code) { return code != 0; }));
        // The client answers a server's close with the same code, 4001, while its own cancel sends
        // normalClosure, which is 1000.
        EXPECT_EQ(clientClose.get(), serverCloses ? 4001 : 1000);
        EXPECT_FALSE(ended.get());
        clock->advance(rt::seconds(11));
        EXPECT_TRUE(ended.waitUntil([](bool e) { return e; }))
            << "the connection outlived the closing handshake's time-out";
        EXPECT_EQ(socket->state(), WebSocketTask::State::closed);
    }
}

TEST_F(WebSocketFailureTest, PingReturnsOnlyOnceThePongArrives) {
    Watched<int> pingOpcode;
    server.webSocket("/ws", [&](WebSocketPeer& peer) {
        pingOpcode.set(clientFrame(peer.readRaw()).opcode);
        // Holds the pong back until releaseStall(), so there is a stretch in which sendPing() must
        // still be waiting.
        peer.stall();
        peer.writeRaw(serverFrame(0xA, ""));
        while (!peer.readRaw().empty()) {
        }
    });
    auto socket = connect();
    Watched<bool> returned;
    std::thread pinging([&] {
        socket->sendPing();
        returned.set(true);
    });
    ASSERT_TRUE(pingOpcode.waitUntil([](int op) { return op != 0; }));
    EXPECT_EQ(pingOpcode.get(), 0x9);
    EXPECT_FALSE(returned.get()) << "sendPing returned before the pong was sent";
    server.releaseStall();
    EXPECT_TRUE(returned.waitUntil([](bool r) { return r; }));
    pinging.join();
}

TEST_F(WebSocketFailureTest, APingWithoutPongTimesOutOnTheInjectedClock) {
    Watched<bool> pinged;
    server.webSocket("/ws", [&](WebSocketPeer& peer) {
        pinged.set(clientFrame(peer.readRaw()).opcode == 0x9);
        while (!peer.readRaw().empty()) {
        }
    });
    auto socket = connect();
    std::optional<WebSocketError> e;
    Watched<bool> returned;
    std::thread pinging([&] {
        e = webSocketErrorOf([&] { socket->sendPing(); });
        returned.set(true);
    });
    // The ping has to be under way before time moves. The clock then goes to 9 s, inside the 10 s
    // interval, and to 11 s, past it.
    ASSERT_TRUE(pinged.waitUntil([](bool p) { return p; }));
    clock->advance(rt::seconds(9));
    EXPECT_FALSE(returned.get());
    clock->advance(rt::seconds(2));
    ASSERT_TRUE(returned.waitUntil([](bool r) { return r; }));
    // The other thread writes e, so it may be read only after this join.
    pinging.join();
    ASSERT_TRUE(e) << "sendPing returned without a pong";
    EXPECT_EQ(e->kind, WebSocketError::Kind::timedOut);
    EXPECT_EQ(socket->state(), WebSocketTask::State::open) << "a late pong is no failure";
}

// Makes connections fail at two stages, the TCP connect and the certificate check, then asks
// LeakSanitizer whether memory was left unreachable.
TEST_F(WebSocketFailureTest, FailedConnectionsLeaveNothingBehind) {
#ifndef VELTO_LEAK_CHECK
    GTEST_SKIP() << "needs LeakSanitizer (a sanitizer build)";
#else
    for (int i = 0; i < 3; ++i) {
        WebSocketTask refused(request("ws://127.0.0.1:" + std::to_string(closedPort()) + "/ws"));
        auto e = webSocketErrorOf([&] { refused.waitUntilOpen(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, WebSocketError::Kind::cannotConnectToHost);
    }
    {
        TestServer::Options options;
        options.tls = true;
        TestServer secure(options);
        secure.webSocket("/ws", [](WebSocketPeer&) {});
        WebSocketTask untrusted(request(secure.webSocketURL("/ws")));
        auto e = webSocketErrorOf([&] { untrusted.waitUntilOpen(); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, WebSocketError::Kind::serverCertificateUntrusted);
    }
    // One I/O thread serves every connection: once this round trip is done, the handlers of
    // the failed connections have returned and only a cycle could keep them.
    server.webSocket("/ws", [](WebSocketPeer& peer) {
        while (auto m = peer.receive()) peer.send(*m);
    });
    {
        auto socket = connect();
        socket->send(WebSocketMessage::text("sync"));
        EXPECT_EQ(socket->receive(), WebSocketMessage::text("sync"));
    }
    // The recoverable form returns non-zero on a leak and lets the process go on.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leaked connections (see the report)";
#endif
}

// send() must block its caller while the peer reads nothing, so that unwritten data stays bounded,
// and must throw once the connection drops.
TEST_F(WebSocketFailureTest, SendWaitsWhileTooMuchIsUnwrittenAndFailsWithTheConnection) {
    // Reads nothing until released, then drops the connection.
    server.webSocket("/ws", [](WebSocketPeer& peer) {
        peer.stall();
        peer.drop();
    });
    auto socket = connect();
    const auto chunk = WebSocketMessage::binary(patternBytes(64 * 1024));
    constexpr int attempts = 4096;  // 256 MiB: far more than the socket buffers hold
    auto sending = rt::Task::spawn([&] {
        int sent = 0;
        try {
            // sent goes up only after send() has returned, so a throw leaves it below attempts.
            for (; sent < attempts; ++sent) socket->send(chunk);
        } catch (const WebSocketError& e) {
            EXPECT_EQ(e.kind, WebSocketError::Kind::connectionLost);
        }
        return sent;
    });
    // The sender must be blocked before the drop. Released earlier, the server could end the
    // connection before the buffers fill, and no waiting would be shown.
    ASSERT_TRUE(rt::waitForTasksToRest(std::chrono::seconds(10))) << "the sender waits";
    server.releaseStall();
    auto sent = sending.value();
    EXPECT_LT(sent, attempts) << "send() never waited for the writes";
    EXPECT_EQ(socket->state(), WebSocketTask::State::closed);
}

TEST_F(WebSocketFailureTest, ASendToAServerThatStopsReadingEndsAtItsDeadlineOrAtCancel) {
    server.webSocket("/ws", [](WebSocketPeer& peer) { peer.stall(); });
    auto socket = connect();
    const auto chunk = WebSocketMessage::binary(patternBytes(64 * 1024));
    // Fills the socket buffers and the 1 MiB of unwritten frames; `deadline` bounds each send.
    auto fill = [&](std::optional<rt::Instant> deadline) {
        // deadline is copied because the task outlives this call's parameter; socket and chunk are
        // captured by reference and must outlive the task.
        return rt::Task::spawn([&, deadline]() -> std::optional<WebSocketError> {
            for (int i = 0; i < 4096; ++i) {
                if (auto e = webSocketErrorOf([&] { socket->send(chunk, deadline); })) return e;
            }
            return std::nullopt;
        });
    };
    // Whether the sender has returned once everything woken has run.
    auto returned = [](const rt::TaskHandle<std::optional<WebSocketError>>& sender) {
        // Advancing the clock or cancelling only wakes the sender. Letting the tasks come to rest
        // first makes false mean still blocked, not merely late.
        EXPECT_TRUE(rt::waitForTasksToRest(std::chrono::seconds(10)));
        return sender.isFinished();
    };

    // One fixed instant bounds all the sends: 4 s later the sender must still wait, and after 4 +
    // 2 = 6 s it must have failed.
    auto bounded = fill(clock->now() + rt::seconds(5));
    ASSERT_TRUE(rt::waitForTasksToRest(std::chrono::seconds(10))) << "the sender never waited";
    clock->advance(rt::seconds(4));
    EXPECT_FALSE(returned(bounded));
    clock->advance(rt::seconds(2));
    EXPECT_TRUE(returned(bounded)) << "the send outlived its deadline";
    // value() would wait on a sender that is still blocked; stopping the server ends it, so the
    // test can finish.
    if (!bounded.isFinished()) server.stop();
    auto timedOut = bounded.value();
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(timedOut->kind, WebSocketError::Kind::timedOut);
    EXPECT_EQ(socket->state(), WebSocketTask::State::open) << "a late send is no failure";

    // Without a deadline the sender waits until the socket is closed, not for the closing
    // handshake that the stalled server never finishes.
    auto unbounded = fill(std::nullopt);
    EXPECT_FALSE(returned(unbounded));
    socket->cancel();
    EXPECT_TRUE(returned(unbounded)) << "the send outlived cancel()";
    server.stop();
    auto closed = unbounded.value();
    ASSERT_TRUE(closed);
    // The close came from this side, hence notConnected and not closedByServer.
    EXPECT_EQ(closed->kind, WebSocketError::Kind::notConnected);
}
