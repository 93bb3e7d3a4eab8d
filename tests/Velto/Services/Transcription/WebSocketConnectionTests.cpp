/*
 * Drives connections made by URLSessionWebSocketFactory against a local TestServer whose handler
 * for a path plays the other peer. The tests cover an echo in both directions, a close begun by
 * the client, and a handshake the server refuses. What a handler saw comes back to the test
 * through a Watched value, which the test waits on before reading. Failures are expected as the
 * platform's own WebSocketError, told apart by kind.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Velto/Services/Transcription/WebSocketConnection.h"
#include "devserver/TestServer.h"
#include "tests/platform/net/NetTestSupport.h"

using namespace velto;
using platform::WebSocketCloseCode;
using platform::WebSocketError;
using platform::WebSocketMessage;
using velto::devserver::TestServer;
using velto::devserver::WebSocketPeer;
using velto::nettest::Watched;

namespace {

platform::URLRequest requestFor(const TestServer& server, const std::string& path) {
    return platform::URLRequest(*platform::URL::parse(server.webSocketURL(path)));
}

// What the server saw of the client's close. A code of -1 means that no close code arrived, and
// done marks that the handler has filled in the rest.
struct Closing {
    int code = -1;
    std::string reason;
    bool done = false;
};

}  // namespace

TEST(WebSocketConnectionTest, FactoryConnectionCarriesTextAndBinaryBothWays) {
    TestServer server;
    server.webSocket("/echo", [](WebSocketPeer& peer) {
        while (auto m = peer.receive()) peer.send(*m);
    });
    URLSessionWebSocketFactory factory;
    auto connection = factory.makeConnection(requestFor(server, "/echo"));

    // Sent before the handshake is over: the connection waits for it.
    connection->send(WebSocketMessage::text(R"({"type":"start"})"));
    // The length is given because the data begins with a zero byte: built from the literal alone,
    // the string would be empty.
    connection->send(WebSocketMessage::binary(std::string("\x00\x01\xff", 3)));
    EXPECT_EQ(connection->receive(), WebSocketMessage::text(R"({"type":"start"})"));
    EXPECT_EQ(connection->receive(), WebSocketMessage::binary(std::string("\x00\x01\xff", 3)));
    connection->cancel(WebSocketCloseCode::normalClosure, std::nullopt);
}

TEST(WebSocketConnectionTest, CancelSendsTheReasonOnlyWhenGiven) {
    struct Case {
        WebSocketCloseCode code;
        std::optional<std::string> reason;
        int wireCode;
        std::string wireReason;
    };
    // A missing reason reaches the server as an empty string, and the enum values must arrive as
    // the numeric codes 1000 and 1001.
    const Case cases[] = {
        {WebSocketCloseCode::normalClosure, std::nullopt, 1000, ""},
        {WebSocketCloseCode::goingAway, std::string("session ended"), 1001, "session ended"},
    };
    for (const auto& c : cases) {
        TestServer server;
        Watched<Closing> seen;
        server.webSocket("/close", [&](WebSocketPeer& peer) {
            // Takes in "hi" and goes on until receive() yields nothing, which is when the peer has
            // closed; the close code and reason are read only after that.
            while (peer.receive()) {
            }
            seen.set({peer.clientCloseCode().value_or(-1), peer.clientCloseReason(), true});
        });
        URLSessionWebSocketFactory factory;
        auto connection = factory.makeConnection(requestFor(server, "/close"));
        connection->send(WebSocketMessage::text("hi"));
        connection->cancel(c.code, c.reason);
        // The handler runs apart from the test, so the close may not have been seen yet when
        // cancel() returns. ASSERT ends the test here rather than comparing the default values of
        // Closing.
        ASSERT_TRUE(seen.waitUntil([](const Closing& s) { return s.done; }));
        EXPECT_EQ(seen.get().code, c.wireCode);
        EXPECT_EQ(seen.get().reason, c.wireReason);
        // After our own close a receive ends with the transport's error, unchanged.
        try {
            connection->receive();
            ADD_FAILURE() << "receive after cancel returned";
        } catch (const WebSocketError& e) {
            EXPECT_EQ(e.kind, WebSocketError::Kind::notConnected);
        }
    }
}

// No handler is registered for /nowhere, so the server turns the upgrade down. Making the
// connection does not report this; the error comes out of the first receive().
TEST(WebSocketConnectionTest, RefusedHandshakeThrowsThePlatformError) {
    TestServer server;
    URLSessionWebSocketFactory factory;
    auto connection = factory.makeConnection(requestFor(server, "/nowhere"));
    try {
        connection->receive();
        ADD_FAILURE() << "receive on a refused connection returned";
    } catch (const WebSocketError& e) {
        EXPECT_EQ(e.kind, WebSocketError::Kind::handshakeRejected);
    }
}
