/*
 * Runs WebSocketTask through its whole life against an in-process TestServer: opening handshake,
 * messages both ways, closing from either side, failure and process exit. Each test registers a
 * handler for a path, opens a socket to it and compares what both ends saw. Handlers run apart
 * from the test body, so results cross over in Watched values or under a mutex. Where the order of
 * events matters, a test holds the server's upgrade or the client's I/O thread, queues the next
 * steps and then releases it. Time-out tests advance a TestClock instead of sleeping.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "devserver/TestServer.h"
#include "platform/net/URLSession.h"
#include "platform/net/WebSocketTask.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"
#include "tests/platform/net/NetTestSupport.h"

using namespace velto;
using namespace velto::platform;
using velto::devserver::Response;
using velto::devserver::TestServer;
using velto::devserver::WebSocketPeer;
using namespace velto::nettest;

namespace {

URLRequest request(const std::string& text) {
    return URLRequest(*URL::parse(text));
}

// Returns the error itself, so that callers can read .kind in one expression. If f does not throw,
// the failure is recorded and the protocolError returned is just a filler to let the test go on.
template <class F>
WebSocketError webSocketErrorOf(F&& f) {
    try {
        f();
    } catch (const WebSocketError& e) {
        return e;
    }
    ADD_FAILURE() << "no WebSocketError thrown";
    return WebSocketError(WebSocketError::Kind::protocolError);
}

// Echoes every message until the client closes; records how it closed.
void echo(WebSocketPeer& peer, Watched<int>* closeCode = nullptr) {
    while (auto m = peer.receive()) peer.send(*m);
    // -1 stands for a connection that ended without a close code. The waiting tests take 0 as "not
    // closed yet", so the two must differ.
    if (closeCode) closeCode->set(peer.clientCloseCode().value_or(-1));
}

// "/ws", whose upgrades wait at the server until a stall is released.
void holdUpgrades(TestServer& server, std::function<void(WebSocketPeer&)> handler) {
    // The last argument runs for an upgrade request before it is answered. Blocking in it holds
    // the handshake open, and the empty optional it then returns lets the upgrade proceed instead
    // of replacing it with a response.
    server.webSocket("/ws", std::move(handler), [&server](const devserver::RecordedRequest&) {
        server.stallUntilReleased();
        return std::optional<Response>();
    });
}

// Time-outs of 10 s on the test clock.
WebSocketConfiguration onClock(std::shared_ptr<rt::TestClock> clock) {
    WebSocketConfiguration config;
    config.clock = std::move(clock);
    config.timeoutInterval = rt::seconds(10);
    return config;
}

class WebSocketTaskTest : public ::testing::Test {
protected:
    TestServer server;
};

}  // namespace

// Follows one connection from upgrade to close. The escaped %2F in the query has to reach the
// server as a slash in the model value, which shows that the URL is neither decoded too early nor
// escaped twice.
TEST_F(WebSocketTaskTest, EchoesTextAndBinaryFramesWithHandshakeHeaders) {
    Watched<int> closedWith;
    server.webSocket("/api/transcribe/stream",
                     [&](WebSocketPeer& peer) { echo(peer, &closedWith); });
    auto r =
        request(server.webSocketURL("/api/transcribe/stream?sample_rate=16000&model=cloud%2Fs1"));
    r.setValue("better-auth.session_token=tok", "Cookie");
    WebSocketTask socket(r);
    socket.resume();

    // 3200 bytes exceed the 125 that fit in a frame's short length field, so the extended length
    // form is used as well.
    std::string pcm = patternBytes(3200);
    socket.send(WebSocketMessage::text(R"({"type":"hello"})"));
    socket.send(WebSocketMessage::binary(pcm));
    // An empty message is still a message and must come back as one, not be dropped or taken for
    // the end.
    socket.send(WebSocketMessage::text(""));
    EXPECT_EQ(socket.receive(), WebSocketMessage::text(R"({"type":"hello"})"));
    EXPECT_EQ(socket.receive(), WebSocketMessage::binary(pcm));
    EXPECT_EQ(socket.receive(), WebSocketMessage::text(""));
    EXPECT_EQ(socket.state(), WebSocketTask::State::open);
    EXPECT_EQ(socket.response()->statusCode, 101);

    auto upgrade = server.lastRequest();
    ASSERT_TRUE(upgrade);
    EXPECT_TRUE(upgrade->isWebSocket);
    EXPECT_EQ(upgrade->path, "/api/transcribe/stream");
    EXPECT_EQ(upgrade->queryItems().at("model"), "cloud/s1");
    EXPECT_EQ(upgrade->header("Cookie"), "better-auth.session_token=tok");
    EXPECT_EQ(upgrade->header("Host"), "127.0.0.1:" + std::to_string(server.port()));

    socket.cancel(WebSocketCloseCode::normalClosure);
    // The server learns of the close on its own thread, so its code has to be waited for.
    ASSERT_TRUE(closedWith.waitUntil([](int c) { return c != 0; }));
    EXPECT_EQ(closedWith.get(), 1000);
    EXPECT_EQ(socket.closeCode(), WebSocketCloseCode::normalClosure);
    // After a local close both directions fail with notConnected, and the state ends as closed.
    EXPECT_EQ(webSocketErrorOf([&] { socket.receive(); }).kind, WebSocketError::Kind::notConnected);
    EXPECT_EQ(webSocketErrorOf([&] { socket.send(WebSocketMessage::text("late")); }).kind,
              WebSocketError::Kind::notConnected);
    EXPECT_EQ(socket.state(), WebSocketTask::State::closed);
}

// The text sent before the close must be read first. After that the server's code and reason
// appear in the error, in its description and on the socket.
TEST_F(WebSocketTaskTest, ReportsAServerCloseWithCodeAndReason) {
    server.webSocket("/ws", [](WebSocketPeer& peer) {
        peer.sendText("bye");
        peer.close(4001, "session over");
    });
    auto socket = WebSocketTask::connect(request(server.webSocketURL("/ws")));
    EXPECT_EQ(socket->receive(), WebSocketMessage::text("bye"));
    auto e = webSocketErrorOf([&] { socket->receive(); });
    EXPECT_EQ(e.kind, WebSocketError::Kind::closedByServer);
    EXPECT_EQ(e.closeCode, 4001);
    EXPECT_EQ(e.closeReason, "session over");
    EXPECT_EQ(e.description(),
              "The server closed the WebSocket connection (code 4001: session over).");
    EXPECT_EQ(socket->closeCode(), static_cast<WebSocketCloseCode>(4001));
    EXPECT_EQ(socket->closeReason(), "session over");
    // A later send repeats the cause of the end, closedByServer, instead of a general
    // notConnected.
    EXPECT_EQ(webSocketErrorOf([&] { socket->send(WebSocketMessage::text("x")); }).kind,
              WebSocketError::Kind::closedByServer);
}

TEST_F(WebSocketTaskTest, ADroppedConnectionIsAnError) {
    server.webSocket("/ws", [](WebSocketPeer& peer) {
        // Waits for the client's message, so the drop hits a connection that is open and in use.
        peer.receive();
        peer.drop();
    });
    auto socket = WebSocketTask::connect(request(server.webSocketURL("/ws")));
    socket->send(WebSocketMessage::text("first"));
    EXPECT_EQ(webSocketErrorOf([&] { socket->receive(); }).kind,
              WebSocketError::Kind::connectionLost);
    EXPECT_EQ(webSocketErrorOf([&] { socket->send(WebSocketMessage::binary("pcm")); }).kind,
              WebSocketError::Kind::connectionLost);
    // No close frame arrived, so there is no code to report.
    EXPECT_FALSE(socket->closeCode());
}

TEST_F(WebSocketTaskTest, AReceiveCancelledFromAnotherThreadLeavesTheSocketOpen) {
    server.webSocket("/ws", [](WebSocketPeer& peer) { echo(peer); });
    auto socket = WebSocketTask::connect(request(server.webSocketURL("/ws")));
    auto receiving = rt::Task::spawn([&] { return socket->receive(); });
    // Without this wait the cancel could come before receive() has begun to wait, and the test
    // would not exercise a waiting call.
    ASSERT_TRUE(rt::waitForTasksToRest(std::chrono::seconds(10))) << "the receive is waiting";
    std::thread([&] { receiving.cancel(); }).join();
    EXPECT_THROW(receiving.value(), rt::CancellationError);

    // The echo must go to this new receive(), which shows that the cancelled one neither closed
    // the socket nor stayed in line for the next message.
    socket->send(WebSocketMessage::text("still here"));
    EXPECT_EQ(socket->receive(), WebSocketMessage::text("still here"));
}

TEST_F(WebSocketTaskTest, ARefusedHandshakeCarriesTheStatus) {
    server.webSocket(
        "/ws", [](WebSocketPeer&) {},
        [](const devserver::RecordedRequest& r) {
            // An empty optional accepts the upgrade and a response refuses it. The request below
            // has no Cookie header, so it gets the 401.
            return r.header("Cookie") ? std::nullopt
                                      : std::optional<Response>(
                                            Response::json(R"({"error":"Access denied"})", 401));
        });
    // There is no resume() here: a receive() on its own must be enough to bring out the
    // handshake's failure.
    WebSocketTask socket(request(server.webSocketURL("/ws")));
    auto e = webSocketErrorOf([&] { socket.receive(); });
    EXPECT_EQ(e.kind, WebSocketError::Kind::handshakeRejected);
    EXPECT_EQ(e.statusCode, 401);
    EXPECT_EQ(socket.response()->statusCode, 401);
}

// Following a redirect would hand the Cookie and Authorization headers to an address the caller
// did not choose, so the client must report the status and stop there.
TEST_F(WebSocketTaskTest, AnUpgradeAnsweredWithARedirectIsRefusedAndNotFollowed) {
    // Another port of this host, and another path of this server, that would take the upgrade.
    TestServer elsewhere;
    elsewhere.webSocket("/ws", [](WebSocketPeer& peer) { echo(peer); });
    server.webSocket("/moved", [](WebSocketPeer& peer) { echo(peer); });
    struct Case {
        int status;
        std::string location;
    };
    // answer is set by the test body and read in the server's callback, so both take this lock.
    std::mutex mutex;
    std::optional<Response> answer;
    server.webSocket("/ws", [](WebSocketPeer& peer) { echo(peer); },
                     [&](const devserver::RecordedRequest&) {
                         std::lock_guard lock(mutex);
                         return answer;
                     });
    // Covers five redirect statuses, and targets given as ws and http URLs, on another port and on
    // the same server, and as a bare path.
    for (const auto& c : {Case{301, elsewhere.webSocketURL("/ws")},
                          Case{302, elsewhere.url("/ws")}, Case{303, elsewhere.url("/ws")},
                          Case{307, elsewhere.webSocketURL("/ws")},
                          Case{308, elsewhere.url("/ws")}, Case{302, server.url("/moved")},
                          Case{307, "/moved"}}) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.location);
        {
            std::lock_guard lock(mutex);
            answer = Response::redirect(c.location, c.status);
        }
        // Forgets the requests of the previous case, so that the count below belongs to this one
        // alone.
        server.clearRequests();
        auto r = request(server.webSocketURL("/ws"));
        r.setValue("velto.session=abc", "Cookie");
        r.setValue("Bearer t0k3n", "Authorization");
        WebSocketTask socket(r);
        auto e = webSocketErrorOf([&] { socket.receive(); });
        EXPECT_EQ(e.kind, WebSocketError::Kind::handshakeRejected);
        EXPECT_EQ(e.statusCode, c.status);
        // Exactly one request means that /moved was not asked for either. The ASSERT also guards
        // the indexing that follows.
        ASSERT_EQ(server.requestCount(), 1u);
        EXPECT_EQ(server.requests()[0].path, "/ws");
        EXPECT_EQ(server.requests()[0].header("Cookie"), "velto.session=abc");
    }
    // This server's requests are not cleared between cases, so 0 holds for the whole loop.
    EXPECT_EQ(elsewhere.requestCount(), 0u);
}

TEST_F(WebSocketTaskTest, AFailedConnectionShowsAsAFailedSend) {
    WebSocketTask socket(request("ws://127.0.0.1:" + std::to_string(closedPort()) + "/ws"));
    socket.resume();
    EXPECT_EQ(webSocketErrorOf([&] { socket.send(WebSocketMessage::text("hello")); }).kind,
              WebSocketError::Kind::cannotConnectToHost);
    // The failure is kept: a later call of another kind reports the same cause.
    EXPECT_EQ(webSocketErrorOf([&] { socket.receive(); }).kind,
              WebSocketError::Kind::cannotConnectToHost);
}

TEST_F(WebSocketTaskTest, TheHandshakeTimesOutOnTheInjectedClock) {
    holdUpgrades(server, [](WebSocketPeer&) {});
    auto clock = std::make_shared<rt::TestClock>();
    auto config = onClock(clock);
    WebSocketTask socket(request(server.webSocketURL("/ws")), config);
    socket.resume();
    // The request must have reached the server before the clock moves, so that the handshake is
    // under way when its 10 s run out.
    ASSERT_TRUE(server.waitForRequests(1));
    clock->advance(rt::seconds(11));
    EXPECT_EQ(webSocketErrorOf([&] { socket.receive(); }).kind, WebSocketError::Kind::timedOut);
}

TEST_F(WebSocketTaskTest, CancellingAConnectAbandonsIt) {
    holdUpgrades(server, [](WebSocketPeer&) {});
    auto connecting = rt::Task::spawn(
        [&] { return WebSocketTask::connect(request(server.webSocketURL("/ws"))); });
    // Cancelling only after the request has arrived makes sure that a connect in progress is
    // interrupted, not one that has yet to start.
    ASSERT_TRUE(server.waitForRequests(1));
    connecting.cancel();
    EXPECT_THROW(connecting.value(), rt::CancellationError);
}

// Closes a socket while its upgrade is held at the server. The caller sees the close at once, but
// the close frame can go out only after the upgrade is answered; without an answer the time-out
// has to end the attempt.
TEST_F(WebSocketTaskTest, AConnectionClosedWhileOpeningSendsItsCloseFrameOnceOpen) {
    Watched<int> closedWith;
    holdUpgrades(server, [&](WebSocketPeer& peer) { echo(peer, &closedWith); });
    auto clock = std::make_shared<rt::TestClock>();
    auto config = onClock(clock);
    struct Case {
        const char* name;
        bool destroyed;    // else cancel()
        bool serverAnswers;
        int closeCode;     // as the server saw it
    } cases[] = {
        {"cancel()", false, true, 1000},
        {"the task destroyed", true, true, 1001},
        {"a server that never answers", false, false, 0},
    };
    std::size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        closedWith.set(0);
        auto socket = std::make_unique<WebSocketTask>(request(server.webSocketURL("/ws")), config);
        socket->resume();
        // The server's request count runs on over the cases, so the number to wait for is 1, then
        // 2, then 3.
        ASSERT_TRUE(server.waitForRequests(++requests));  // the upgrade waits at the server
        if (c.destroyed) {
            // Destroying the task has to close the connection too, with 1001, the code for an
            // endpoint that is going away.
            socket.reset();
        } else {
            socket->cancel(WebSocketCloseCode::normalClosure);
            // Callers do not wait for the handshake to learn it.
            EXPECT_EQ(webSocketErrorOf([&] { socket->send(WebSocketMessage::text("late")); }).kind,
                      WebSocketError::Kind::notConnected);
        }
        if (!c.serverAnswers) {
            // The upgrade stays held in this case, so no close frame can be sent, and 11 s take
            // the clock past the 10 s allowed for opening.
            clock->advance(rt::seconds(11));
            Watched<bool> ended;
            auto receiving = rt::Task::detached([&] {
                EXPECT_EQ(webSocketErrorOf([&] { socket->receive(); }).kind,
                          WebSocketError::Kind::notConnected);
                ended.set(true);
            });
            EXPECT_TRUE(ended.waitUntil([](bool e) { return e; }))
                << "the connection outlived the opening handshake's time-out";
            receiving.join();
            EXPECT_EQ(socket->state(), WebSocketTask::State::closed);
            continue;
        }
        server.releaseStall();
        ASSERT_TRUE(closedWith.waitUntil([](int code) { return code != 0; }));
        EXPECT_EQ(closedWith.get(), c.closeCode);
    }
}

// This side's close is under way when the server's answering close frame arrives in one read
// with a message before it: the closing handshake still finishes and the server sees the
// connection end. The I/O thread is held twice to give its queue that order: the message is
// seen before the close starts, and read only once the server has answered the close.
TEST_F(WebSocketTaskTest, TheCloseFinishesWhenTheServersAnswerArrivesBehindAMessage) {
    Watched<bool> letServerWrite;
    Watched<int> serverStep;  // 1: "bye" written; 2: the close frame answered
    server.webSocket("/ws", [&](WebSocketPeer& peer) {
        if (!letServerWrite.waitUntil([](bool go) { return go; })) return;
        // 0x81 is a final text frame and 3 its length. The literal is split because \x03 directly
        // followed by b would be read as one longer hex escape. The explicit length is the two
        // header bytes plus three.
        peer.writeRaw(std::string("\x81\x03" "bye", 5));
        serverStep.set(1);
        if (peer.readRaw().empty()) return;  // the client's close frame
        // A final close frame with a two-byte payload: 0x03E8 is 1000.
        peer.writeRaw(std::string("\x88\x02\x03\xe8", 4));  // 1000
        serverStep.set(2);
    });  // returning ends the connection, which ends the client's closing handshake
    auto clock = std::make_shared<rt::TestClock>();
    auto socket = WebSocketTask::connect(request(server.webSocketURL("/ws")), onClock(clock));

    Watched<bool> held, release;
    // The first hold: while this runs, the client's I/O thread can neither read from the
    // connection nor start the close.
    WebSocketTask::runOnIoThreadForTesting([&] {
        held.set(true);
        release.waitUntil([](bool r) { return r; });
    });
    ASSERT_TRUE(held.waitUntil([](bool h) { return h; }));
    letServerWrite.set(true);
    // "bye" has to be written before the cancel, so that the message is already on its way when
    // the close starts.
    ASSERT_TRUE(serverStep.waitUntil([](int s) { return s >= 1; }));
    socket->cancel(WebSocketCloseCode::normalClosure);
    // Runs right after the close has started, until the server has answered it.
    WebSocketTask::runOnIoThreadForTesting(
        [&] { serverStep.waitUntil([](int s) { return s >= 2; }); });
    // The close and the second hold are now queued in that order. Released any sooner, the I/O
    // thread could run the close and read "bye" alone, before the server's answer had joined it.
    release.set(true);

    EXPECT_EQ(socket->receive(), WebSocketMessage::text("bye"));
    Watched<bool> ended;
    auto receiving = rt::Task::detached([&] {
        EXPECT_EQ(webSocketErrorOf([&] { socket->receive(); }).kind,
                  WebSocketError::Kind::notConnected);
        ended.set(true);
    });
    EXPECT_TRUE(ended.waitUntil([](bool e) { return e; })) << "the closing handshake never ended";
    // Ends a receive that is still waiting if the check above failed, so that join() can return.
    receiving.cancel();
    clock->advance(rt::seconds(11));  // drops a connection left closing
    receiving.join();
    EXPECT_EQ(socket->state(), WebSocketTask::State::closed);
}

TEST_F(WebSocketTaskTest, AMessageOverTheLimitFailsTheConnection) {
    server.webSocket("/ws", [](WebSocketPeer& peer) {
        // 2000 bytes are twice the limit set below. The receive() after it keeps the server's side
        // open, so the error comes from the size and not from a disconnect.
        peer.sendBinary(patternBytes(2000));
        peer.receive();
    });
    WebSocketConfiguration config;
    config.maximumMessageSize = 1000;
    auto socket = WebSocketTask::connect(request(server.webSocketURL("/ws")), config);
    EXPECT_EQ(webSocketErrorOf([&] { socket->receive(); }).kind,
              WebSocketError::Kind::messageTooBig);
}

// A message waiting to be read costs its place in the queue too: empty frames, two bytes each on
// the wire, from a server faster than the reader must pause reading as large ones do.
TEST_F(WebSocketTaskTest, AFloodOfEmptyFramesPausesReadingUntilTheReaderCatchesUp) {
    // At 72 bytes each, 150,000 messages count as 10,800,000 bytes against a limit of 8,388,608,
    // although their payloads add up to nothing and their frames to just 300,000 bytes.
    constexpr int kFrames = 150'000;  // past the 8 MiB limit at 72 bytes each
    server.webSocket("/ws", [](WebSocketPeer& peer) {
        std::string frames;
        // The explicit length keeps the zero byte, which would otherwise end the literal.
        for (int i = 0; i < kFrames; ++i) frames += std::string("\x81\x00", 2);
        frames += std::string("\x81\x04last", 6);
        peer.writeRaw(frames);
        peer.receive();
    });
    auto socket = WebSocketTask::connect(request(server.webSocketURL("/ws")));
    // Nothing has been received yet, so the queue must fill up. Reading before the pause could
    // keep it below the limit for good.
    EXPECT_TRUE(socket->waitUntilReadingPausedForTesting(std::chrono::seconds(30)));
    // ASSERT stops at the first mismatch instead of reporting up to 150,000 of them.
    for (int i = 0; i < kFrames; ++i) ASSERT_EQ(socket->receive(), WebSocketMessage::text(""));
    // The last frame arrives only if reading resumed after the pause and no message was lost.
    EXPECT_EQ(socket->receive(), WebSocketMessage::text("last"));
}

TEST_F(WebSocketTaskTest, RefusesRequestsItCannotSend) {
    // One URL has a scheme that is not a WebSocket's, the other has no host.
    for (auto text : {"ftp://127.0.0.1/ws", "ws:///nohost"}) {
        WebSocketTask socket(request(text));
        EXPECT_EQ(webSocketErrorOf([&] { socket.receive(); }).kind,
                  WebSocketError::Kind::invalidRequest)
            << text;
    }
    auto r = request(server.webSocketURL("/ws"));
    // The line break would end the Cookie header and begin another one, so the client has to
    // refuse the request before sending it; the count of 0 below confirms that.
    r.setValue("tok\r\nX-Evil: 1", "Cookie");
    WebSocketTask injected(r);
    EXPECT_EQ(webSocketErrorOf([&] { injected.receive(); }).kind,
              WebSocketError::Kind::invalidRequest);
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(WebSocketTaskTLSTest, VerifiesTheServerCertificate) {
    TestServer::Options options;
    options.tls = true;
    TestServer secure(options);
    secure.webSocket("/ws", [](WebSocketPeer& peer) { echo(peer); });

    // The default configuration does not know the test server's certificate, so opening must fail.
    WebSocketTask untrusting(request(secure.webSocketURL("/ws")));
    EXPECT_EQ(webSocketErrorOf([&] { untrusting.waitUntilOpen(); }).kind,
              WebSocketError::Kind::serverCertificateUntrusted);

    auto config = URLSessionConfiguration::ephemeral();
    // With that certificate added as trusted, the same server is accepted, and a round trip shows
    // that messages pass over TLS.
    config.tls.additionalTrustedCertificates = {secure.certificatePEM()};
    URLSession session(config);
    auto socket = session.webSocketTask(request(secure.webSocketURL("/ws")));
    socket->send(WebSocketMessage::binary(patternBytes(3200)));
    EXPECT_EQ(socket->receive(), WebSocketMessage::binary(patternBytes(3200)));
    socket->cancel();

    // By host name: SNI is sent and the name is checked against the certificate.
    auto byName =
        session.webSocketTask(request("wss://localhost:" + std::to_string(secure.port()) + "/ws"));
    byName->send(WebSocketMessage::text("named"));
    EXPECT_EQ(byName->receive(), WebSocketMessage::text("named"));
}

// The I/O thread and its connections end before the process's static clean-up: a connection
// still closing at exit (the server never answers the close) must not free its TLS objects
// after OpenSSL's own clean-up has run.
TEST(WebSocketTaskTLSTest, AProcessExitsCleanlyWhileAConnectionIsStillClosing) {
    TestServer::Options options;
    options.tls = true;
    TestServer secure(options);
    secure.webSocket("/ws", [](WebSocketPeer& peer) { peer.stall(); });  // reads nothing
    velto::testing::TempDir dir;
    const auto certificate = (dir / "server.pem").string();
    std::ofstream(certificate) << secure.certificatePEM();
    const auto output = (dir / "output.txt").string();

    std::string url = secure.webSocketURL("/ws");
    // The child gets the URL and the certificate's path as arguments. argv holds bare pointers
    // into url and certificate, which must stay alive and unchanged until the spawn; the null ends
    // the list.
    std::vector<char*> argv{const_cast<char*>(VELTO_NET_CLOSING_AT_EXIT), url.data(),
                            const_cast<char*>(certificate.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added, so stderr joins the file already opened for
    // stdout. Both share one file offset, so neither overwrites the other and the output keeps its
    // order.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, VELTO_NET_CLOSING_AT_EXIT, &actions, nullptr, argv.data(), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waits for the child to end, so its output is complete before the file is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);

    std::stringstream printed;
    printed << std::ifstream(output).rdbuf();
    // A child killed by a signal has no exit status, so WIFEXITED is tested first. The captured
    // output is shown on failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed.str();
    // The exact text matters: an error message on stderr would land in the same file and fail the
    // comparison, even with exit status 0.
    EXPECT_EQ(printed.str(), "closing\nafter the clean-up: no connection starts\n");
}

