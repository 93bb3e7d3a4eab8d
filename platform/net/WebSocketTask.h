#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/HTTPURLResponse.h"
#include "platform/net/TLSConfiguration.h"
#include "platform/net/URLRequest.h"
#include "runtime/Clock.h"
#include "runtime/KindError.h"

namespace velto::platform {

// Close codes of RFC 6455; any other code (4000-4999 for applications) can be cast.
enum class WebSocketCloseCode : std::uint16_t {
    invalid = 0,
    normalClosure = 1000,
    goingAway = 1001,
    protocolError = 1002,
    unsupportedData = 1003,
    noStatusReceived = 1005,
    abnormalClosure = 1006,
    invalidFramePayloadData = 1007,
    policyViolation = 1008,
    messageTooBig = 1009,
    mandatoryExtensionMissing = 1010,
    internalServerError = 1011,
    tlsHandshakeFailure = 1015,
};

struct WebSocketMessage {
    enum class Kind { text, binary };
    Kind kind = Kind::text;
    std::string data;

    static WebSocketMessage text(std::string s) { return {Kind::text, std::move(s)}; }
    static WebSocketMessage binary(std::string bytes) { return {Kind::binary, std::move(bytes)}; }
    bool isText() const { return kind == Kind::text; }
    friend bool operator==(const WebSocketMessage&, const WebSocketMessage&) = default;
};

struct WebSocketErrorCases;
using WebSocketError = rt::KindError<WebSocketErrorCases>;
struct WebSocketErrorCases {
    enum class Kind {
        invalidRequest,  // not a ws/wss URL, or a header field with CR/LF
        cannotFindHost,
        cannotConnectToHost,
        timedOut,  // connecting and the opening handshake, a ping's pong, or a send's deadline
        secureConnectionFailed,
        serverCertificateUntrusted,
        handshakeRejected,  // the server answered the upgrade with another status
        closedByServer,     // the server sent a close frame (closeCode, closeReason)
        connectionLost,     // the connection ended without a close frame
        notConnected,       // closed by this side (cancel)
        messageTooBig,      // a received message over maximumMessageSize
        protocolError,      // a masked or unknown frame, invalid UTF-8 text, a bad close frame
    };

    static WebSocketError rejected(int statusCode);
    static WebSocketError closed(std::uint16_t code, std::string reason);

    std::string describe(Kind kind) const;

    std::string detail;
    int statusCode = 0;           // handshakeRejected
    std::uint16_t closeCode = 0;  // closedByServer
    std::string closeReason;      // closedByServer
};

struct WebSocketConfiguration {
    // Connecting plus the opening handshake; also how long sendPing waits for the pong and how
    // long a closing handshake may last before the connection is dropped.
    rt::Duration timeoutInterval = rt::seconds(60);
    // Largest message accepted from the server; a larger one fails the connection (1009).
    std::size_t maximumMessageSize = 1024 * 1024;
    TLSConfiguration tls;
    // Time-outs run on this clock (the continuous clock when none).
    std::shared_ptr<rt::Clock> clock;
};

// A WebSocket client connection (Boost.Beast) for ws:// and wss:// URLs (http:// and https://
// are taken as ws:// and wss://). The request's header fields (Cookie, ...) go with the opening
// handshake. wss verifies the server's certificate and host name against the system store and
// sends SNI.
//
// resume() starts connecting in the background; send, receive and sendPing wait for the
// connection to open (and start it when needed), so a refused connection shows as a failed
// send or receive. The blocking calls are for tasks and workers, never the main executor;
// send and receive may run at the same time on different threads. Cancelling the calling
// task makes a waiting call throw rt::CancellationError at once: a cancelled receive or send
// leaves the connection open (a frame already handed over may still go out); a cancelled
// waitUntilOpen abandons the connection.
class WebSocketTask {
public:
    enum class State { suspended, connecting, open, closing, closed };

    explicit WebSocketTask(URLRequest request, WebSocketConfiguration configuration = {});
    // Closes with goingAway when still open; the close handshake finishes in the background.
    ~WebSocketTask();
    WebSocketTask(const WebSocketTask&) = delete;
    WebSocketTask& operator=(const WebSocketTask&) = delete;

    // resume() and waitUntilOpen().
    static std::unique_ptr<WebSocketTask> connect(URLRequest request,
                                                  WebSocketConfiguration configuration = {});

    void resume();
    // Blocks until the opening handshake succeeded (the server may have closed since: receive()
    // then delivers what it sent, then the close); throws WebSocketError when it failed.
    void waitUntilOpen();
    // Hands the frame to the connection, which writes frames in the order handed over, and
    // returns; waits only while more than 1 MiB handed over is still unwritten. Throws
    // WebSocketError when the connection is gone (frames handed over but not yet written when
    // it ended are lost; the ending shows on the next call). With a deadline (on the
    // configuration's clock) neither the wait for the connection to open nor the wait for room
    // goes past it: then timedOut is thrown, the frame is not handed over and the connection
    // stays as it was. cancel() ends a waiting send at once.
    void send(const WebSocketMessage& message, std::optional<rt::Instant> deadline = std::nullopt);
    // The next message. Messages that arrived before the connection ended are delivered
    // first; then the ending is thrown: closedByServer with code and reason (1005 when the
    // close frame had none), protocolError when the server broke the protocol, messageTooBig,
    // connectionLost, or notConnected after cancel(). The ending is known as soon as the close
    // frame arrives or the violation is seen, not when the closing handshake is over.
    WebSocketMessage receive();
    // Sends a ping and waits for the pong (timeoutInterval at most).
    void sendPing();
    // Starts the closing handshake with this code and reason (at most 123 bytes) and returns;
    // while the opening handshake is still on its way, the close frame follows it. Either
    // handshake is bounded by timeoutInterval. 1005, 1006, 1015 and 0 cannot be sent: the
    // close frame then carries no code.
    void cancel(WebSocketCloseCode code = WebSocketCloseCode::normalClosure,
                std::string_view reason = {});

    State state() const;
    // The code of the close frame received, or of the one sent by cancel().
    std::optional<WebSocketCloseCode> closeCode() const;
    std::optional<std::string> closeReason() const;
    // The server's answer to the opening handshake, once there is one.
    std::optional<HTTPURLResponse> response() const;
    const URLRequest& originalRequest() const;

    // For tests: runs `f` on the one I/O thread that serves every connection, after what is
    // queued there already. A test holds the thread with it to give the I/O a chosen order.
    static void runOnIoThreadForTesting(std::function<void()> f);
    // For tests: waits until reading has paused for receive() to catch up, or the time-out passed
    // (false).
    bool waitUntilReadingPausedForTesting(std::chrono::steady_clock::duration timeout);

    struct Shared;
    class Connection;

private:
    // `expired` (guarded by the shared state's mutex) ends the wait when it turns true.
    void waitForOpen(bool opening, const bool* expired = nullptr);
    // A connection still opening ends at once, without a closing handshake; any other is
    // cancelled (goingAway).
    void abandon();
    std::shared_ptr<Shared> shared_;
};

}  // namespace velto::platform
