/*
 * Runs an HTTP/1.1 and WebSocket server on the loopback address, with optional TLS, for tests to
 * script and inspect. One thread accepts connections and gives each its own thread, where serve
 * reads a request, records it and passes it to a matching route, to serveWebSocket or to
 * serveProxy. Handlers answer through an Exchange or a WebSocketPeer using blocking calls. Routes,
 * recorded requests, connections and stalls share one mutex and one condition variable, and stop()
 * wakes blocked threads by shutting their sockets down before it joins them.
 */
#include "devserver/TestServer.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <type_traits>

#include "platform/net/Loopback.h"
#include "runtime/Text.h"

namespace velto::devserver {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

using rt::text::equalIgnoringAsciiCase;

// "%20" becomes a space, while an incomplete or non-hex sequence such as "%2" or "%zz" is kept as
// it stands. A plus sign is not turned into a space.
std::string percentDecoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() &&
            std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string reasonPhrase(int status) {
    auto text = http::obsolete_reason(static_cast<http::status>(status));
    return text.empty() ? "Unknown" : std::string(text);
}

// Leaves out the blank line that ends a head; callers append it, followed by the body if there is
// one.
std::string serializeHead(int status, const HeaderFields& headers) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
    return head;
}

bool isLoopback(const std::string& host) {
    return velto::platform::isLoopbackHost(host);
}

// Splits "host:port" / "[v6]:port".
bool splitHostPort(std::string_view s, std::string& host, std::string& port,
                   std::string_view defaultPort) {
    // "[::1]:8080" gives host "::1" and port "8080", and "localhost" takes the default port. A
    // colon with nothing after it leaves the port empty and makes the split fail.
    if (s.empty()) return false;
    if (s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(s.substr(1, close - 1));
        auto rest = s.substr(close + 1);
        port = rest.starts_with(':') ? std::string(rest.substr(1)) : std::string(defaultPort);
    } else if (auto colon = s.rfind(':'); colon != std::string_view::npos) {
        host = std::string(s.substr(0, colon));
        port = std::string(s.substr(colon + 1));
    } else {
        host = std::string(s);
        port = std::string(defaultPort);
    }
    return !host.empty() && !port.empty();
}

// A running SHA-256, fed piece by piece so that a body need not be kept in memory to be hashed.
// hex() finalises the context, so it comes last and is called once.
class Digest {
public:
    Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, md, &len);
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// The blocking WebSocket peer handed to a handler. It refers to a stream in serveWebSocket's
// frame, so it must not be kept after the handler returns. open_ turns false on the first failed
// read or write, on close, on drop and on raw writing; after that, receive, send, ping and close
// do nothing.
template <class Stream>
class WebSocketPeerImpl final : public WebSocketPeer {
public:
    WebSocketPeerImpl(TestServer& server, RecordedRequest request, websocket::stream<Stream&>& ws,
                      std::function<void()> drop)
        : WebSocketPeer(server, std::move(request)), ws_(ws), drop_(std::move(drop)) {}

    void shrinkReceiveBuffer() override {
        // The kernel's least; a window it already offered still holds what it promised.
        beast::error_code ec;
        beast::get_lowest_layer(ws_).set_option(net::socket_base::receive_buffer_size(1), ec);
    }

    std::optional<Message> receive() override {
        if (!open_) return std::nullopt;
        auto& buffer = buffer_;
        buffer.clear();
        beast::error_code ec;
        ws_.read(buffer, ec);
        // This error means that a close frame from the client arrived, so its code and reason are
        // there to keep. A connection that breaks off without one takes the branch below and
        // leaves them unset.
        if (ec == websocket::error::closed) {
            clientCloseCode_ = static_cast<std::uint16_t>(ws_.reason().code);
            clientCloseReason_ =
                std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
            open_ = false;
            return std::nullopt;
        }
        if (ec) {
            open_ = false;
            return std::nullopt;
        }
        return Message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    }

    bool send(const Message& message) override {
        if (!open_) return false;
        beast::error_code ec;
        ws_.text(message.text);
        ws_.write(net::buffer(message.data), ec);
        if (ec) open_ = false;
        return !ec;
    }

    bool ping() override {
        if (!open_) return false;
        beast::error_code ec;
        ws_.ping({}, ec);
        return !ec;
    }

    void close(std::uint16_t code, std::string_view reason) override {
        if (!open_) return;
        open_ = false;
        beast::error_code ec;
        websocket::close_reason why;
        why.code = static_cast<websocket::close_code>(code);
        // A control frame carries at most 125 bytes and the code takes two of them, which leaves
        // 123 for the reason.
        why.reason = beast::string_view(reason.data(), std::min<std::size_t>(reason.size(), 123));
        ws_.close(why, ec);
    }

    void drop() override {
        open_ = false;
        drop_();
    }

    bool writeRaw(std::string_view bytes) override {
        // The framing is the handler's now: no close frame of the kit's own follows.
        open_ = false;
        beast::error_code ec;
        // Writes beneath the WebSocket layer, so the bytes go out unframed, though still encrypted
        // when the server uses TLS.
        net::write(ws_.next_layer(), net::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    }

    std::string readRaw(std::size_t limit) override {
        std::string out(limit, '\0');
        beast::error_code ec;
        // One read, which may return fewer bytes than the limit; an error or the end of the stream
        // gives an empty string.
        auto n = ws_.next_layer().read_some(net::buffer(out), ec);
        out.resize(ec ? 0 : n);
        return out;
    }

    bool isOpen() const { return open_; }

private:
    websocket::stream<Stream&>& ws_;
    std::function<void()> drop_;
    beast::flat_buffer buffer_;  // kept across messages: no allocation per message
    bool open_ = true;
};

}  // namespace

// Compares names without regard to ASCII case and returns the first match, so later repeats of a
// field are not seen here.
std::optional<std::string> headerValue(const HeaderFields& fields, std::string_view name) {
    for (const auto& [n, v] : fields)
        if (equalIgnoringAsciiCase(n, name)) return v;
    return std::nullopt;
}

// "a=1&b" gives a = "1" and b = "". If a name is repeated, its last value wins. Splitting happens
// before decoding, so an encoded "%26" or "%3D" stays part of its name or value.
std::map<std::string, std::string> RecordedRequest::queryItems() const {
    std::map<std::string, std::string> out;
    std::string_view q = query;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto piece = q.substr(0, amp);
        auto eq = piece.find('=');
        out[percentDecoded(piece.substr(0, eq))] =
            eq == std::string_view::npos ? std::string() : percentDecoded(piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        q = q.substr(amp + 1);
    }
    return out;
}

Response Response::text(std::string body, int status) {
    return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}
Response Response::json(std::string body, int status) {
    return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}
Response Response::redirect(std::string location, int status) {
    return Response{status, {{"Location", std::move(location)}}, {}};
}

// ---- Exchange ----

Exchange::Exchange(TestServer& server, RecordedRequest request,
                   std::function<bool(std::string_view)> write, std::function<void()> drop)
    : server_(server),
      request_(std::move(request)),
      write_(std::move(write)),
      drop_(std::move(drop)) {}

// After one failed write or a drop, later writes are discarded without an error; serve checks
// broken() and dropped() once the handler returns.
void Exchange::write(std::string_view bytes) {
    if (broken_ || dropped_) return;
    if (!write_(bytes)) broken_ = true;
}

void Exchange::respond(const Response& response) {
    HeaderFields headers = response.headers;
    // A handler that sets either field itself controls the framing, so a test can announce a
    // length that differs from the body.
    if (!headerValue(headers, "Content-Length") && !headerValue(headers, "Transfer-Encoding"))
        headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    std::string out = serializeHead(response.status, headers) + "\r\n";
    // A reply to HEAD still announces the length of the body it leaves out.
    if (request_.method != "HEAD") out += response.body;
    headSent_ = true;
    finished_ = true;
    write(out);
}

void Exchange::sendHead(int status, const HeaderFields& headers,
                        std::optional<std::uint64_t> contentLength) {
    HeaderFields all = headers;
    if (contentLength)
        all.emplace_back("Content-Length", std::to_string(*contentLength));
    else
        all.emplace_back("Transfer-Encoding", "chunked");
    // Decides the framing for the rest of the reply: sendBody wraps its bytes in chunks and
    // finish() writes the closing chunk only when no length was given.
    chunked_ = !contentLength;
    headSent_ = true;
    write(serializeHead(status, all) + "\r\n");
}

void Exchange::sendBody(std::string_view bytes) {
    // A chunk of size zero marks the end of a chunked body, so an empty piece must not be written
    // as one.
    if (bytes.empty()) return;
    if (!chunked_) return write(bytes);
    char size[32];
    // The size line is hexadecimal: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    write(std::string(size) + std::string(bytes) + "\r\n");
}

// serve calls this after the handler as well, so a handler may leave it out, and a second call
// writes nothing.
void Exchange::finish() {
    if (finished_) return;
    finished_ = true;
    if (chunked_) write("0\r\n\r\n");
}

// The bytes may not form a complete HTTP reply, so raw_ makes serve close the connection instead
// of reading another request from it.
void Exchange::sendRaw(std::string_view bytes) {
    headSent_ = true;
    finished_ = true;
    raw_ = true;
    write(bytes);
}

void Exchange::stall() {
    server_.stallUntilReleased();
}

void Exchange::dropConnection() {
    if (dropped_) return;
    dropped_ = true;
    drop_();
}

// With a small receive buffer and nobody reading, the client's unread data backs up early and its
// own writes start to block.
void WebSocketPeer::stall() {
    shrinkReceiveBuffer();
    server_.stallUntilReleased();
}

// ---- TestServer ----

struct TestServer::Impl {
    // Only blocking calls are made on the sockets, so no thread runs this context. It is declared
    // before the acceptor, which is built from it.
    net::io_context io;
    tcp::acceptor acceptor{io};
    std::optional<ssl::context> tls;
    std::optional<TLSIdentity> identity;
};

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
    if (options_.tls) {
        // Without an identity in the options, a new certificate is made for this server; clients
        // get it from certificatePEM().
        impl_->identity = options_.identity ? *options_.identity : TLSIdentity::selfSigned();
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(net::buffer(impl_->identity->certificatePEM));
        impl_->tls->use_private_key(net::buffer(impl_->identity->privateKeyPEM), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, which is read back below, so several servers can
    // run side by side.
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(net::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    // Started last, when the listener and the TLS context are ready for the thread to use.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
    stop();
}

// Ends all threads; a second call returns at once. The flag is set under the lock that acceptLoop
// holds while adding a connection, so no connection is missed. It must not be called from a
// handler, whose own thread would then be joining itself.
void TestServer::stop() {
    std::vector<Connection> connections;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // Opens the stalls for good, so handlers waiting in one can return and be joined.
        stallsOpen_ = true;
        // Wakes the blocking accept() and every blocking read of a connection.
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        // A descriptor is set to -1 before its socket is closed, so this never shuts down a number
        // that the system has since given to something else.
        for (auto& c : connections_)
            if (!c.state->done && c.state->fd >= 0) ::shutdown(c.state->fd, SHUT_RDWR);
        // The list is moved out so that the joins below run without the lock, which connection
        // threads still need in order to finish.
        connections = std::move(connections_);
    }
    changed_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& c : connections)
        if (c.thread.joinable()) c.thread.join();
    beast::error_code ec;
    impl_->acceptor.close(ec);
}

std::string TestServer::baseURL() const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string TestServer::webSocketURL(std::string_view pathAndQuery) const {
    return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(pathAndQuery);
}

const std::string& TestServer::certificatePEM() const {
    // Gives the returned reference something lasting to refer to when the server has no
    // certificate.
    static const std::string none;
    return impl_->identity ? impl_->identity->certificatePEM : none;
}

void TestServer::route(std::string method, std::string pathPattern, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_.push_back({std::move(method), std::move(pathPattern), std::move(handler), {}, {}});
}

// The handler keeps its own copy of the response, so it can answer any number of requests.
void TestServer::route(std::string method, std::string pathPattern, Response response) {
    route(std::move(method), std::move(pathPattern),
          [response](Exchange& ex) { ex.respond(response); });
}

void TestServer::webSocket(std::string pathPattern, WebSocketHandler handler, Gate gate) {
    std::lock_guard lock(mutex_);
    routes_.push_back({"GET", std::move(pathPattern), {}, std::move(handler), std::move(gate)});
}

void TestServer::enableForwardProxy() {
    std::lock_guard lock(mutex_);
    proxy_ = true;
}

std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::optional<RecordedRequest> TestServer::lastRequest() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back();
}

std::size_t TestServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

// Returns false if the time runs out first. The count covers requests recorded since the last
// clearRequests(), not since the start.
bool TestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TestServer::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void TestServer::releaseStall(int count) {
    {
        std::lock_guard lock(mutex_);
        // Tokens add up and are kept: one released before anything stalls lets the next stall pass
        // straight through.
        stallTokens_ += count;
    }
    // Waiters for requests use the same condition variable, so waking just one thread could wake
    // the wrong one.
    changed_.notify_all();
}

void TestServer::releaseAllStalls() {
    {
        std::lock_guard lock(mutex_);
        stallsOpen_ = true;
    }
    changed_.notify_all();
}

void TestServer::stallUntilReleased() {
    std::unique_lock lock(mutex_);
    // Each waiter that passes uses up one token: with three stalled, releaseStall(2) lets two go
    // on. Once stallsOpen_ is set, nothing waits here again and tokens are no longer counted.
    changed_.wait(lock, [&] { return stallsOpen_ || stallTokens_ > 0; });
    if (!stallsOpen_) --stallTokens_;
}

// Called before the request is answered, so a test woken by waitForRequests may still be ahead of
// the reply. The lock is released before the waiters are woken.
void TestServer::record(const RecordedRequest& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    changed_.notify_all();
}

// Returns a copy of the route, so its handler runs without the lock and may itself add routes or
// stall.
std::optional<TestServer::Route> TestServer::findRoute(const RecordedRequest& request,
                                                       bool webSocket) const {
    std::lock_guard lock(mutex_);
    // Newest first, so a test can override a route by registering another with the same pattern.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        if (static_cast<bool>(it->webSocket) != webSocket) continue;
        // An empty method matches every method.
        if (!it->method.empty() && it->method != request.method) continue;
        const auto& p = it->pattern;
        bool match = p.ends_with('*')
                         ? request.path.starts_with(std::string_view(p).substr(0, p.size() - 1))
                         : request.path == p;
        if (match) return *it;
    }
    return std::nullopt;
}

void TestServer::acceptLoop() {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(impl_->io);
        beast::error_code ec;
        impl_->acceptor.accept(*socket, ec);
        // Held until the connection is in the list. Either stop() finds it there, or this loop
        // sees stopping_ and adds nothing.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (ec) continue;
        // Replies and frames are written in parts: never hold one back for an ACK.
        socket->set_option(tcp::no_delay(true), ec);
        // Finished connections are joined here so a long-running server does not pile up threads.
        std::erase_if(connections_, [](Connection& c) {
            // done is set in the thread's last section under the lock, so joining it here with the
            // lock held cannot deadlock.
            if (!c.state->done) return false;
            if (c.thread.joinable()) c.thread.join();
            return true;
        });
        // Shared by the thread, its drop function and the list, so that stop() can reach the
        // descriptor while the thread is using the socket.
        auto state = std::make_shared<ConnectionState>();
        state->fd = socket->native_handle();
        auto drop = [this, socket, state] {
            {
                std::lock_guard l(mutex_);
                // Cleared before the close, because the system may hand the same number to another
                // socket straight afterwards.
                state->fd = -1;
            }
            beast::error_code ignored;
            // Lingering for zero seconds makes the close send a reset instead of an orderly end,
            // so the client sees a broken connection.
            socket->set_option(net::socket_base::linger(true, 0), ignored);
            socket->close(ignored);
        };
        connections_.push_back({std::thread([this, socket, state, drop] {
                                    if (!options_.tls) {
                                        serve(*socket, drop);
                                    } else {
                                        // The TLS stream only refers to the socket, so drop can
                                        // close it directly, without a TLS shutdown.
                                        ssl::stream<tcp::socket&> stream(*socket, *impl_->tls);
                                        beast::error_code hec;
                                        stream.handshake(ssl::stream_base::server, hec);
                                        // A client that fails the handshake, for instance because
                                        // it rejects the certificate, is just closed and leaves no
                                        // recorded request.
                                        if (!hec) serve(stream, drop);
                                    }
                                    {
                                        std::lock_guard l(mutex_);
                                        state->done = true;
                                        state->fd = -1;
                                    }
                                    beast::error_code ignored;
                                    socket->close(ignored);
                                }),
                                state});
    }
}

// Serves one connection, request after request, until the client closes, an error occurs or a
// reply ends it. Returning is what closes the connection: the thread that called this closes the
// socket next.
template <class Stream>
void TestServer::serve(Stream& stream, const std::function<void()>& drop) {
    // Outlives the single request, since a read may already have fetched the start of the next
    // one.
    beast::flat_buffer buffer;
    auto write = [&stream](std::string_view bytes) {
        beast::error_code ec;
        net::write(stream, net::buffer(bytes.data(), bytes.size()), ec);
        return !ec;
    };
    for (;;) {
        // buffer_body delivers the body in pieces into memory given below, so a large upload is
        // hashed and counted without being stored whole.
        http::request_parser<http::buffer_body> parser;
        parser.body_limit(options_.maximumBodySize);
        parser.header_limit(64 * 1024);
        beast::error_code ec;
        http::read_header(stream, buffer, parser, ec);
        // The usual way out of a kept-alive connection: the client has closed it or stop() has
        // shut the socket down.
        if (ec) return;
        auto& req = parser.get();

        RecordedRequest rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        std::string_view target = rec.target;
        if (target.starts_with("http://") || target.starts_with("https://")) {
            auto pathStart = target.find('/', target.find("//") + 2);
            target = pathStart == std::string_view::npos ? std::string_view("/")
                                                         : target.substr(pathStart);
        }
        auto q = target.find('?');
        rec.path = std::string(target.substr(0, q));
        if (q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
        for (const auto& f : req)
            rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

        bool proxying;
        {
            std::lock_guard lock(mutex_);
            // Read once under the lock, so the whole request is treated the same way even if a
            // test enables the proxy meanwhile.
            proxying = proxy_ && (rec.method == "CONNECT" || rec.target.starts_with("http://"));
        }

        if (websocket::is_upgrade(req) && !proxying) {
            rec.isWebSocket = true;
            // Moves the fields out of the parser's request, which is why rec was filled first.
            http::request<http::empty_body> upgrade(std::move(req.base()));
            record(rec);
            serveWebSocket(stream, &upgrade, std::move(rec), drop);
            return;
        }
        // Such a client may hold its body back until this interim reply arrives, so it has to be
        // sent before the body is read.
        if (auto expect = rec.header("Expect");
            expect && equalIgnoringAsciiCase(*expect, "100-continue"))
            if (!write("HTTP/1.1 100 Continue\r\n\r\n")) return;

        Digest digest;
        // A proxied request is forwarded whole; a handler reads the whole body.
        std::string whole;
        const bool keepWhole = proxying || options_.handlersSeeWholeBodies;
        while (!parser.is_done()) {
            char chunk[64 * 1024];
            req.body().data = chunk;
            req.body().size = sizeof chunk;
            http::read(stream, buffer, parser, ec);
            // Reports that the chunk is full while more of the body is to come, which is no
            // failure here.
            if (ec == http::error::need_buffer) ec = {};
            if (ec) return;
            // The parser lowers size to the space left over: after 10 bytes it is 65526, so n is
            // 10.
            auto n = sizeof chunk - req.body().size;
            digest.update(chunk, n);
            rec.bodyLength += n;
            // With a limit of 100 and 90 bytes recorded, a chunk of 64 adds only 10. The length
            // and the hash still cover the whole body.
            auto room = options_.recordedBodyLimit > rec.body.size()
                            ? options_.recordedBodyLimit - rec.body.size()
                            : 0;
            rec.body.append(chunk, std::min(room, n));
            if (keepWhole) whole.append(chunk, n);
        }
        rec.bodySHA256 = digest.hex();
        bool keepAlive = req.keep_alive();
        // Recorded once the body has been read in full; a request that breaks off midway does not
        // appear in the list.
        record(rec);

        if (proxying) {
            serveProxy(stream, rec, whole);
            return;
        }
        // Only the handler's request gets the whole body; the recorded one keeps to
        // recordedBodyLimit.
        if (keepWhole) rec.body = std::move(whole);
        Exchange exchange(*this, std::move(rec), write, drop);
        if (auto route = findRoute(exchange.request(), false)) {
            try {
                route->handler(exchange);
            } catch (...) {
                // Once a head is out, a second status line would corrupt the reply, so the error
                // is reported only if nothing has been sent.
                if (!exchange.responded()) exchange.respond(Response::text("handler failed", 500));
            }
            if (!exchange.responded())
                exchange.respond(Response::text("handler sent no response", 500));
        } else {
            exchange.respond(Response::text("no route", 404));
        }
        if (exchange.dropped() || exchange.broken() || exchange.sentRaw()) return;
        // Closes a chunked reply the handler left open; without this, the client would read the
        // next reply as part of this one.
        exchange.finish();
        if (!keepAlive) return;
    }
}

// Answers an upgrade request and runs the route's handler for the life of the WebSocket.
// upgradeRequest must point to an http::request with an empty body, as serve passes it, because it
// is cast back without a check.
template <class Stream>
void TestServer::serveWebSocket(Stream& stream, void* upgradeRequest, RecordedRequest request,
                                const std::function<void()>& drop) {
    auto& upgrade = *static_cast<http::request<http::empty_body>*>(upgradeRequest);
    auto reply = [&stream](const Response& r) {
        HeaderFields headers = r.headers;
        headers.emplace_back("Content-Length", std::to_string(r.body.size()));
        headers.emplace_back("Connection", "close");
        auto out = serializeHead(r.status, headers) + "\r\n" + r.body;
        beast::error_code ec;
        net::write(stream, net::buffer(out), ec);
    };
    auto route = findRoute(request, true);
    if (!route) return reply(Response::text("no route", 404));
    // Runs before the handshake, while a plain HTTP reply is still possible. A returned response
    // refuses the upgrade, and a gate that blocks leaves the client waiting for its answer.
    if (route->gate)
        if (auto refusal = route->gate(request)) return reply(*refusal);
    websocket::stream<Stream&> ws(stream);
    // A message above 64 MiB makes the read fail, which the handler sees as the end of the
    // connection.
    ws.read_message_max(64 * 1024 * 1024);
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "velto-devserver"); }));
    beast::error_code ec;
    ws.accept(upgrade, ec);
    if (ec) return;
    WebSocketPeerImpl<Stream> peer(*this, std::move(request), ws, drop);
    // An exception leaving a connection thread would end the process, so it is swallowed here and
    // the WebSocket is closed as usual.
    try {
        route->webSocket(peer);
    } catch (...) {
    }
    // Skipped when the handler has closed, dropped or written raw bytes, or when the client has
    // already gone.
    if (peer.isOpen()) peer.close(1000, {});
}

// Forwards one request, or relays one CONNECT tunnel, and then the connection is finished. Each
// path returns false, and the caller closes the connection whatever the outcome.
template <class Stream>
bool TestServer::serveProxy(Stream& stream, const RecordedRequest& request, std::string& body) {
    auto refuse = [&stream](int status) {
        auto out =
            serializeHead(status, {{"Content-Length", "0"}, {"Connection", "close"}}) + "\r\n";
        beast::error_code ec;
        net::write(stream, net::buffer(out), ec);
        return false;
    };
    // Chosen at compile time: the tunnel below shuts down one direction of a plain socket, which a
    // TLS stream does not offer, so a TLS server answers 501.
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        (void)body;
        return refuse(501);
    } else {
        std::string host, port, originForm = "/";
        if (request.method == "CONNECT") {
            if (!splitHostPort(request.target, host, port, "443")) return refuse(400);
        } else {
            std::string_view rest = std::string_view(request.target).substr(7);
            auto slash = rest.find('/');
            if (!splitHostPort(rest.substr(0, slash), host, port, "80")) return refuse(400);
            if (slash != std::string_view::npos) originForm = std::string(rest.substr(slash));
        }
        // Limits forwarding to this machine, so a test that uses the proxy cannot reach outside
        // hosts by mistake.
        if (!isLoopback(host)) return refuse(403);
        tcp::socket upstream(impl_->io);
        beast::error_code ec;
        tcp::resolver resolver(impl_->io);
        auto endpoints = resolver.resolve(host == "localhost" ? "127.0.0.1" : host, port, ec);
        if (!ec) net::connect(upstream, endpoints, ec);
        if (ec) return refuse(502);

        if (request.method == "CONNECT") {
            std::string ok = "HTTP/1.1 200 Connection Established\r\n\r\n";
            net::write(stream, net::buffer(ok), ec);
            if (ec) return false;
            // Relay both ways until either side ends; ending one direction ends the other.
            std::thread back([&] {
                char buf[16384];
                for (;;) {
                    beast::error_code e;
                    auto n = upstream.read_some(net::buffer(buf), e);
                    if (e || net::write(stream, net::buffer(buf, n), e) != n || e) break;
                }
                beast::error_code ignored;
                // Tells the client that nothing more will come. The loop below ends when the
                // client closes too, a write to the upstream fails or stop() shuts the client's
                // socket down.
                stream.shutdown(net::socket_base::shutdown_send, ignored);
            });
            char buf[16384];
            for (;;) {
                beast::error_code e;
                auto n = stream.read_some(net::buffer(buf), e);
                if (e || net::write(upstream, net::buffer(buf, n), e) != n || e) break;
            }
            beast::error_code ignored;
            // Wakes the other thread if it is still waiting for upstream data; without this, the
            // join could block for as long as the upstream stays silent. The join has to come
            // before the return because that thread uses local variables of this function.
            upstream.shutdown(net::socket_base::shutdown_both, ignored);
            back.join();
            return false;
        }

        std::string out = request.method + " " + originForm + " HTTP/1.1\r\n";
        for (const auto& [n, v] : request.headers) {
            // These fields concern only the client's connection to the proxy, or the framing of a
            // body that has already been unchunked, so they are dropped and the needed ones
            // written anew.
            if (equalIgnoringAsciiCase(n, "Proxy-Connection") ||
                equalIgnoringAsciiCase(n, "Proxy-Authorization") ||
                equalIgnoringAsciiCase(n, "Connection") ||
                equalIgnoringAsciiCase(n, "Keep-Alive") ||
                equalIgnoringAsciiCase(n, "Content-Length") ||
                equalIgnoringAsciiCase(n, "Transfer-Encoding"))
                continue;
            out += n + ": " + v + "\r\n";
        }
        out += "Connection: close\r\n";
        if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        out += "\r\n" + body;
        net::write(upstream, net::buffer(out), ec);
        if (ec) return refuse(502);
        beast::flat_buffer buffer;
        // Reads the complete reply, up to 1 GiB, before passing it on, so a reply sent piece by
        // piece reaches the client in one go.
        http::response_parser<http::string_body> parser;
        parser.body_limit(std::uint64_t(1) << 30);
        http::read(upstream, buffer, parser, ec);
        if (ec) return refuse(502);
        auto response = parser.release();
        // Announces the close to the client, since the connection is not used for another request
        // after this one.
        response.keep_alive(false);
        http::write(stream, response, ec);
        return false;
    }
}

}  // namespace velto::devserver
