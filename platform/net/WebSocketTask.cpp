#include "platform/net/WebSocketTask.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <deque>
#include <thread>

#include "runtime/Activity.h"
#include "runtime/Cancellation.h"
#include "runtime/Issue.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"

namespace velto::platform {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using State = WebSocketTask::State;

// ---- errors ----

WebSocketError WebSocketError::rejected(int statusCode) {
    WebSocketError e(Kind::handshakeRejected);
    e.statusCode_ = statusCode;
    return e;
}

WebSocketError WebSocketError::closed(std::uint16_t code, std::string reason) {
    WebSocketError e(Kind::closedByServer);
    e.closeCode_ = code;
    e.closeReason_ = std::move(reason);
    return e;
}

std::string WebSocketError::description() const {
    switch (kind_) {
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
                   std::to_string(statusCode_) + ").";
        case Kind::closedByServer:
            return "The server closed the WebSocket connection (code " +
                   std::to_string(closeCode_) + (closeReason_.empty() ? "" : ": " + closeReason_) +
                   ").";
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

// One I/O thread serves every WebSocket of the process. It is never destroyed: connections
// may still be closing while the process exits.
net::io_context& ioContext() {
    struct IoThread {
        net::io_context context;
        net::executor_work_guard<net::io_context::executor_type> guard{context.get_executor()};
        std::thread thread{[this] {
            for (;;) {
                try {
                    context.run();
                    return;
                } catch (...) {
                }
            }
        }};
    };
    static auto* io = new IoThread();
    return io->context;
}

void checkNotMainThread() {
    if (auto* main = rt::MainExecutor::shared(); main && main->isMainThread())
        rt::reportIssue("A blocking WebSocket call was made on the main executor.");
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isIPAddress(const std::string& host) {
    boost::system::error_code ec;
    net::ip::make_address(host, ec);
    return !ec;
}

std::exception_ptr error(WebSocketError::Kind kind, std::string detail = {}) {
    return std::make_exception_ptr(WebSocketError(kind, std::move(detail)));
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

struct Completion {
    bool finished = false;
    bool ok = false;
};

struct Op {
    enum class Kind { message, ping, close };
    Kind kind = Kind::message;
    WebSocketMessage message;
    std::uint16_t code = 0;
    std::string reason;
    std::shared_ptr<Completion> done;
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
};

// The I/O side of one connection; every member function runs on the I/O thread.
class WebSocketTask::Connection {
public:
    virtual ~Connection() = default;
    virtual void start() = 0;
    virtual void enqueue(Op op) = 0;
    // Ends the connection at once (no close handshake).
    virtual void abandon(std::exception_ptr why) = 0;
    virtual void resumeReading() = 0;
};

namespace {

struct Target {
    bool tls = false;
    std::string host;
    std::string port;
    std::string hostField;
    std::string path;
};

template <bool TLS>
class ConnectionImpl final : public WebSocketTask::Connection,
                             public std::enable_shared_from_this<ConnectionImpl<TLS>> {
    using Next = std::conditional_t<TLS, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

public:
    ConnectionImpl(std::shared_ptr<WebSocketTask::Shared> shared, Target target,
                   std::unique_ptr<ssl::context> tls)
        : shared_(std::move(shared)),
          target_(std::move(target)),
          tls_(std::move(tls)),
          resolver_(ioContext()),
          ws_(makeStream()) {}

    void start() override {
        auto self = this->shared_from_this();
        std::weak_ptr<ConnectionImpl> weak = self;
        auto& clock = *shared_->config.clock;
        connectTimer_ = clock.schedule(clock.now() + shared_->config.timeoutInterval, [weak] {
            net::post(ioContext(), [weak] {
                if (auto c = weak.lock(); c && !c->opened_)
                    c->end(error(WebSocketError::Kind::timedOut));
            });
        });
        resolve(target_.host);
    }

    // "localhost" is loopback by definition: when the system has no entry for it (no
    // /etc/hosts, as in minimal containers), it still reaches 127.0.0.1.
    void resolve(const std::string& host) {
        auto self = this->shared_from_this();
        resolver_.async_resolve(
            host, target_.port,
            [self, host](beast::error_code ec, tcp::resolver::results_type results) {
                if (self->ended_) return;
                if (ec && host != "127.0.0.1" && isLocalhostName(host)) return self->resolve("127.0.0.1");
                if (ec) return self->end(error(WebSocketError::Kind::cannotFindHost, ec.message()));
                self->connect(results);
            });
    }

    static bool isLocalhostName(std::string host) {
        for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!host.empty() && host.back() == '.') host.pop_back();
        return host == "localhost" ||
               (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
    }

    void enqueue(Op op) override {
        if (ended_) {
            complete(op, false);
            return;
        }
        if (op.kind == Op::Kind::close) localClose_ = true;
        queue_.push_back(std::move(op));
        if (opened_) doWrite();
    }

    void abandon(std::exception_ptr why) override { end(std::move(why)); }

    void resumeReading() override {
        if (!reading_ && !ended_ && opened_) doRead();
    }

private:
    websocket::stream<Next> makeStream() {
        if constexpr (TLS)
            return websocket::stream<Next>(ioContext(), *tls_);
        else
            return websocket::stream<Next>(ioContext());
    }

    void connect(const tcp::resolver::results_type& results) {
        auto self = this->shared_from_this();
        beast::get_lowest_layer(ws_).async_connect(results, [self](beast::error_code ec,
                                                                   const tcp::endpoint&) {
            if (self->ended_) return;
            if (ec)
                return self->end(error(WebSocketError::Kind::cannotConnectToHost, ec.message()));
            if constexpr (TLS)
                self->secure();
            else
                self->upgrade();
        });
    }

    void secure() {
        if constexpr (TLS) {
            auto& stream = ws_.next_layer();
            // SNI names a host, never an address (RFC 6066).
            if (!isIPAddress(target_.host))
                SSL_set_tlsext_host_name(stream.native_handle(), target_.host.c_str());
            stream.set_verify_mode(ssl::verify_peer);
            stream.set_verify_callback(ssl::host_name_verification(target_.host));
            auto self = this->shared_from_this();
            stream.async_handshake(ssl::stream_base::client, [self](beast::error_code ec) {
                if (self->ended_) return;
                if (ec) {
                    bool untrusted = SSL_get_verify_result(
                                         self->ws_.next_layer().native_handle()) != X509_V_OK ||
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
                    auto n = lower(name);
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
        std::weak_ptr<WebSocketTask::Shared> weakShared = shared_;
        ws_.control_callback([weakShared](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::pong) return;
            if (auto s = weakShared.lock()) {
                std::lock_guard lock(s->mutex);
                ++s->pongs;
                s->changed.wakeAll();
            }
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
            shared_->inboxBytes += message.data.size();
            shared_->inbox.push_back(std::move(message));
            pause = shared_->inboxBytes > bufferLimit(shared_->config);
            shared_->readPaused = pause;
            shared_->changed.wakeAll();
        }
        if (!pause) doRead();
    }

    void readFailed(beast::error_code ec) {
        if (ec == websocket::error::closed) {
            auto reason = ws_.reason();
            auto code = static_cast<std::uint16_t>(reason.code);
            std::string text(reason.reason.data(), reason.reason.size());
            if (localClose_) return end(error(WebSocketError::Kind::notConnected));
            {
                std::lock_guard lock(shared_->mutex);
                shared_->closeCode = code;
                shared_->closeReason = text;
            }
            return end(std::make_exception_ptr(WebSocketError::closed(code, text)));
        }
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
            return end(error(WebSocketError::Kind::messageTooBig));
        if (localClose_) return end(error(WebSocketError::Kind::notConnected));
        end(error(WebSocketError::Kind::connectionLost, ec.message()));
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
                ws_.async_close(reason, [self](beast::error_code ec) { self->writeDone(ec); });
                break;
            }
        }
    }

    void writeDone(beast::error_code ec) {
        writing_ = false;
        Op op = std::move(queue_.front());
        queue_.pop_front();
        complete(op, !ec);
        if (ended_) return;
        if (op.kind == Op::Kind::close) return end(error(WebSocketError::Kind::notConnected));
        if (ec) return end(error(WebSocketError::Kind::connectionLost, ec.message()));
        doWrite();
    }

    void complete(const Op& op, bool ok) {
        if (!op.done) return;
        std::lock_guard lock(shared_->mutex);
        op.done->finished = true;
        op.done->ok = ok;
        shared_->changed.wakeAll();
    }

    void end(std::exception_ptr why) {
        if (ended_) return;
        ended_ = true;
        if (connectTimer_) connectTimer_->cancel();
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->failure) shared_->failure = why;
            shared_->state = State::closed;
            // Ops not yet started fail now; the one in flight fails when its handler runs.
            for (std::size_t i = writing_ ? 1 : 0; i < queue_.size(); ++i)
                if (queue_[i].done) queue_[i].done->finished = true;
            shared_->changed.wakeAll();
        }
        if (!writing_) queue_.clear();
        resolver_.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    std::shared_ptr<WebSocketTask::Shared> shared_;
    Target target_;
    std::unique_ptr<ssl::context> tls_;
    tcp::resolver resolver_;
    websocket::stream<Next> ws_;
    beast::flat_buffer buffer_;
    websocket::response_type handshake_;
    std::deque<Op> queue_;
    std::shared_ptr<rt::TimerHandle> connectTimer_;
    bool opened_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool localClose_ = false;
    bool ended_ = false;
};

std::shared_ptr<WebSocketTask::Connection> makeConnection(
    const std::shared_ptr<WebSocketTask::Shared>& shared) {
    const auto& url = shared->request.url;
    auto scheme = lower(url.scheme().value_or(""));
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

    if (!t.tls) return std::make_shared<ConnectionImpl<false>>(shared, std::move(t), nullptr);
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    for (const auto& pem : shared->config.tls.additionalTrustedCertificates) {
        boost::system::error_code ec;
        context->add_certificate_authority(net::buffer(pem), ec);
    }
    context->set_verify_mode(ssl::verify_peer);
    return std::make_shared<ConnectionImpl<true>>(shared, std::move(t), std::move(context));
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
            connection = makeConnection(shared_);
            shared_->connection = connection;
        } catch (...) {
            shared_->failure = std::current_exception();
            shared_->state = State::closed;
            shared_->changed.wakeAll();
            return;
        }
    }
    net::post(ioContext(), [connection] { connection->start(); });
}

void WebSocketTask::waitForOpen(bool opening) {
    resume();
    bool settled =
        waitUnlessCancelled(*shared_, [&] { return shared_->state != State::connecting; });
    std::exception_ptr failure;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->state == State::open) return;
        // waitUntilOpen: the handshake succeeded; what came after is for receive() to tell.
        if (opening && shared_->opened) return;
        failure = shared_->failure && shared_->state == State::closed
                      ? shared_->failure
                      : error(WebSocketError::Kind::notConnected);
    }
    if (!settled) {
        if (opening) cancel(WebSocketCloseCode::goingAway);
        throw rt::CancellationError();
    }
    std::rethrow_exception(failure);
}

void WebSocketTask::waitUntilOpen() {
    checkNotMainThread();
    rt::Task::checkCancellation();
    waitForOpen(true);
}

void WebSocketTask::send(const WebSocketMessage& message) {
    checkNotMainThread();
    rt::Task::checkCancellation();
    waitForOpen(false);
    auto done = std::make_shared<Completion>();
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(shared_->mutex);
        connection = shared_->connection;
    }
    Op op{Op::Kind::message, message, 0, {}, done};
    net::post(ioContext(),
              [connection, op = std::move(op)]() mutable { connection->enqueue(std::move(op)); });
    if (!waitUnlessCancelled(*shared_, [&] { return done->finished; }))
        throw rt::CancellationError();
    std::lock_guard lock(shared_->mutex);
    if (done->ok) return;
    std::rethrow_exception(shared_->failure ? shared_->failure
                                            : error(WebSocketError::Kind::connectionLost));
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
            shared_->inboxBytes -= message->data.size();
            if (shared_->readPaused && shared_->inboxBytes <= bufferLimit(shared_->config) / 2) {
                shared_->readPaused = false;
                resumeReading = shared_->connection;
            }
        } else if (shared_->state == State::closed) {
            failure =
                shared_->failure ? shared_->failure : error(WebSocketError::Kind::notConnected);
        }
    }
    if (resumeReading) net::post(ioContext(), [resumeReading] { resumeReading->resumeReading(); });
    if (message) return std::move(*message);
    if (failure) std::rethrow_exception(failure);
    throw rt::CancellationError();
}

void WebSocketTask::sendPing() {
    checkNotMainThread();
    rt::Task::checkCancellation();
    waitForOpen(false);
    std::shared_ptr<Connection> connection;
    std::uint64_t before;
    {
        std::lock_guard lock(shared_->mutex);
        connection = shared_->connection;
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
    net::post(ioContext(), [connection] {
        connection->enqueue(Op{Op::Kind::ping, {}, 0, {}, nullptr});
    });
    bool settled = waitUnlessCancelled(*shared_, [&] {
        return shared_->pongs > before || shared_->state == State::closed || *timedOut;
    });
    timer->cancel();
    std::lock_guard lock(shared_->mutex);
    if (shared_->pongs > before) return;
    if (!settled) throw rt::CancellationError();
    if (shared_->state == State::closed)
        std::rethrow_exception(shared_->failure ? shared_->failure
                                                : error(WebSocketError::Kind::notConnected));
    throw WebSocketError(WebSocketError::Kind::timedOut);
}

void WebSocketTask::cancel(WebSocketCloseCode code, std::string_view reason) {
    std::shared_ptr<Connection> connection;
    bool wasOpen = false;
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
                shared_->state = State::closed;
                shared_->failure = error(WebSocketError::Kind::notConnected);
                shared_->changed.wakeAll();
                break;
            case State::open:
                shared_->state = State::closing;
                wasOpen = true;
                break;
        }
        shared_->closeCode = static_cast<std::uint16_t>(code);
        shared_->closeReason = closeReasonText(reason);
        connection = shared_->connection;
    }
    if (!connection) return;
    if (wasOpen) {
        Op op{Op::Kind::close,
              {},
              static_cast<std::uint16_t>(code),
              closeReasonText(reason),
              nullptr};
        net::post(ioContext(), [connection, op = std::move(op)]() mutable {
            connection->enqueue(std::move(op));
        });
    } else {
        net::post(ioContext(),
                  [connection] { connection->abandon(error(WebSocketError::Kind::notConnected)); });
    }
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

}  // namespace velto::platform
