#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "devserver/TLSIdentity.h"

namespace velto::devserver {

class TestServer;

using HeaderFields = std::vector<std::pair<std::string, std::string>>;
// The first field of that name (compared without regard to case).
std::optional<std::string> headerValue(const HeaderFields& fields, std::string_view name);

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    // As sent: origin form ("/a?b"), absolute form (through a proxy) or host:port (CONNECT).
    std::string target;
    std::string path;   // escaped, as in the target
    std::string query;  // without "?"
    HeaderFields headers;
    std::string body;  // the first recordedBodyLimit bytes
    std::uint64_t bodyLength = 0;
    std::string bodySHA256;  // lower-case hex of the whole body
    bool isWebSocket = false;

    std::optional<std::string> header(std::string_view name) const {
        return headerValue(headers, name);
    }
    // Decoded query items (the last of a name wins).
    std::map<std::string, std::string> queryItems() const;
};

struct Response {
    int status = 200;
    HeaderFields headers;
    std::string body;

    static Response text(std::string body, int status = 200);
    static Response json(std::string body, int status = 200);
    static Response redirect(std::string location, int status = 302);
    Response& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
};

// One HTTP exchange, handled on the connection's own thread. A handler answers with respond()
// or sends the head and the body in parts to script slow, stalled or broken replies. A handler
// that sends nothing gets a 500 reply.
class Exchange {
public:
    const RecordedRequest& request() const { return request_; }
    TestServer& server() { return server_; }

    void respond(const Response& response);
    // Without a length the body goes out chunked (finish() ends it).
    void sendHead(int status, const HeaderFields& headers,
                  std::optional<std::uint64_t> contentLength);
    void sendBody(std::string_view bytes);
    void finish();
    // Blocks until TestServer::releaseStall(s) or stop().
    void stall();
    // Resets the connection: no reply, or the reply cut short.
    void dropConnection();
    // Writes these bytes as they stand, in place of a reply (a server that breaks HTTP); the
    // connection closes after the handler.
    void sendRaw(std::string_view bytes);

    bool responded() const { return headSent_ || dropped_; }
    bool sentRaw() const { return raw_; }
    bool dropped() const { return dropped_; }
    bool broken() const { return broken_; }

    Exchange(TestServer& server, RecordedRequest request,
             std::function<bool(std::string_view)> write, std::function<void()> drop);

private:
    void write(std::string_view bytes);
    TestServer& server_;
    RecordedRequest request_;
    std::function<bool(std::string_view)> write_;
    std::function<void()> drop_;
    bool headSent_ = false;
    bool chunked_ = false;
    bool finished_ = false;
    bool dropped_ = false;
    bool broken_ = false;
    bool raw_ = false;
};

// The server side of one WebSocket, handled on the connection's own thread.
class WebSocketPeer {
public:
    struct Message {
        bool text = true;
        std::string data;
        friend bool operator==(const Message&, const Message&) = default;
    };

    virtual ~WebSocketPeer() = default;
    const RecordedRequest& request() const { return request_; }

    // The next message; nothing when the client closed (clientCloseCode() then holds its code)
    // or the connection broke.
    virtual std::optional<Message> receive() = 0;
    // False when the connection is gone.
    virtual bool send(const Message& message) = 0;
    bool sendText(std::string_view text) { return send({true, std::string(text)}); }
    bool sendBinary(std::string_view bytes) { return send({false, std::string(bytes)}); }
    virtual bool ping() = 0;
    // The closing handshake with this code and reason.
    virtual void close(std::uint16_t code, std::string_view reason = {}) = 0;
    // Resets the connection without a close frame.
    virtual void drop() = 0;
    // Bytes as they stand on the connection, past the WebSocket framing (a server that breaks
    // the protocol): writeRaw sends them, readRaw waits for what the client sends next (up to
    // `limit` bytes; empty when the connection ended). After writeRaw the kit sends no close
    // frame of its own: when the handler returns, the connection just closes.
    virtual bool writeRaw(std::string_view bytes) = 0;
    virtual std::string readRaw(std::size_t limit = 4096) = 0;
    // Stops taking messages until the server lets stalls go on; meanwhile the connection takes
    // in as little as the kernel allows, so a client's writes block once its own buffer is full.
    void stall();

    std::optional<std::uint16_t> clientCloseCode() const { return clientCloseCode_; }
    const std::string& clientCloseReason() const { return clientCloseReason_; }

protected:
    WebSocketPeer(TestServer& server, RecordedRequest request)
        : server_(server), request_(std::move(request)) {}
    virtual void shrinkReceiveBuffer() = 0;
    TestServer& server_;
    RecordedRequest request_;
    std::optional<std::uint16_t> clientCloseCode_;
    std::string clientCloseReason_;
};

// An in-process HTTP/1.1 + WebSocket server on 127.0.0.1 with an ephemeral port, for tests and
// local runs. It listens from construction until stop() or destruction, serves each connection
// on a thread of its own, records every request, answers from scripted routes (404 when none
// matches) and can act as a forward proxy (plain requests and CONNECT) to loopback targets.
class TestServer {
public:
    struct Options {
        bool tls = false;
        // Made at start when TLS is on and none is given (TLSIdentity::selfSigned()).
        std::optional<TLSIdentity> identity;
        std::size_t recordedBodyLimit = 1024 * 1024;
        // A handler sees the whole body, while the record keeps its first recordedBodyLimit
        // bytes. A server taking bodies too large to hold turns it off: its handlers then see
        // the recorded part (and the length and digest of the whole).
        bool handlersSeeWholeBodies = true;
        std::uint64_t maximumBodySize = std::uint64_t(4) << 30;
    };

    using Handler = std::function<void(Exchange&)>;
    using WebSocketHandler = std::function<void(WebSocketPeer&)>;
    // Decides on a WebSocket upgrade: a response refuses it, nothing accepts it.
    using Gate = std::function<std::optional<Response>(const RecordedRequest&)>;

    TestServer();
    explicit TestServer(Options options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Closes every connection, releases stalls and waits for the connection threads.
    void stop();

    int port() const { return port_; }
    bool isTLS() const { return options_.tls; }
    // "http://127.0.0.1:<port>" or "https://..."
    std::string baseURL() const;
    std::string url(std::string_view pathAndQuery) const {
        return baseURL() + std::string(pathAndQuery);
    }
    // "ws://127.0.0.1:<port><path>" or "wss://..."
    std::string webSocketURL(std::string_view pathAndQuery) const;
    // The certificate a client must trust (TLS only).
    const std::string& certificatePEM() const;

    // A method ("" for any) and a path, exact or a prefix ending in "*". Later routes win.
    void route(std::string method, std::string pathPattern, Handler handler);
    void route(std::string method, std::string pathPattern, Response response);
    void webSocket(std::string pathPattern, WebSocketHandler handler, Gate gate = {});
    // Serves absolute-form requests and CONNECT as a forward proxy (loopback targets only).
    void enableForwardProxy();

    std::vector<RecordedRequest> requests() const;
    std::optional<RecordedRequest> lastRequest() const;
    std::size_t requestCount() const;
    // Waits (real time, as a safety net) until at least `count` requests were recorded.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clearRequests();

    // Lets `count` stalls (Exchange::stall, WebSocketPeer::stall, stallUntilReleased) go on,
    // present or future.
    void releaseStall(int count = 1);
    // Lets every stall go on from now on.
    void releaseAllStalls();
    void stallUntilReleased();

    // Internal: serves one connection until it ends.
    template <class Stream>
    void serve(Stream& stream, const std::function<void()>& drop);

private:
    struct Route {
        std::string method;
        std::string pattern;
        Handler handler;
        WebSocketHandler webSocket;
        Gate gate;
    };
    struct ConnectionState {
        int fd = -1;  // -1 once the socket is closed (guarded by mutex_)
        bool done = false;
    };
    struct Connection {
        std::thread thread;
        std::shared_ptr<ConnectionState> state;
    };
    struct Impl;

    void acceptLoop();
    void record(const RecordedRequest& request);
    std::optional<Route> findRoute(const RecordedRequest& request, bool webSocket) const;
    template <class Stream>
    void serveWebSocket(Stream& stream, void* upgradeRequest, RecordedRequest request,
                        const std::function<void()>& drop);
    template <class Stream>
    bool serveProxy(Stream& stream, const RecordedRequest& request, std::string& body);

    Options options_;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Route> routes_;
    std::vector<RecordedRequest> requests_;
    std::vector<Connection> connections_;
    bool proxy_ = false;
    bool stopping_ = false;
    int stallTokens_ = 0;
    bool stallsOpen_ = false;
    std::thread acceptor_;
};

}  // namespace velto::devserver
