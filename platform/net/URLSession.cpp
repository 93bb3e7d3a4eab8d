/*
 * Runs blocking HTTP transfers over libcurl on the calling thread and turns their results into
 * responses or typed errors. data(), upload() and download() lead to perform() with a Sink for the
 * body; it checks the request, registers a Control, arms the time-out and loops over redirects.
 * Each hop is one exchange(), which borrows a Slot of curl handles and drives it until it ends or
 * is aborted, while curl's callbacks work on an Exchange local to that call. Timers, cancellation
 * and invalidation reach a running call through its Control. The session's mutex guards the idle
 * slots, the running calls and the invalidated flag.
 */
#include "platform/net/URLSession.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/net/HTTPCookie.h"
#include "platform/net/WebSocketTask.h"
#include "runtime/Activity.h"
#include "runtime/Cancellation.h"
#include "runtime/Issue.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace velto::platform {

namespace {

const rt::Logger& logger() {
    static const rt::Logger l("app.velto.platform", "URLSession");
    return l;
}

void globalInit() {
    // A function-local static is initialised once and thread-safely, so two sessions constructed
    // at the same moment cannot both run curl's global set-up.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

// The statuses whose Location may be followed. 300 and 304 are not among them, so they come back
// to the caller as ordinary responses.
bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Borrows the response type's own length logic by wrapping the headers in a throwaway response;
// the URL and the status 0 are only fillers. The dereference relies on the literal URL being
// parseable.
std::int64_t contentLength(const HTTPHeaders& headers) {
    HTTPURLResponse r{*URL::parse("http://h/"), 0, headers};
    return r.expectedContentLength();
}

void checkNotMainThread() {
    if (rt::MainExecutor::onSharedMainThread())
        rt::reportIssue("A blocking network call was made on the main executor.");
}

// Marks the calling task as waiting on the network, so test clocks and stores see it at rest.
class NetworkWait {
public:
    // The answer is read once and kept, so each blocked() is paired with exactly one unblocked(),
    // also when the scope is left early.
    NetworkWait() : counted_(rt::detail::Activity::currentThreadCounted()) {
        if (counted_) rt::detail::Activity::blocked();
    }
    ~NetworkWait() {
        if (counted_) rt::detail::Activity::unblocked();
    }

private:
    bool counted_;
};

// Owns a curl_slist. Curl does not copy the list given to CURLOPT_HTTPHEADER, so the list must
// outlive the transfer; exchange() holds it as a local until the handle has been detached.
class HeaderList {
public:
    ~HeaderList() { curl_slist_free_all(list_); }
    void add(const std::string& line) {
        // The append returns null when memory runs out and leaves the old list intact. list_ is
        // therefore replaced only after the check, or the lines added so far would leak.
        auto* next = curl_slist_append(list_, line.c_str());
        if (!next) throw std::bad_alloc();
        list_ = next;
    }
    void add(std::string_view name, std::string_view value) {
        // "Name;" is curl's way of sending a field with an empty value.
        if (value.empty())
            add(std::string(name) + ";");
        else
            add(std::string(name) + ": " + std::string(value));
    }
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// Adds the configured PEM certificates to the store curl built from the system's trust store.
CURLcode addTrustAnchors(CURL*, void* sslctx, void* userptr) {
    // userptr is the pointer set as CURLOPT_SSL_CTX_DATA. It points into the session's
    // configuration, not at a local, so it stays valid for as long as the session does.
    auto* certificates = static_cast<const std::vector<std::string>*>(userptr);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (const auto& pem : *certificates) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        if (!bio) continue;
        // One entry may hold several certificates: the loop reads until the parser finds no
        // further PEM block. The store takes its own reference, so the local one is freed each
        // time.
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
            X509_STORE_add_cert(store, cert);
            X509_free(cert);
        }
        BIO_free(bio);
    }
    // The read that ends each loop leaves an error in OpenSSL's per-thread queue, where it could
    // be taken for a failure of the handshake that follows.
    ERR_clear_error();
    return CURLE_OK;
}

std::string proxyURL(const std::optional<ProxyEndpoint>& p) {
    if (!p) return {};
    auto host = p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host;
    return "http://" + host + ":" + std::to_string(p->port);
}

// Maps curl's result to a kind; codes not listed stay unknown. viaProxy shifts resolve and connect
// failures to the proxy, because then the name looked up and the address dialled are the proxy's.
URLError errorFor(CURLcode code, bool viaProxy, const std::string& url, const char* detail) {
    using K = URLError::Kind;
    K kind = K::unknown;
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The scheme was checked before the transfer: libcurl says this of a reply whose
            // status line it cannot read (taken for HTTP/0.9, which it refuses).
            kind = K::badServerResponse;
            break;
        case CURLE_URL_MALFORMAT:
            kind = K::badURL;
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            kind = K::cannotConnectToProxy;
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            kind = viaProxy ? K::cannotConnectToProxy : K::cannotFindHost;
            break;
        case CURLE_COULDNT_CONNECT:
            kind = viaProxy ? K::cannotConnectToProxy : K::cannotConnectToHost;
            break;
#if LIBCURL_VERSION_NUM >= 0x074900
        // Older curl headers do not define CURLE_PROXY, so without the version check this case
        // would not compile there.
        case CURLE_PROXY:
            kind = K::cannotConnectToProxy;
            break;
#endif
        case CURLE_OPERATION_TIMEDOUT:
            kind = K::timedOut;
            break;
        // These codes stand for an exchange that broke off after it had begun, such as a body
        // shorter than its announced length (CURLE_PARTIAL_FILE).
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            kind = K::networkConnectionLost;
            break;
        case CURLE_PEER_FAILED_VERIFICATION:
            kind = K::serverCertificateUntrusted;
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            kind = K::secureConnectionFailed;
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            kind = K::httpTooManyRedirects;
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            kind = K::badServerResponse;
            break;
        case CURLE_FILESIZE_EXCEEDED:
            kind = K::dataLengthExceedsMaximum;
            break;
        default:
            break;
    }
    // The error buffer is more specific than the generic text for the code, but curl may leave it
    // empty; then the generic text is used.
    std::string text = detail && *detail ? detail : curl_easy_strerror(code);
    return URLError(kind, url, text);
}

}  // namespace

// ---- private types ----

struct URLSession::Slot {
    // One multi handle with the single easy handle it drives. Open connections are cached in the
    // multi handle, so reusing a slot reuses them. If only one handle could be created it is freed
    // here, since the destructor does not run for an object whose constructor threw.
    Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
        if (!multi || !easy) {
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
            throw std::bad_alloc();
        }
    }
    ~Slot() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    CURLM* multi;
    CURL* easy;
};

// What a call shares with its time-outs and its cancellation handler, which run on other
// threads and may fire after the call ended.
struct URLSession::Control {
    // Why a call was stopped. perform() turns cancelled into rt::CancellationError, and
    // invalidated and timedOut into URLErrors of the kinds cancelled and timedOut.
    enum class Abort { none, cancelled, timedOut, invalidated };

    // The first reason wins: once timedOut is set, a later cancellation does not replace it. The
    // wake-up is sent under the lock because exchange() detaches the handle under the same lock
    // before giving its slot back; otherwise it could reach a handle already freed or lent to
    // another call.
    void requestAbort(Abort a) {
        std::lock_guard lock(mutex);
        if (finished) return;
        if (abort == Abort::none) abort = a;
        if (multi) curl_multi_wakeup(multi);
    }
    Abort state() {
        std::lock_guard lock(mutex);
        return abort;
    }
    // Null between hops and after the last one. An abort that arrives then wakes nothing but stays
    // recorded, and the next exchange() finds it after its first perform step.
    void attach(CURLM* m) {
        std::lock_guard lock(mutex);
        multi = m;
    }
    // Written by the transfer's thread and read by the timer's. Relaxed order is enough, since no
    // other data is published through this value.
    void markProgress(rt::Clock& clock) {
        lastProgress.store(clock.now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    rt::Instant lastProgressInstant() const {
        return rt::Instant(rt::Duration(lastProgress.load(std::memory_order_relaxed)));
    }
    // The timer is taken out under the lock but cancelled after it is released. Its callback locks
    // the same mutex, so holding it here could deadlock if cancelling waits for a running
    // callback.
    void finish() {
        std::shared_ptr<rt::TimerHandle> t;
        {
            std::lock_guard lock(mutex);
            finished = true;
            multi = nullptr;
            t = std::move(timer);
        }
        if (t) t->cancel();
    }
    // Covers a call that ends while its timer is being re-armed: the new timer is cancelled at
    // once instead of staying in the clock until its deadline.
    void setTimer(std::shared_ptr<rt::TimerHandle> t) {
        std::unique_lock lock(mutex);
        if (finished) {
            lock.unlock();
            t->cancel();
            return;
        }
        timer = std::move(t);
    }

    std::mutex mutex;
    CURLM* multi = nullptr;
    Abort abort = Abort::none;
    bool finished = false;
    std::atomic<std::int64_t> lastProgress{0};
    // perform() sets idle and resourceDeadline before it arms the timer and they do not change
    // afterwards, which is why the timer may read them without the lock.
    rt::Duration idle{};
    rt::Instant resourceDeadline{};
    std::shared_ptr<rt::TimerHandle> timer;
};

namespace {

// One timer per call serves both time-outs: it fires at the nearer of the idle deadline (from
// the last progress) and the resource deadline, and re-arms itself while neither has passed.
// (A single timer also keeps cancelled timers from piling up in the clock.)
template <class ControlT>
void armTimer(const std::shared_ptr<ControlT>& control, const std::shared_ptr<rt::Clock>& clock) {
    // The callback holds the control weakly, so a pending timer does not keep an ended call's
    // state alive. The clock is held strongly because re-arming needs it.
    std::weak_ptr<ControlT> weak = control;
    // Example: a call starts at 0 s with an idle limit of 60 s and a resource limit of 600 s. The
    // timer is set for 60 s; if data came at 50 s, the callback finds only 10 s of idleness and
    // re-arms for min(110, 600) = 110 s.
    auto deadline =
        std::min(control->lastProgressInstant() + control->idle, control->resourceDeadline);
    auto timer = clock->schedule(deadline, [weak, clock] {
        auto c = weak.lock();
        if (!c) return;
        auto now = clock->now();
        if (now >= c->resourceDeadline || now - c->lastProgressInstant() >= c->idle)
            c->requestAbort(ControlT::Abort::timedOut);
        else
            armTimer(c, clock);
    });
    control->setTimer(std::move(timer));
}

}  // namespace

// Receives the response body: in data while fd is negative, otherwise in the open file, which the
// caller owns and closes. The exceeded and failed flags keep the reason for a refusal, which curl
// itself reports only as a write error.
struct URLSession::Sink {
    // False stops the transfer (limit reached or write failure).
    bool write(const char* bytes, std::size_t size) {
        // Checked before anything is stored, so a chunk that would cross the limit is refused
        // whole. With a limit of 100 and 90 bytes written, 10 more pass and 11 do not.
        if (limit && written + static_cast<std::int64_t>(size) > *limit) {
            exceeded = true;
            return false;
        }
        if (fd < 0) {
            data.append(bytes, size);
        } else {
            std::size_t done = 0;
            while (done < size) {
                // write() may take fewer bytes than offered, so the loop goes on from where it
                // stopped, and an interrupted call is repeated. A return of 0 sets no errno, so
                // ENOSPC is recorded for it.
                auto n = ::write(fd, bytes + done, size - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    failed = true;
                    failure = n < 0 ? errno : ENOSPC;
                    return false;
                }
                done += static_cast<std::size_t>(n);
            }
        }
        written += static_cast<std::int64_t>(size);
        return true;
    }
    // Drops what a followed redirect's body left.
    void reset() {
        // The count restarts, so a redirect's body does not use up the limit of the next response.
        // The file needs both steps: truncating leaves the offset where it was, and the next write
        // would leave a run of zero bytes before it.
        written = 0;
        data.clear();
        if (fd >= 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
            failed = true;
            failure = errno;
        }
    }

    int fd = -1;
    std::string data;
    std::int64_t written = 0;
    std::optional<std::int64_t> limit;
    bool exceeded = false;
    bool failed = false;
    int failure = 0;  // errno of the failed write
};

// What one hop leaves behind, moved out of the Exchange so that perform() can judge it after the
// curl handles have gone back to the session.
struct URLSession::Outcome {
    CURLcode result = CURLE_OK;
    Control::Abort abort = Control::Abort::none;
    int status = 0;
    HTTPHeaders headers;
    std::optional<std::string> redirectURL;
    std::exception_ptr error;
    std::string detail;
    bool viaProxy = false;
};

// State of one hop, passed to curl as the callbacks' userdata and used on the calling thread.
// Exceptions must not cross curl's C frames, so the callbacks that run hooks or the body reader
// catch them; except in onSeek they are kept in error for perform() to rethrow.
struct URLSession::Exchange {
    Control& control;
    rt::Clock& clock;
    const TransferOptions& options;
    Sink& sink;
    const RequestBody* body = nullptr;
    std::unique_ptr<BodyReader> reader;
    std::int64_t bodyLength = -1;
    std::int64_t bodyRead = 0;  // bytes the reader gave since it was opened

    int status = 0;
    HTTPHeaders headers;
    bool bodyStarted = false;
    bool quiet = false;  // a redirect's body: not reported as progress
    std::int64_t expected = -1;
    // Both start at -1 so that the first report, even one of 0 bytes, differs from them and counts
    // as progress.
    curl_off_t lastUl = -1;
    curl_off_t lastDl = -1;
    std::exception_ptr error;

    void progress() { control.markProgress(clock); }

    static std::size_t onHeader(char* buffer, std::size_t size, std::size_t count, void* userdata) {
        auto* ex = static_cast<Exchange*>(userdata);
        auto len = size * count;
        ex->progress();
        std::string_view line(buffer, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new response block (after 1xx, or the final one): start over.
            ex->headers = HTTPHeaders();
            auto sp = line.find(' ');
            // Reads three characters after the first space: "HTTP/1.1 404 Not Found" and "HTTP/2
            // 404" both give 404. A line without a space gives 0, which perform() refuses as a bad
            // response.
            ex->status = sp == std::string_view::npos
                             ? 0
                             : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
            return len;
        }
        auto colon = line.find(':');
        // The blank line that ends a block is accepted and skipped. len must still be returned,
        // because any other count makes curl end the transfer.
        if (line.empty() || colon == std::string_view::npos) return len;
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        ex->headers.add(line.substr(0, colon), value);
        return len;
    }

    static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* userdata) {
        auto* ex = static_cast<Exchange*>(userdata);
        auto len = size * count;
        ex->progress();
        // Body bytes arrive only after the headers are complete, so what depends on them is worked
        // out once, at the first chunk.
        if (!ex->bodyStarted) {
            ex->bodyStarted = true;
            ex->quiet = isRedirect(ex->status) && ex->headers.contains("Location");
            auto encoding = ex->headers.value("Content-Encoding");
            // Content-Length counts encoded bytes while the sink counts decoded ones. A gzip body
            // of 1000 bytes may write 5000, so the expected size of an encoded body is given as
            // -1, unknown.
            bool encoded = encoding && rt::text::asciiLowercased(*encoding) != "identity";
            ex->expected = encoded ? -1 : contentLength(ex->headers);
            // A body announced as too large is refused before any of it is stored. Without a
            // usable announcement, the running check in Sink::write() catches it instead.
            if (!ex->quiet && ex->expected >= 0 && ex->sink.limit &&
                ex->expected > *ex->sink.limit) {
                ex->sink.exceeded = true;
                return 0;
            }
        }
        // A return other than len stops curl with a write error. perform() looks at the sink's
        // flags before curl's code, so the caller learns the actual reason.
        if (!ex->sink.write(data, len)) return 0;
        if (!ex->quiet && ex->options.onDownloadProgress) {
            try {
                ex->options.onDownloadProgress(ex->sink.written, ex->expected);
            } catch (...) {
                ex->error = std::current_exception();
                return 0;
            }
        }
        return len;
    }

    static std::size_t onRead(char* buffer, std::size_t size, std::size_t count, void* userdata) {
        auto* ex = static_cast<Exchange*>(userdata);
        // Checked before each chunk, so a stopped call does not go on sending a body that is still
        // readable.
        if (ex->control.state() != Control::Abort::none) return CURL_READFUNC_ABORT;
        try {
            // Opened on first use: a connection that fails before the body is due never opens it.
            if (!ex->reader) {
                ex->reader = ex->body->open();
                ex->bodyRead = 0;
            }
            const auto n = ex->reader->read(buffer, size * count);
            ex->bodyRead += static_cast<std::int64_t>(n);
            // A body that ends before its announced length (a file cut short while it is sent)
            // leaves the server waiting for the rest until the time-out ends the call.
            if (n == 0 && ex->bodyLength >= 0 && ex->bodyRead < ex->bodyLength)
                throw URLError(URLError::Kind::cannotReadFile, std::string(),
                               "the body ended after " + std::to_string(ex->bodyRead) + " of " +
                                   std::to_string(ex->bodyLength) + " bytes");
            // 0 marks the end of the body. When the length is unknown (bodyLength is -1), it is
            // the only sign of the end.
            return n;
        } catch (...) {
            ex->error = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    // curl rewinds the body when it must send it again (a retried reused connection).
    static int onSeek(void* userdata, curl_off_t offset, int origin) {
        auto* ex = static_cast<Exchange*>(userdata);
        if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
        try {
            // Rewinding means opening the body anew and reading up to the offset. For offset 20000
            // that takes a read of 16384 bytes and one of 3616, if each fills its request.
            // bodyRead starts at the offset so that the length check in onRead still counts from
            // the body's beginning.
            ex->reader = ex->body->open();
            ex->bodyRead = static_cast<std::int64_t>(offset);
            char skip[16384];
            while (offset > 0) {
                auto n = ex->reader->read(
                    skip, static_cast<std::size_t>(std::min<curl_off_t>(offset, sizeof skip)));
                if (n == 0) return CURL_SEEKFUNC_FAIL;
                offset -= static_cast<curl_off_t>(n);
            }
            return CURL_SEEKFUNC_OK;
        } catch (...) {
            return CURL_SEEKFUNC_FAIL;
        }
    }

    static int onProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t,
                          curl_off_t ulnow) {
        auto* ex = static_cast<Exchange*>(userdata);
        // Curl calls this regularly even when nothing moves. Only a changed count may mark
        // progress, or a stalled connection would never reach its idle time-out.
        if (dlnow != ex->lastDl || ulnow != ex->lastUl) ex->progress();
        // Reported only when the count passes its highest value so far, which lastUl keeps. If a
        // rewound body is sent again, the caller does not see the number fall. The total passed on
        // is -1 when the length is unknown.
        if (ulnow > ex->lastUl && ulnow > 0 && ex->body && ex->options.onUploadProgress) {
            try {
                ex->options.onUploadProgress(ulnow, ex->bodyLength);
            } catch (...) {
                ex->error = std::current_exception();
                return 1;
            }
        }
        ex->lastDl = dlnow;
        ex->lastUl = std::max(ex->lastUl, ulnow);
        // A nonzero result ends the transfer, so an abort also takes effect while curl is busy and
        // not waiting in the poll.
        return ex->control.state() == Control::Abort::none ? 0 : 1;
    }
};

// ---- configuration ----

URLSessionConfiguration URLSessionConfiguration::defaultConfiguration() {
    URLSessionConfiguration c;
    c.httpCookieStorage = HTTPCookieStorage::shared();
    return c;
}

URLSessionConfiguration URLSessionConfiguration::ephemeral() {
    URLSessionConfiguration c;
    // Each call makes a fresh store, whereas defaultConfiguration() hands out the shared one.
    // Copies of the returned configuration still share this store, since only the pointer is
    // copied.
    c.httpCookieStorage = std::make_shared<HTTPCookieStorage>();
    return c;
}

// ---- session ----

URLSession::URLSession(URLSessionConfiguration configuration)
    : configuration_(std::move(configuration)) {
    // Has to come before the first curl handle is made. Slots are created later, in acquire(), so
    // the constructor is early enough.
    globalInit();
    // clock() dereferences the pointer without a check, so it must be filled in here.
    if (!configuration_.clock) configuration_.clock = rt::ContinuousClock::shared();
}

URLSession::~URLSession() {
    // Running calls are told to stop but not waited for. They use the session until they return,
    // so its owner must keep it alive for them.
    invalidateAndCancel();
}

std::shared_ptr<URLSession> URLSession::shared() {
    static auto session = std::make_shared<URLSession>();
    return session;
}

rt::Clock& URLSession::clock() const {
    return *configuration_.clock;
}

// Takes the slot returned last, whose connections have been idle for the shortest time. A new slot
// is made after the lock is released, so creating curl handles does not hold up other calls.
std::unique_ptr<URLSession::Slot> URLSession::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto slot = std::move(idle_.back());
            idle_.pop_back();
            return slot;
        }
    }
    return std::make_unique<Slot>();
}

void URLSession::release(std::unique_ptr<Slot> slot) {
    // A fifth idle slot, or one returned after invalidation, is not stored; it is destroyed with
    // the parameter, which closes its connections.
    std::lock_guard lock(mutex_);
    // Kept handles keep their connections alive for the next call.
    if (idle_.size() < 4 && !invalidated_) idle_.push_back(std::move(slot));
}

void URLSession::invalidateAndCancel() {
    // The set is copied so that the aborts go out without mutex_ held. The copies keep each
    // Control alive even if its call ends meanwhile, in which case requestAbort() does nothing.
    std::set<std::shared_ptr<Control>> running;
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        running = running_;
        idle_.clear();
    }
    for (const auto& c : running) c->requestAbort(Control::Abort::invalidated);
}

// New calls are refused from here on, but running ones are left alone; release() destroys their
// slots as they end.
void URLSession::finishTasksAndInvalidate() {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    idle_.clear();
}

URLSession::Outcome URLSession::exchange(const URLRequest& request, const TransferOptions& options,
                                         Sink& sink, const std::shared_ptr<Control>& control) {
    auto slot = acquire();
    struct Release {
        URLSession* session;
        std::unique_ptr<Slot>& slot;
        ~Release() { session->release(std::move(slot)); }
    } release{this, slot};

    CURL* e = slot->easy;
    // A reused handle still has the previous call's options, among them pointers to locals that no
    // longer exist. The reset clears these and keeps the open connections.
    curl_easy_reset(e);
    Exchange ex{*control, clock(), options, sink};
    char errorBuffer[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    Outcome outcome;

    std::string url = request.url.absoluteString();
    if (auto hash = url.find('#'); hash != std::string::npos) url.resize(hash);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Signals would affect the whole process, in which other threads may be running transfers too.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // perform() follows redirects itself, because method, body, credentials and cookies have to be
    // reconsidered at each hop.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_USERAGENT, configuration_.userAgent.c_str());

    // Proxies only from the configuration: an empty proxy and an empty no-proxy list keep
    // libcurl from reading the environment.
    const auto& endpoint =
        request.url.isSecure() ? configuration_.proxy.https : configuration_.proxy.http;
    std::string proxy = proxyURL(endpoint);
    outcome.viaProxy = !proxy.empty();
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    // Otherwise the proxy's reply to CONNECT would reach onHeader() as if it came from the server.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // The first option demands a chain to a trusted root, the second, with 2, that the certificate
    // names the requested host.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!configuration_.tls.additionalTrustedCertificates.empty()) {
        // Curl can keep a loaded trust store for later connections. That is turned off here
        // because addTrustAnchors() modifies the store it is given.
        curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, addTrustAnchors);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA,
                         &configuration_.tls.additionalTrustedCertificates);
    }

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
    // Curl skips the progress callback unless this is 0, and with it the abort check and the
    // upload reports.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

    // Method and body.
    const std::string& method = request.httpMethod;
    bool hasBody = !request.body.isNone();
    std::optional<std::int64_t> length;
    if (hasBody) {
        // A known length is announced as Content-Length. An unknown one is passed as -1, and the
        // body is then sent chunked through the header added further down.
        length = request.body.length();
        ex.body = &request.body;
        ex.bodyLength = length.value_or(-1);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(length.value_or(-1)));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &ex);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
        // CURLOPT_POST sets up the sending of a body; the custom name replaces only the method
        // word in the request line. A PUT or DELETE with a body thus takes the same path.
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        // With NOBODY curl knows that no body follows. Under a mere custom name it would wait for
        // the bytes that a HEAD reply's Content-Length announces.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        // No body, but a Content-Length of 0 as servers expect for these methods.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        // Methods such as DELETE or OPTIONS without a body behave as a GET under another name, so
        // the response body is read as usual.
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Header fields: the session's, unless the request sets the same; then the request's.
    for (const auto& [name, value] : configuration_.httpAdditionalHeaders)
        if (!request.headers.contains(name)) headers.add(name, value);
    for (const auto& [name, value] : request.headers) headers.add(name, value);
    const auto& storage = configuration_.httpCookieStorage;
    // A Cookie field set on the request wins over the store. The lookup uses this hop's URL, so a
    // redirect to another path gets the cookies that match that path.
    if (storage && request.httpShouldHandleCookies && configuration_.httpShouldSetCookies &&
        !request.headers.contains("Cookie")) {
        auto cookies = storage->cookiesForTask(request.url);
        if (cookies && !cookies->empty())
            headers.add("Cookie", HTTPCookie::requestHeaderValue(*cookies));
    }
    // A type set on the request or the session comes first, then the body's own, then none. A line
    // with a name and a bare colon tells curl to leave that field out.
    bool typed = request.headers.contains("Content-Type") ||
                 configuration_.httpAdditionalHeaders.contains("Content-Type");
    if (hasBody && !typed && request.body.contentType())
        headers.add("Content-Type", *request.body.contentType());
    else if (!typed)
        headers.add("Content-Type:");  // never curl's own form type
    if (hasBody) {
        if (!length) headers.add("Transfer-Encoding: chunked");
        headers.add("Expect:");  // send the body at once, without waiting for 100 Continue
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    // Run the transfer on this thread; the multi handle lets cancellation and time-outs wake it.
    CURLM* m = slot->multi;
    // Attached before the first perform step, so an abort can wake the poll from now on. An
    // earlier one is found by the state check in the loop.
    control->attach(m);
    curl_multi_add_handle(m, e);
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
            outcome.result = CURLE_FAILED_INIT;
            break;
        }
        int pending = 0;
        // A transfer's result arrives only as a message. The multi handle drives a single easy
        // handle, so a DONE message is about this transfer.
        while (CURLMsg* msg = curl_multi_info_read(m, &pending)) {
            if (msg->msg == CURLMSG_DONE) {
                outcome.result = msg->data.result;
                done = true;
            }
        }
        // An abort that arrives between this check and the poll is not lost: curl remembers the
        // wake-up and the poll returns at once.
        if (done || control->state() != Control::Abort::none) break;
        // Covers the poll alone, so callbacks run by curl_multi_perform still count as active
        // work.
        NetworkWait wait;
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    // Both steps come before the slot is given back: the easy handle must be free for its next
    // use, and a late abort must not wake another call's transfer.
    curl_multi_remove_handle(m, e);
    control->attach(nullptr);

    outcome.abort = control->state();
    outcome.status = ex.status;
    outcome.headers = std::move(ex.headers);
    outcome.error = ex.error;
    outcome.detail = errorBuffer;
    if (!done && outcome.abort == Control::Abort::none && outcome.result == CURLE_OK)
        outcome.result = CURLE_FAILED_INIT;
    if (isRedirect(outcome.status)) {
        char* location = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            outcome.redirectURL = location;
    }
    return outcome;
}

// All hops share one Control, so the resource time-out covers the whole redirect chain, while
// progress on any hop pushes back the idle time-out.
HTTPURLResponse URLSession::perform(const URLRequest& original, const TransferOptions& options,
                                    Sink& sink) {
    checkNotMainThread();
    rt::Task::checkCancellation();
    const auto redacted = original.url.redactedString();
    auto scheme = rt::text::asciiLowercased(original.url.scheme().value_or(""));
    if (scheme != "http" && scheme != "https")
        throw URLError(URLError::Kind::unsupportedURL, redacted);
    if (original.url.host().value_or("").empty()) throw URLError(URLError::Kind::badURL, redacted);
    // HTTP gives methods the same token grammar as field names, so one check serves both. The
    // check comes before the call is registered or anything is sent.
    if (!HTTPHeaders::isValidName(original.httpMethod))
        throw URLError(URLError::Kind::invalidRequest, redacted);
    for (const auto& [name, value] : original.headers)
        if (!HTTPHeaders::isValidName(name) || !HTTPHeaders::isValidValue(value))
            throw URLError(URLError::Kind::invalidRequest, redacted);

    auto control = std::make_shared<Control>();
    {
        // Test and insertion share one lock: an invalidation either comes first and the call is
        // refused, or comes later and finds the control in running_.
        std::lock_guard lock(mutex_);
        if (invalidated_) throw URLError(URLError::Kind::cancelled, redacted);
        running_.insert(control);
    }
    // Undoes the registration on return and on throw. finish() runs before mutex_ is taken, so the
    // control's mutex and the session's are never held together here.
    struct Finish {
        URLSession* session;
        std::shared_ptr<Control> control;
        ~Finish() {
            control->finish();
            std::lock_guard lock(session->mutex_);
            session->running_.erase(control);
        }
    } finish{this, control};
    // May run on another thread, even before the transfer starts; the abort is then recorded for
    // exchange() to find. The copied pointer keeps the control alive for a late run.
    rt::CancellationHandler onCancel(rt::Task::currentCancelState(), [control] {
        control->requestAbort(Control::Abort::cancelled);
    });

    const auto& clockPtr = configuration_.clock;
    // These values must be set before armTimer(), which computes the first deadline from them.
    // Without this mark the last progress would be the clock's epoch, and the idle limit could
    // seem to have passed already.
    control->markProgress(*clockPtr);
    control->idle = original.timeoutInterval.value_or(configuration_.timeoutIntervalForRequest);
    control->resourceDeadline =
        clockPtr->now() +
        options.timeoutIntervalForResource.value_or(configuration_.timeoutIntervalForResource);
    armTimer(control, clockPtr);

    URLRequest current = original;
    int redirects = 0;
    for (;;) {
        auto outcome = exchange(current, options, sink, control);
        const auto where = current.url.redactedString();
        // Causes are checked before effects. An abort, a throwing callback or a refusing sink also
        // makes curl report a failure, so curl's own code comes last; a hook's exception thus
        // reaches the caller unchanged.
        switch (outcome.abort) {
            case Control::Abort::cancelled:
                throw rt::CancellationError();
            case Control::Abort::invalidated:
                throw URLError(URLError::Kind::cancelled, where);
            case Control::Abort::timedOut:
                throw URLError(URLError::Kind::timedOut, where);
            case Control::Abort::none:
                break;
        }
        if (outcome.error) std::rethrow_exception(outcome.error);
        if (sink.exceeded) throw URLError(URLError::Kind::dataLengthExceedsMaximum, where);
        if (sink.failed)
            throw URLError(URLError::Kind::cannotWriteToFile, where, std::strerror(sink.failure));
        if (outcome.result != CURLE_OK) {
            auto error = errorFor(outcome.result, outcome.viaProxy, where, outcome.detail.c_str());
            logger().debug(current.httpMethod + " " + where + " failed: " + error.detail);
            throw error;
        }
        if (outcome.status < 100) throw URLError(URLError::Kind::badServerResponse, where);
        logger().debug(current.httpMethod + " " + where + " -> " + std::to_string(outcome.status));

        HTTPURLResponse response{current.url, outcome.status, std::move(outcome.headers)};
        const auto& storage = configuration_.httpCookieStorage;
        // Stored before a redirect is followed, so a login reply that sets a cookie and redirects
        // within the same origin has it available for the next request.
        if (storage && current.httpShouldHandleCookies &&
            configuration_.httpCookieAcceptPolicy == HTTPCookieAcceptPolicy::always) {
            auto cookies = HTTPCookie::cookies(response.headerFields, current.url);
            if (!cookies.empty()) storage->storeCookies(cookies, current.url);
        }

        // A redirect without a target, with one that does not parse or with a scheme other than
        // http and https is returned as the response, not raised as an error.
        if (!isRedirect(response.statusCode) || !outcome.redirectURL) return response;
        auto next = URL::parse(*outcome.redirectURL);
        if (!next) return response;
        auto nextScheme = rt::text::asciiLowercased(next->scheme().value_or(""));
        if (nextScheme != "http" && nextScheme != "https") return response;
        // With a maximum of 2 the third redirect throws; with 0 the first one does.
        if (++redirects > configuration_.httpMaximumRedirects)
            throw URLError(URLError::Kind::httpTooManyRedirects, where);

        URLRequest follow = current;
        follow.url = *next;
        int s = response.statusCode;
        // 303 becomes GET for methods other than HEAD, while 301 and 302 do so only for POST. A
        // PUT answered with 302 stays a PUT and sends its body again, as 307 and 308 have it for
        // each method. The fields describing the dropped body go with it.
        if ((s == 303 && current.httpMethod != "HEAD") ||
            ((s == 301 || s == 302) && current.httpMethod == "POST")) {
            follow.httpMethod = "GET";
            follow.body = RequestBody();
            follow.headers.remove("Content-Type");
            follow.headers.remove("Content-Length");
        }
        // Scheme and port count too, so going from http to https on one host is a change of
        // origin. The removals carry over into later hops, even if one leads back to the first
        // server.
        if (next->origin() != current.url.origin()) {
            // Credentials meant for one server never reach another.
            follow.headers.remove("Authorization");
            follow.headers.remove("Proxy-Authorization");
            follow.headers.remove("Cookie");
            // Nor do stored ones: the store picks cookies by host, not port, so another port
            // would get this server's; and what it sets would replace them.
            follow.httpShouldHandleCookies = false;
        }
        // Emptied only once another hop is certain; a redirect returned as the response above
        // keeps its body.
        sink.reset();
        current = std::move(follow);
    }
}

DataTaskResult URLSession::data(const URLRequest& request, const TransferOptions& options) {
    Sink sink;
    sink.limit = static_cast<std::int64_t>(
        options.maximumBodySize.value_or(configuration_.maximumResponseBodySize));
    auto response = perform(request, options, sink);
    return {std::move(sink.data), std::move(response)};
}

DataTaskResult URLSession::upload(URLRequest request, const std::filesystem::path& fromFile,
                                  const TransferOptions& options) {
    // The type is read from the old body before it is replaced, so a content type chosen on the
    // request survives while its content gives way to the file.
    request.body = RequestBody::file(fromFile, request.body.contentType());
    return data(request, options);
}

DownloadTaskResult URLSession::download(const URLRequest& request, const TransferOptions& options) {
    std::error_code ec;
    auto folder = options.temporaryDirectory.empty() ? std::filesystem::temp_directory_path(ec)
                                                     : options.temporaryDirectory;
    std::string name = (folder / (std::string(temporaryFilePrefix) + "XXXXXX")).string();
    // Creates the file and writes its unique ending over the six X's in name's own buffer, so name
    // holds the real path from here on.
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw URLError(URLError::Kind::cannotWriteToFile, request.url.redactedString(),
                       std::strerror(errno));
    Sink sink;
    sink.fd = fd;
    sink.limit = options.maximumBodySize
                     ? std::optional(static_cast<std::int64_t>(*options.maximumBodySize))
                     : configuration_.maximumDownloadSize;
    // On success the caller receives the path and with it the file. On failure the handler below
    // closes the descriptor if it is still open and removes the file, so no partial download stays
    // behind.
    try {
        auto response = perform(request, options, sink);
        // The file is usually renamed into place next; its data goes to disk first, or a power
        // cut could leave the renamed file empty (a model file that looks present).
        if (::fsync(fd) != 0 && errno != EINVAL) {
            // Saved first because close() may change errno. EINVAL does not lead here, since fsync
            // gives it for files that cannot be synced. fd becomes -1 so that the handler does not
            // close a number that may already belong to another file.
            const int error = errno;
            ::close(fd);
            fd = -1;
            throw URLError(URLError::Kind::cannotWriteToFile, request.url.redactedString(),
                           std::strerror(error));
        }
        // close() can report a write error held back until now, as network file systems do, so a
        // complete file is assumed only after it succeeds.
        if (::close(fd) != 0) {
            fd = -1;
            throw URLError(URLError::Kind::cannotWriteToFile, request.url.redactedString(),
                           std::strerror(errno));
        }
        return {std::filesystem::path(name), std::move(response)};
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::filesystem::remove(name, ec);
        throw;
    }
}

// The task gets copies of the TLS settings and the time-out and shares the session's clock. It is
// not entered in running_, so stopping it is up to whoever holds the returned pointer.
std::unique_ptr<WebSocketTask> URLSession::webSocketTask(const URLRequest& request) {
    WebSocketConfiguration config;
    config.tls = configuration_.tls;
    config.clock = configuration_.clock;
    config.timeoutInterval =
        request.timeoutInterval.value_or(configuration_.timeoutIntervalForRequest);
    return std::make_unique<WebSocketTask>(request, std::move(config));
}

}  // namespace velto::platform
