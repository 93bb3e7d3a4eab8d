#include "platform/net/WebSocketTask.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "platform/net/Loopback.h"
#include "runtime/Activity.h"
#include "runtime/Cancellation.h"
#include "runtime/Issue.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace velto::platform {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using State = WebSocketTask::State;

// ---- errors ----

WebSocketError WebSocketErrorCases::rejected(int statusCode) {
    return WebSocketError(Kind::handshakeRejected, std::string(), statusCode);
}

WebSocketError WebSocketErrorCases::closed(std::uint16_t code, std::string reason) {
    return WebSocketError(Kind::closedByServer, std::string(), 0, code, std::move(reason));
}

std::string WebSocketErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::invalidRequest:
            return "The WebSocket request is not valid.";
        case Kind::cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case Kind::cannotConnectToHost:
            return "Could not connect to the server.";
        case Kind::timedOut:
            return "The request timed out.";
        case Kind::secureConnectionFailed:
            return "An SSL error has occurred and a secure connection to the server cannot be "
                   "made.";
        case Kind::serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case Kind::handshakeRejected:
            return "The server refused the WebSocket connection (HTTP " +
                   std::to_string(statusCode) + ").";
        case Kind::closedByServer:
            return "The server closed the WebSocket connection (code " + std::to_string(closeCode) +
                   (closeReason.empty() ? "" : ": " + closeReason) + ").";
        case Kind::connectionLost:
            return "The network connection was lost.";
        case Kind::notConnected:
            return "The WebSocket is not connected.";
        case Kind::messageTooBig:
            return "The message exceeds the maximum message size.";
        case Kind::protocolError:
            return "The server broke the WebSocket protocol.";
    }
    return "The network connection was lost.";
}

namespace {

void checkNotMainThread() {
    if (rt::MainExecutor::onSharedMainThread())
        rt::reportIssue("A blocking WebSocket call was made on the main executor.");
}

bool isIPAddress(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

std::exception_ptr error(WebSocketError::Kind kind, std::string detail = {}) {
    return std::make_exception_ptr(WebSocketError(kind, std::move(detail)));
}

// Throws a copy of how the connection ended. The stored exception outlives the caller's catch
// and is freed by whichever thread drops the task last, through a count kept inside the C++
// runtime that the thread sanitizer cannot see; each caller's own copy leaves nothing shared.
[[noreturn]] void throwFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const WebSocketError& e) {
        throw WebSocketError(e);
    }
}

// At most 123 bytes (the close frame's limit), cut at a character boundary.
std::string closeReasonText(std::string_view reason) {
    if (reason.size() <= 123) return std::string(reason);
    std::size_t n = 123;
    while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    return std::string(reason.substr(0, n));
}

bool sendableCloseCode(std::uint16_t c) {
    return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

// Messages buffered before reading pauses until receive() catches up.
std::size_t bufferLimit(const WebSocketConfiguration& c) {
    return std::max<std::size_t>(8 * 1024 * 1024, 4 * c.maximumMessageSize);
}

// What a buffered message holds: its bytes and its own place in the queue, so that a flood of
// empty frames (two bytes each on the wire) is bounded as one of large ones.
std::size_t bufferedSize(const WebSocketMessage& m) {
    return m.data.size() + sizeof(WebSocketMessage) + 32;
}

// Message bytes handed over but not yet written before send() waits for the writes.
constexpr std::size_t kSendBufferLimit = 1024 * 1024;

struct Op {
    enum class Kind { message, ping, close };
    Kind kind = Kind::message;
    WebSocketMessage message;
    std::uint16_t code = 0;
    std::string reason;
};

}  // namespace

// State shared by the caller threads and the I/O thread, guarded by `mutex`.
struct WebSocketTask::Shared {
    Shared(URLRequest r, WebSocketConfiguration c) : request(std::move(r)), config(std::move(c)) {}

    const URLRequest request;
    const WebSocketConfiguration config;

    std::mutex mutex;
    rt::detail::WaitQueue changed;  // woken on every change below
    State state = State::suspended;
    std::shared_ptr<Connection> connection;
    std::deque<WebSocketMessage> inbox;
    std::size_t inboxBytes = 0;
    bool readPaused = false;
    std::exception_ptr failure;  // how the connection ended
    std::optional<std::uint16_t> closeCode;
    std::optional<std::string> closeReason;
    std::optional<HTTPURLResponse> response;
    std::uint64_t pongs = 0;
    bool opened = false;  // the opening handshake succeeded (the connection may have ended since)
    // Frames, pings and the close go out in the order handed over. Callers hand them over
    // here; the I/O thread takes them all at once, so a stream of frames costs no thread
    // hand-off per frame.
    std::deque<Op> outbox;
    bool drainPosted = false;
    std::size_t unsentBytes = 0;  // message bytes handed over, not yet written
    bool senderWaiting = false;   // a send() waits for unsentBytes to fall below the limit
};

// The I/O side of one connection; every member function runs on the I/O thread.
class WebSocketTask::Connection {
public:
    virtual ~Connection() = default;
    virtual void start() = 0;
    // Takes what the callers handed over (Shared::outbox) and writes it.
    virtual void drain() = 0;
    // Ends the connection at once (no close handshake).
    virtual void abandon(std::exception_ptr why) = 0;
    virtual void resumeReading() = 0;
};

namespace {

// One I/O thread serves every WebSocket of the process. It ends, and every connection with it,
// in an exit handler that runs before OpenSSL's own clean-up: a connection still closing when
// the process exits would otherwise free its TLS objects on this thread after that clean-up
// (a crash at exit). The object itself is never destroyed, so late callers find it stopped.
class IoThread {
public:
    static IoThread& shared() {
        static IoThread* io = [] {
            // OpenSSL registers its clean-up when first initialised; an exit handler registered
            // after it runs before it.
            OPENSSL_init_ssl(0, nullptr);
            auto* t = new IoThread();
            std::atexit([] { IoThread::shared().stop(); });
            return t;
        }();
        return *io;
    }

    net::io_context& context() { return context_; }

    bool running() {
        std::lock_guard lock(mutex_);
        return !stopped_;
    }

    // Starts the connection on the I/O thread; false once the thread has stopped.
    bool start(const std::shared_ptr<WebSocketTask::Connection>& connection) {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        std::erase_if(live_, [](const auto& c) { return c.expired(); });
        live_.push_back(connection);
        net::post(context_, [connection] { connection->start(); });
        return true;
    }

    // Runs `f` on the I/O thread, or drops it once the thread has stopped.
    template <class F>
    void post(F f) {
        {
            std::lock_guard lock(mutex_);
            if (!stopped_) return net::post(context_, std::move(f));
        }
        // Dropped here, outside the lock: it may hold the last reference to a connection.
    }

    // Ends every connection, lets what their ends leave behind run, and ends the thread. A
    // connection the thread cannot finish within a few seconds (a host name still being
    // resolved) is left to the process's end, unfreed.
    void stop() {
        std::vector<std::shared_ptr<WebSocketTask::Connection>> live;
        {
            std::lock_guard lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            for (auto& c : live_)
                if (auto strong = c.lock()) live.push_back(std::move(strong));
            live_.clear();
        }
        if (std::this_thread::get_id() == thread_.get_id()) return;  // exit() from a handler
        net::post(context_, [live = std::move(live)] {
            for (const auto& c : live)
                c->abandon(std::make_exception_ptr(
                    WebSocketError(WebSocketError::Kind::notConnected)));
        });
        guard_.reset();
        {
            std::unique_lock lock(mutex_);
            if (!ended_.wait_for(lock, std::chrono::seconds(5), [&] { return threadEnded_; }))
                context_.stop();
        }
        thread_.join();
    }

private:
    IoThread() = default;

    std::mutex mutex_;
    std::condition_variable ended_;
    bool stopped_ = false;
    bool threadEnded_ = false;
    std::vector<std::weak_ptr<WebSocketTask::Connection>> live_;
    net::io_context context_;
    net::executor_work_guard<net::io_context::executor_type> guard_{context_.get_executor()};
    std::thread thread_{[this] {
        for (;;) {
            try {
                context_.run();
                break;
            } catch (...) {
            }
        }
        std::lock_guard lock(mutex_);
        threadEnded_ = true;
        ended_.notify_all();
    }};
};

net::io_context& ioContext() {
    return IoThread::shared().context();
}

template <class F>
void postToIo(F f) {
    IoThread::shared().post(std::move(f));
}

// A move-only completion handler, whatever operation waits for it: the socket and TLS
// operations below are generated once for it rather than once for each operation of the
// framing layer (most of this file's compile time).
template <class... Args>
class ErasedHandler {
public:
    template <class H>
    explicit ErasedHandler(H&& handler)
        : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(handler))) {}

    void operator()(Args... args) {
        auto impl = std::move(impl_);
        impl->call(args...);
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(Args... args) = 0;
    };
    template <class H>
    struct Impl final : Base {
        explicit Impl(H h) : handler(std::move(h)) {}
        void call(Args... args) override { std::move(handler)(args...); }
        H handler;
    };
    std::unique_ptr<Base> impl_;
};

using IoHandler = ErasedHandler<beast::error_code, std::size_t>;
using TeardownHandler = ErasedHandler<beast::error_code>;

// The transport under the WebSocket framing: a TCP socket, with TLS over it for wss. One type
// for both, so the framing layer is generated once. Each write is copied into one buffer,
// which also keeps a frame's header and payload in one TLS record. Every write is shown to a
// watcher: the framing layer starts a closing handshake of its own when it fails the
// connection (a protocol violation, a message over the limit), and the connection must learn
// that at once to report it and to bound the handshake, which otherwise waits for the server
// to end the connection.
class Transport {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    Transport(net::io_context& io, ssl::context* tls) {
        if (tls)
            tls_.emplace(io, *tls);
        else
            plain_.emplace(io);
    }

    executor_type get_executor() noexcept { return next_layer().get_executor(); }
    tcp::socket& next_layer() noexcept { return tls_ ? tls_->next_layer() : *plain_; }
    ssl::stream<tcp::socket>* tls() noexcept { return tls_ ? &*tls_ : nullptr; }
    // Called with the first bytes of every write.
    void onWrite(std::function<void(std::string_view)> f) { onWrite_ = std::move(f); }

    // A read may fill less than offered: only the first non-empty buffer is read into.
    template <class Buffers, class Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler) {
        net::mutable_buffer first;
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
            net::mutable_buffer b(*it);
            if (b.size() > 0) {
                first = b;
                break;
            }
        }
        readSome(first, IoHandler(std::forward<Handler>(handler)));
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        out_.resize(std::min(net::buffer_size(buffers), kWriteChunk));
        out_.resize(net::buffer_copy(net::buffer(out_), buffers));
        if (onWrite_) onWrite_(std::string_view(out_.data(), std::min<std::size_t>(out_.size(), 8)));
        writeSome(IoHandler(std::forward<Handler>(handler)));
    }

    void readSome(net::mutable_buffer buffer, IoHandler handler) {
        if (tls_)
            tls_->async_read_some(buffer, std::move(handler));
        else
            plain_->async_read_some(buffer, std::move(handler));
    }

    void writeSome(IoHandler handler) {
        if (tls_)
            tls_->async_write_some(net::buffer(out_), std::move(handler));
        else
            plain_->async_write_some(net::buffer(out_), std::move(handler));
    }

    void asyncTeardown(beast::role_type role, TeardownHandler handler) {
        if (tls_)
            tls_->async_shutdown(std::move(handler));
        else
            beast::websocket::async_teardown(role, *plain_, std::move(handler));
    }

private:
    static constexpr std::size_t kWriteChunk = 64 * 1024;

    std::optional<ssl::stream<tcp::socket>> tls_;
    std::optional<tcp::socket> plain_;
    std::vector<char> out_;  // the write in flight (the framing layer writes one at a time)
    std::function<void(std::string_view)> onWrite_;
};

template <class Handler>
void async_teardown(beast::role_type role, Transport& stream, Handler&& handler) {
    stream.asyncTeardown(role, TeardownHandler(std::forward<Handler>(handler)));
}

// The code of a masked client close frame starting with `head` (0 when it is none).
std::uint16_t closeFrameCode(std::string_view head) {
    if (head.size() < 8) return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
    if ((byte(0) & 0x0F) != 0x8 || (byte(1) & 0x80) == 0 || (byte(1) & 0x7F) < 2) return 0;
    return static_cast<std::uint16_t>(((byte(6) ^ byte(2)) << 8) | (byte(7) ^ byte(3)));
}

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string hostField;
    std::string path;
};

class ConnectionImpl final : public WebSocketTask::Connection,
                             public std::enable_shared_from_this<ConnectionImpl> {
public:
    ConnectionImpl(std::shared_ptr<WebSocketTask::Shared> shared, Target target,
                   std::unique_ptr<ssl::context> tls)
        : shared_(std::move(shared)),
          target_(std::move(target)),
          tls_(std::move(tls)),
          resolver_(ioContext()),
          ws_(ioContext(), tls_.get()) {
        // `this` owns the stream, so the hook never outlives it.
        ws_.next_layer().onWrite([this](std::string_view head) { watchWrite(head); });
    }

    void start() override {
        auto self = this->shared_from_this();
        std::weak_ptr<ConnectionImpl> weak = self;
        auto& clock = *shared_->config.clock;
        connectTimer_ = clock.schedule(clock.now() + shared_->config.timeoutInterval, [weak] {
            postToIo([weak] {
                if (auto c = weak.lock(); c && !c->opened_)
                    c->end(error(WebSocketError::Kind::timedOut));
            });
        });
        resolve(target_.host);
    }

    // "localhost" is loopback by definition: when the system has no entry for it (no
    // /etc/hosts, as in minimal containers), it still reaches 127.0.0.1. Names below
    // "localhost" resolve there too (RFC 6761, as libcurl does for plain requests).
    void resolve(const std::string& host) {
        auto self = this->shared_from_this();
        resolver_.async_resolve(
            host, target_.port,
            [self, host](beast::error_code ec, tcp::resolver::results_type results) {
                if (self->ended_) return;
                if (ec && host != "127.0.0.1" && isLocalhostName(host))
                    return self->resolve("127.0.0.1");
                if (ec) return self->end(error(WebSocketError::Kind::cannotFindHost, ec.message()));
                self->connect(results);
            });
    }

    static bool isLocalhostName(const std::string& host) {
        auto h = rt::text::asciiLowercased(host);
        if (!h.empty() && h.back() == '.') h.pop_back();
        return isLoopbackHost(h) || h.ends_with(".localhost");
    }

    void drain() override {
        std::deque<Op> ops;
        {
            std::lock_guard lock(shared_->mutex);
            ops.swap(shared_->outbox);
            shared_->drainPosted = false;
        }
        if (ended_) return;
        for (auto& op : ops) {
            if (op.kind == Op::Kind::close) {
                localClose_ = true;
                boundClosingHandshake();
            }
            queue_.push_back(std::move(op));
        }
        if (opened_) doWrite();
    }

    void abandon(std::exception_ptr why) override { end(std::move(why)); }

    void resumeReading() override {
        if (!reading_ && !ended_ && opened_) doRead();
    }

private:
    void connect(const tcp::resolver::results_type& results) {
        auto self = this->shared_from_this();
        // A plain socket: the time-outs are the connection's own, on the injected clock.
        net::async_connect(
            beast::get_lowest_layer(ws_), results,
            [self](beast::error_code ec, const tcp::endpoint&) {
                if (self->ended_) return;
                if (ec)
                    return self->end(
                        error(WebSocketError::Kind::cannotConnectToHost, ec.message()));
                // Frames are small and written one by one: without this, each one after the first
                // waits for the peer's delayed acknowledgement of the one before (Nagle).
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true), ignored);
                if (self->target_.tls)
                    self->secure();
                else
                    self->upgrade();
            });
    }

    void secure() {
        {
            auto& stream = *ws_.next_layer().tls();
            // SNI names a host, never an address (RFC 6066).
            if (!isIPAddress(target_.host))
                SSL_set_tlsext_host_name(stream.native_handle(), target_.host.c_str());
            stream.set_verify_mode(ssl::verify_peer);
            stream.set_verify_callback(ssl::host_name_verification(target_.host));
            auto self = this->shared_from_this();
            stream.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
                if (self->ended_) return;
                if (ec) {
                    bool untrusted =
                        SSL_get_verify_result(self->ws_.next_layer().tls()->native_handle()) !=
                            X509_V_OK ||
                        (ec.category() == net::error::get_ssl_category() &&
                         ERR_GET_REASON(static_cast<unsigned long>(ec.value())) ==
                             SSL_R_CERTIFICATE_VERIFY_FAILED);
                    return self->end(error(untrusted
                                               ? WebSocketError::Kind::serverCertificateUntrusted
                                               : WebSocketError::Kind::secureConnectionFailed,
                                           ec.message()));
                }
                self->upgrade();
            });
        }
    }

    void upgrade() {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws_.set_option(websocket::stream_base::decorator(
            [headers = shared_->request.headers](websocket::request_type& req) {
                req.set(http::field::user_agent, "Velto");
                for (const auto& [name, value] : headers) {
                    auto n = rt::text::asciiLowercased(name);
                    if (n == "host" || n == "upgrade" || n == "connection" ||
                        n == "sec-websocket-key" || n == "sec-websocket-version" ||
                        n == "sec-websocket-extensions")
                        continue;
                    if (n == "user-agent")
                        req.set(http::field::user_agent, value);
                    else
                        req.insert(name, value);
                }
            }));
        ws_.read_message_max(shared_->config.maximumMessageSize);
        // `this` owns the stream, so the callback never outlives it.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) return closeReceived();
            if (kind != websocket::frame_type::pong) return;
            std::lock_guard lock(shared_->mutex);
            ++shared_->pongs;
            shared_->changed.wakeAll();
        });
        auto self = this->shared_from_this();
        ws_.async_handshake(
            handshake_, target_.hostField, target_.path, [self](beast::error_code ec) {
                if (self->ended_) return;
                self->recordResponse();
                if (ec == websocket::error::upgrade_declined)
                    return self->end(std::make_exception_ptr(
                        WebSocketError::rejected(self->handshake_.result_int())));
                if (ec) return self->end(error(WebSocketError::Kind::connectionLost, ec.message()));
                self->opened_ = true;
                if (self->connectTimer_) self->connectTimer_->cancel();
                {
                    std::lock_guard lock(self->shared_->mutex);
                    if (self->shared_->state == State::connecting)
                        self->shared_->state = State::open;
                    self->shared_->opened = true;
                    self->shared_->changed.wakeAll();
                }
                self->doRead();
                self->doWrite();
            });
    }

    void recordResponse() {
        HTTPHeaders fields;
        for (const auto& f : handshake_)
            fields.add(std::string(f.name_string()), std::string(f.value()));
        std::lock_guard lock(shared_->mutex);
        shared_->response = HTTPURLResponse{
            shared_->request.url, static_cast<int>(handshake_.result_int()), std::move(fields)};
    }

    void doRead() {
        // Once this side's close is under way, reading is the close's: it reads on until the
        // server's close frame. A read started now could find that frame already buffered; the
        // framing layer would then hold the read side while waiting for the write side, which
        // the close holds while waiting for the read side, and neither would ever finish (the
        // server would never see the connection end).
        if (closeStarted_) return;
        reading_ = true;
        auto self = this->shared_from_this();
        ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) { self->readDone(ec); });
    }

    void readDone(beast::error_code ec) {
        reading_ = false;
        if (ended_) return;
        if (ec) return readFailed(ec);
        WebSocketMessage message{
            ws_.got_text() ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary,
            beast::buffers_to_string(buffer_.data())};
        buffer_.consume(buffer_.size());
        bool pause;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->inboxBytes += bufferedSize(message);
            shared_->inbox.push_back(std::move(message));
            pause = shared_->inboxBytes > bufferLimit(shared_->config);
            shared_->readPaused = pause;
            shared_->changed.wakeAll();
        }
        if (!pause) doRead();
    }

    void readFailed(beast::error_code ec) {
        // How it ended was settled when the close frame came or the framing layer failed the
        // connection; what the teardown that followed reports no longer matters.
        if (localClose_) return end(error(WebSocketError::Kind::notConnected));
        if (closeFrameSeen_ || failing_) return end(error(WebSocketError::Kind::connectionLost));
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
            return end(error(WebSocketError::Kind::messageTooBig));
        if (ec == websocket::condition::protocol_violation)
            return end(error(WebSocketError::Kind::protocolError, ec.message()));
        end(error(WebSocketError::Kind::connectionLost, ec.message()));
    }

    // The server's close frame (its code and reason are the stream's reason() now). The framing
    // layer answers it; the server then ends the connection, within the time-out.
    void closeReceived() {
        closeFrameSeen_ = true;
        boundClosingHandshake();
        if (localClose_) return;
        auto reason = ws_.reason();
        auto code = static_cast<std::uint16_t>(reason.code);
        // A close frame without a code: "no status received" (RFC 6455 7.1.5).
        if (code == 0) code = static_cast<std::uint16_t>(WebSocketCloseCode::noStatusReceived);
        std::string text(reason.reason.data(), reason.reason.size());
        std::lock_guard lock(shared_->mutex);
        shared_->closeCode = code;
        shared_->closeReason = text;
        settleLocked(std::make_exception_ptr(WebSocketError::closed(code, text)));
    }

    // Every write: a close frame this side did not ask for, and not the answer to the server's
    // close, means the framing layer is failing the connection.
    void watchWrite(std::string_view head) {
        if (!opened_ || ended_ || failing_ || localClose_ || closeFrameSeen_ || ws_.is_open())
            return;
        failing_ = true;
        boundClosingHandshake();
        auto code = closeFrameCode(head);
        std::lock_guard lock(shared_->mutex);
        settleLocked(code == static_cast<std::uint16_t>(WebSocketCloseCode::messageTooBig)
                         ? error(WebSocketError::Kind::messageTooBig)
                         : error(WebSocketError::Kind::protocolError,
                                 "closed with code " + std::to_string(code)));
    }

    // Tells the callers how the connection ends while the closing handshake goes on.
    void settleLocked(std::exception_ptr why) {
        if (!shared_->failure) shared_->failure = std::move(why);
        shared_->state = State::closed;
        shared_->changed.wakeAll();
    }

    // A closing handshake lasts timeoutInterval at most, then the connection is dropped.
    void boundClosingHandshake() {
        if (closeTimer_) return;
        std::weak_ptr<ConnectionImpl> weak = this->shared_from_this();
        auto& clock = *shared_->config.clock;
        closeTimer_ = clock.schedule(clock.now() + shared_->config.timeoutInterval, [weak] {
            postToIo([weak] {
                if (auto c = weak.lock())
                    c->end(error(c->localClose_ ? WebSocketError::Kind::notConnected
                                                : WebSocketError::Kind::timedOut));
            });
        });
    }

    void doWrite() {
        if (writing_ || queue_.empty() || ended_) return;
        writing_ = true;
        auto self = this->shared_from_this();
        auto& op = queue_.front();
        switch (op.kind) {
            case Op::Kind::message:
                ws_.text(op.message.isText());
                ws_.async_write(net::buffer(op.message.data),
                                [self](beast::error_code ec, std::size_t) { self->writeDone(ec); });
                break;
            case Op::Kind::ping:
                ws_.async_ping({}, [self](beast::error_code ec) { self->writeDone(ec); });
                break;
            case Op::Kind::close: {
                websocket::close_reason reason;
                if (sendableCloseCode(op.code)) {
                    reason.code = static_cast<websocket::close_code>(op.code);
                    reason.reason = closeReasonText(op.reason);
                }
                closeStarted_ = true;
                ws_.async_close(reason, [self](beast::error_code ec) { self->writeDone(ec); });
                break;
            }
        }
    }

    void writeDone(beast::error_code ec) {
        writing_ = false;
        Op op = std::move(queue_.front());
        queue_.pop_front();
        if (op.kind == Op::Kind::message) written(op.message.data.size());
        if (ended_) return;
        if (op.kind == Op::Kind::close) return end(error(WebSocketError::Kind::notConnected));
        if (ec) return end(error(WebSocketError::Kind::connectionLost, ec.message()));
        doWrite();
    }

    void written(std::size_t bytes) {
        std::lock_guard lock(shared_->mutex);
        shared_->unsentBytes -= std::min(bytes, shared_->unsentBytes);
        // Only a waiting sender is woken (a receiver has nothing to do with this), and only
        // once half the limit is free: it then hands over many frames per wake, and this
        // thread takes them in one go, rather than a wake on both sides for every frame.
        if (shared_->senderWaiting && shared_->unsentBytes <= kSendBufferLimit / 2) {
            shared_->senderWaiting = false;
            shared_->changed.wakeAll();
        }
    }

    void end(std::exception_ptr why) {
        if (ended_) return;
        ended_ = true;
        if (connectTimer_) connectTimer_->cancel();
        if (closeTimer_) closeTimer_->cancel();
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->failure) shared_->failure = why;
            shared_->state = State::closed;
            // The task and its connection refer to each other until now: the connection
            // lives on only as long as handlers still in flight hold it.
            shared_->connection.reset();
            // What was handed over and not yet written is lost with the connection.
            shared_->outbox.clear();
            shared_->drainPosted = false;
            shared_->unsentBytes = 0;
            shared_->changed.wakeAll();
        }
        if (!writing_) queue_.clear();
        resolver_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    }

    std::shared_ptr<WebSocketTask::Shared> shared_;
    Target target_;
    std::unique_ptr<ssl::context> tls_;
    tcp::resolver resolver_;
    websocket::stream<Transport> ws_;
    beast::flat_buffer buffer_;
    websocket::response_type handshake_;
    std::deque<Op> queue_;
    std::shared_ptr<rt::TimerHandle> connectTimer_;
    std::shared_ptr<rt::TimerHandle> closeTimer_;
    bool opened_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool localClose_ = false;
    bool closeStarted_ = false;    // the framing layer's close (this side's) has begun
    bool closeFrameSeen_ = false;  // the server's close frame arrived
    bool failing_ = false;         // the framing layer is failing the connection
    bool ended_ = false;
};

std::shared_ptr<WebSocketTask::Connection> makeConnection(
    const std::shared_ptr<WebSocketTask::Shared>& shared) {
    const auto& url = shared->request.url;
    auto scheme = rt::text::asciiLowercased(url.scheme().value_or(""));
    Target t;
    if (scheme == "ws" || scheme == "http")
        t.tls = false;
    else if (scheme == "wss" || scheme == "https")
        t.tls = true;
    else
        throw WebSocketError(WebSocketError::Kind::invalidRequest, "unsupported scheme");
    t.host = url.host().value_or("");
    if (t.host.empty()) throw WebSocketError(WebSocketError::Kind::invalidRequest, "no host");
    for (const auto& [name, value] : shared->request.headers)
        if (!HTTPHeaders::isValidName(name) || !HTTPHeaders::isValidValue(value))
            throw WebSocketError(WebSocketError::Kind::invalidRequest, "invalid header field");
    int port = url.port().value_or(t.tls ? 443 : 80);
    t.port = std::to_string(port);
    t.hostField = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (url.port()) t.hostField += ":" + t.port;
    t.path = url.percentEncodedPath().empty() ? "/" : url.percentEncodedPath();
    if (url.query()) t.path += "?" + *url.query();

    if (!t.tls) return std::make_shared<ConnectionImpl>(shared, std::move(t), nullptr);
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    for (const auto& pem : shared->config.tls.additionalTrustedCertificates) {
        boost::system::error_code ec;
        context->add_certificate_authority(net::buffer(pem), ec);
    }
    context->set_verify_mode(ssl::verify_peer);
    return std::make_shared<ConnectionImpl>(shared, std::move(t), std::move(context));
}

// The open connection, or the failure that ended it (it may end between waiting for it to
// open and using it).
std::shared_ptr<WebSocketTask::Connection> openConnectionLocked(WebSocketTask::Shared& s) {
    if (s.state == State::open && s.connection) return s.connection;
    throwFailure(s.failure ? s.failure : error(WebSocketError::Kind::notConnected));
}

// Queues an op for the I/O thread; the connection to post a drain to when none is pending.
std::shared_ptr<WebSocketTask::Connection> handOverLocked(WebSocketTask::Shared& s, Op op) {
    if (op.kind == Op::Kind::message) s.unsentBytes += op.message.data.size();
    s.outbox.push_back(std::move(op));
    if (s.drainPosted || !s.connection) return nullptr;
    s.drainPosted = true;
    return s.connection;
}

void postDrain(const std::shared_ptr<WebSocketTask::Connection>& connection) {
    if (connection) postToIo([connection] { connection->drain(); });
}

// Waits on the shared state until `pred` holds or the calling task is cancelled; returns
// false when cancelled first.
template <class Pred>
bool waitUnlessCancelled(WebSocketTask::Shared& s, Pred pred) {
    bool cancelled = false;
    rt::CancellationHandler handler(rt::Task::currentCancelState(), [&] {
        std::lock_guard lock(s.mutex);
        cancelled = true;
        s.changed.wakeAll();
    });
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return cancelled || pred(); });
    return !cancelled || pred();
}

}  // namespace

// ---- WebSocketTask ----

WebSocketTask::WebSocketTask(URLRequest request, WebSocketConfiguration configuration) {
    if (!configuration.clock) configuration.clock = rt::ContinuousClock::shared();
    shared_ = std::make_shared<Shared>(std::move(request), std::move(configuration));
}

WebSocketTask::~WebSocketTask() {
    cancel(WebSocketCloseCode::goingAway);
}

std::unique_ptr<WebSocketTask> WebSocketTask::connect(URLRequest request,
                                                      WebSocketConfiguration configuration) {
    auto task = std::make_unique<WebSocketTask>(std::move(request), std::move(configuration));
    task->waitUntilOpen();
    return task;
}

void WebSocketTask::resume() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state != State::suspended) return;
        shared_->state = State::connecting;
        try {
            // Past the I/O thread's end (the process exits) no connection starts.
            if (!IoThread::shared().running()) throw WebSocketError(WebSocketError::Kind::notConnected);
            connection = makeConnection(shared_);
            shared_->connection = connection;
        } catch (...) {
            shared_->failure = std::current_exception();
            shared_->state = State::closed;
            shared_->changed.wakeAll();
            return;
        }
    }
    if (IoThread::shared().start(connection)) return;
    std::lock_guard lock(shared_->mutex);
    if (!shared_->failure) shared_->failure = error(WebSocketError::Kind::notConnected);
    shared_->state = State::closed;
    shared_->connection.reset();
    shared_->changed.wakeAll();
}

void WebSocketTask::waitForOpen(bool opening, const bool* expired) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state == State::open) return;
    }
    resume();
    bool settled = waitUnlessCancelled(*shared_, [&] {
        return shared_->state != State::connecting || (expired && *expired);
    });
    std::exception_ptr failure;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state == State::open) return;
        // waitUntilOpen: the handshake succeeded; what came after is for receive() to tell.
        if (opening && shared_->opened) return;
        if (settled && shared_->state == State::connecting)
            throw WebSocketError(WebSocketError::Kind::timedOut);
        failure = shared_->failure && shared_->state == State::closed
                      ? shared_->failure
                      : error(WebSocketError::Kind::notConnected);
    }
    if (!settled) {
        if (opening) abandon();
        throw rt::CancellationError();
    }
    throwFailure(failure);
}

void WebSocketTask::waitUntilOpen() {
    checkNotMainThread();
    rt::Task::checkCancellation();
    waitForOpen(true);
}

void WebSocketTask::send(const WebSocketMessage& message, std::optional<rt::Instant> deadline) {
    checkNotMainThread();
    rt::Task::checkCancellation();
    // Turned true (under the shared mutex) once the deadline has passed. The clock is asked
    // only before a wait, so a frame that goes straight out costs no timer.
    auto expired = std::make_shared<bool>(false);
    std::shared_ptr<rt::TimerHandle> timer;
    auto arm = [&] {
        if (!deadline || timer) return;
        auto& clock = *shared_->config.clock;
        std::weak_ptr<Shared> weak = shared_;
        timer = clock.schedule(*deadline, [weak, expired] {
            if (auto s = weak.lock()) {
                std::lock_guard lock(s->mutex);
                *expired = true;
                s->changed.wakeAll();
            }
        });
        if (clock.now() >= *deadline) {  // passed already, or while scheduling
            std::lock_guard lock(shared_->mutex);
            *expired = true;
        }
    };
    struct Disarm {
        std::shared_ptr<rt::TimerHandle>& timer;
        ~Disarm() {
            if (timer) timer->cancel();
        }
    } disarm{timer};
    bool open;
    {
        std::lock_guard lock(shared_->mutex);
        open = shared_->state == State::open;
    }
    if (!open) {
        arm();
        waitForOpen(false, expired.get());
    }
    std::shared_ptr<Connection> drainer;
    {
        std::unique_lock lock(shared_->mutex);
        if (shared_->unsentBytes >= kSendBufferLimit && shared_->state == State::open) {
            lock.unlock();
            arm();
            bool settled = waitUnlessCancelled(*shared_, [&] {
                if (shared_->state != State::open || shared_->unsentBytes < kSendBufferLimit ||
                    *expired)
                    return true;
                shared_->senderWaiting = true;
                return false;
            });
            if (!settled) throw rt::CancellationError();
            lock.lock();
            if (shared_->state == State::open && shared_->unsentBytes >= kSendBufferLimit)
                throw WebSocketError(WebSocketError::Kind::timedOut);
        }
        openConnectionLocked(*shared_);
        drainer = handOverLocked(*shared_, Op{Op::Kind::message, message, 0, {}});
    }
    postDrain(drainer);
}

WebSocketMessage WebSocketTask::receive() {
    checkNotMainThread();
    rt::Task::checkCancellation();
    resume();
    waitUnlessCancelled(*shared_,
                        [&] { return !shared_->inbox.empty() || shared_->state == State::closed; });
    std::shared_ptr<Connection> resumeReading;
    std::optional<WebSocketMessage> message;
    std::exception_ptr failure;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->inbox.empty()) {
            message = std::move(shared_->inbox.front());
            shared_->inbox.pop_front();
            shared_->inboxBytes -= bufferedSize(*message);
            if (shared_->readPaused && shared_->inboxBytes <= bufferLimit(shared_->config) / 2) {
                shared_->readPaused = false;
                resumeReading = shared_->connection;
            }
        } else if (shared_->state == State::closed) {
            failure =
                shared_->failure ? shared_->failure : error(WebSocketError::Kind::notConnected);
        }
    }
    if (resumeReading) postToIo([resumeReading] { resumeReading->resumeReading(); });
    if (message) return std::move(*message);
    if (failure) throwFailure(failure);
    throw rt::CancellationError();
}

void WebSocketTask::sendPing() {
    checkNotMainThread();
    rt::Task::checkCancellation();
    waitForOpen(false);
    std::uint64_t before;
    {
        std::lock_guard lock(shared_->mutex);
        openConnectionLocked(*shared_);
        before = shared_->pongs;
    }
    auto timedOut = std::make_shared<bool>(false);
    auto& clock = *shared_->config.clock;
    std::weak_ptr<Shared> weak = shared_;
    auto timer = clock.schedule(clock.now() + shared_->config.timeoutInterval, [weak, timedOut] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            *timedOut = true;
            s->changed.wakeAll();
        }
    });
    std::shared_ptr<Connection> drainer;
    {
        std::lock_guard lock(shared_->mutex);
        drainer = handOverLocked(*shared_, Op{Op::Kind::ping, {}, 0, {}});
    }
    postDrain(drainer);
    bool settled = waitUnlessCancelled(*shared_, [&] {
        return shared_->pongs > before || shared_->state == State::closed || *timedOut;
    });
    timer->cancel();
    std::lock_guard lock(shared_->mutex);
    if (shared_->pongs > before) return;
    if (!settled) throw rt::CancellationError();
    if (shared_->state == State::closed)
        throwFailure(shared_->failure ? shared_->failure
                                      : error(WebSocketError::Kind::notConnected));
    throw WebSocketError(WebSocketError::Kind::timedOut);
}

void WebSocketTask::cancel(WebSocketCloseCode code, std::string_view reason) {
    std::shared_ptr<Connection> drainer;
    {
        std::lock_guard lock(shared_->mutex);
        switch (shared_->state) {
            case State::closing:
            case State::closed:
                return;
            case State::suspended:
                shared_->state = State::closed;
                shared_->failure = error(WebSocketError::Kind::notConnected);
                shared_->changed.wakeAll();
                return;
            case State::connecting:
                // The server may have taken the upgrade already: the close frame follows the
                // opening handshake (within the connect's time-out), as from an open
                // connection, rather than a connection dropped without one. Callers waiting
                // for it to open fail at once.
                shared_->failure = error(WebSocketError::Kind::notConnected);
                [[fallthrough]];
            case State::open:
                shared_->state = State::closing;
                // A send waiting for room gives up now rather than when the close is written.
                shared_->changed.wakeAll();
                // After every frame handed over before it.
                drainer = handOverLocked(*shared_, Op{Op::Kind::close,
                                                      {},
                                                      static_cast<std::uint16_t>(code),
                                                      closeReasonText(reason)});
                break;
        }
        shared_->closeCode = static_cast<std::uint16_t>(code);
        shared_->closeReason = closeReasonText(reason);
    }
    postDrain(drainer);
}

void WebSocketTask::abandon() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state == State::connecting) {
            shared_->state = State::closed;
            shared_->failure = error(WebSocketError::Kind::notConnected);
            shared_->changed.wakeAll();
            connection = shared_->connection;
        }
    }
    // Opened meanwhile: closed as any open connection is.
    if (!connection) return cancel(WebSocketCloseCode::goingAway);
    postToIo([connection] { connection->abandon(error(WebSocketError::Kind::notConnected)); });
}

State WebSocketTask::state() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state;
}

std::optional<WebSocketCloseCode> WebSocketTask::closeCode() const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->closeCode) return std::nullopt;
    return static_cast<WebSocketCloseCode>(*shared_->closeCode);
}

std::optional<std::string> WebSocketTask::closeReason() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closeReason;
}

std::optional<HTTPURLResponse> WebSocketTask::response() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->response;
}

const URLRequest& WebSocketTask::originalRequest() const {
    return shared_->request;
}

bool WebSocketTask::waitUntilReadingPausedForTesting(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.waitUntil(lock, std::chrono::steady_clock::now() + timeout,
                                      [&] { return shared_->readPaused; });
}

void WebSocketTask::runOnIoThreadForTesting(std::function<void()> f) {
    postToIo(std::move(f));
}

}  // namespace velto::platform
