#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/HTTPHeaders.h"
#include "platform/net/HTTPURLResponse.h"
#include "platform/net/TLSConfiguration.h"
#include "platform/net/URLError.h"
#include "platform/net/URLRequest.h"
#include "runtime/Clock.h"

namespace velto::platform {

class WebSocketTask;

struct ProxyEndpoint {
    std::string host;
    int port = 0;
    friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

// Proxies are used only when configured here; proxy environment variables (http_proxy,
// https_proxy, all_proxy, no_proxy) are never read by the transfer layer.
struct ProxyConfiguration {
    std::optional<ProxyEndpoint> http;   // for http:// requests
    std::optional<ProxyEndpoint> https;  // for https:// requests (tunnelled with CONNECT)
    bool isEmpty() const { return !http && !https; }
    friend bool operator==(const ProxyConfiguration&, const ProxyConfiguration&) = default;
};

struct URLSessionConfiguration {
    // Shared cookie storage, as the platform's default configuration has.
    static URLSessionConfiguration defaultConfiguration();
    // A cookie store of its own, in memory.
    static URLSessionConfiguration ephemeral();

    // Idle time-out: the longest wait for progress (a request's timeoutInterval wins).
    rt::Duration timeoutIntervalForRequest = rt::seconds(60);
    // Total time-out of one call, redirects included.
    rt::Duration timeoutIntervalForResource = rt::seconds(7 * 24 * 3600);
    ProxyConfiguration proxy;
    std::shared_ptr<HTTPCookieStorage> httpCookieStorage;  // none: no cookies at all
    HTTPCookieAcceptPolicy httpCookieAcceptPolicy = HTTPCookieAcceptPolicy::always;
    bool httpShouldSetCookies = true;
    // Sent with every request that does not set the same field itself.
    HTTPHeaders httpAdditionalHeaders;
    int httpMaximumRedirects = 16;
    // Largest body read into memory (data and upload calls); larger ones fail with
    // URLError(dataLengthExceedsMaximum).
    std::size_t maximumResponseBodySize = 64 * 1024 * 1024;
    // Largest body written by download(); none: no limit.
    std::optional<std::int64_t> maximumDownloadSize;
    TLSConfiguration tls;
    std::string userAgent = "Velto";
    // Time-outs run on this clock (the continuous clock when none).
    std::shared_ptr<rt::Clock> clock;
};

// Per-call observers and limits. Callbacks run on the calling thread, during the call.
struct TransferOptions {
    // Bytes of the body sent so far and the body's length (-1 when unknown).
    std::function<void(std::int64_t sent, std::int64_t expected)> onUploadProgress;
    // Bytes of the response body received so far and its announced length (-1 when unknown).
    std::function<void(std::int64_t received, std::int64_t expected)> onDownloadProgress;
    // Overrides the session's limit for this call: the in-memory one of data() and upload(),
    // maximumDownloadSize for download().
    std::optional<std::size_t> maximumBodySize;
    // Overrides the session's total time-out (timeoutIntervalForResource) for this call.
    std::optional<rt::Duration> timeoutIntervalForResource;
    // download(): the folder of the temporary file (the system's temporary folder when empty).
    std::filesystem::path temporaryDirectory;
};

struct DataTaskResult {
    std::string data;
    HTTPURLResponse response;
};

struct DownloadTaskResult {
    // A new file that the caller owns (moves or deletes).
    std::filesystem::path location;
    HTTPURLResponse response;
};

// Loads URLs over HTTP(S) with libcurl. Every call blocks the calling thread until the response
// is complete: call it from a task or a worker, never from the main executor. A call made in a
// task returns promptly with rt::CancellationError when the task is cancelled. Any HTTP status
// is a response; only transport failures throw (URLError).
//
// Redirects are followed (up to httpMaximumRedirects): 303, and 301/302 after POST, continue
// as GET without body; when a redirect leaves the origin (scheme, host or port) the request's
// Authorization, Proxy-Authorization and Cookie fields are dropped, and from there on no
// stored cookie is sent and none is stored. Within the origin, stored cookies are chosen anew for
// each URL.
class URLSession {
public:
    explicit URLSession(
        URLSessionConfiguration configuration = URLSessionConfiguration::defaultConfiguration());
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // The process's shared session (default configuration).
    static std::shared_ptr<URLSession> shared();

    const URLSessionConfiguration& configuration() const { return configuration_; }

    // The body in memory.
    DataTaskResult data(const URLRequest& request, const TransferOptions& options = {});
    // The request with this body (streamed from the file), the reply in memory.
    DataTaskResult upload(URLRequest request, const std::filesystem::path& fromFile,
                          const TransferOptions& options = {});
    // The body written to a new temporary file: this prefix and six letters and digits.
    DownloadTaskResult download(const URLRequest& request, const TransferOptions& options = {});
    static constexpr char temporaryFilePrefix[] = "velto-download-";

    // A WebSocket for the request with this session's TLS settings and clock; its opening
    // handshake times out after the request's timeoutInterval, else timeoutIntervalForRequest.
    std::unique_ptr<WebSocketTask> webSocketTask(const URLRequest& request);

    // Running calls end with URLError(cancelled); later calls fail the same way.
    void invalidateAndCancel();
    // Running calls finish; later calls fail with URLError(cancelled).
    void finishTasksAndInvalidate();

private:
    struct Slot;
    struct Control;
    struct Sink;
    struct Exchange;
    struct Outcome;

    HTTPURLResponse perform(const URLRequest& request, const TransferOptions& options, Sink& sink);
    Outcome exchange(const URLRequest& request, const TransferOptions& options, Sink& sink,
                     const std::shared_ptr<Control>& control);
    std::unique_ptr<Slot> acquire();
    void release(std::unique_ptr<Slot> slot);
    rt::Clock& clock() const;

    URLSessionConfiguration configuration_;
    std::mutex mutex_;
    bool invalidated_ = false;
    std::vector<std::unique_ptr<Slot>> idle_;
    std::set<std::shared_ptr<Control>> running_;
};

}  // namespace velto::platform
