#pragma once

#include <optional>
#include <string>

#include "platform/net/HTTPHeaders.h"
#include "platform/net/RequestBody.h"
#include "platform/net/URL.h"
#include "runtime/Clock.h"

namespace velto::platform {

// One HTTP request (also the opening request of a WebSocket).
struct URLRequest {
    explicit URLRequest(URL url) : url(std::move(url)) {}

    URL url;
    std::string httpMethod = "GET";
    HTTPHeaders headers;
    RequestBody body;
    // Idle time-out: the longest wait for any progress (connecting, sending, receiving). The
    // session's timeoutIntervalForRequest applies when absent.
    std::optional<rt::Duration> timeoutInterval;
    // Attach stored cookies and store received ones (when the session has a cookie store).
    bool httpShouldHandleCookies = true;

    void setValue(std::string_view value, std::string_view field) { headers.set(field, value); }
    std::optional<std::string> value(std::string_view field) const { return headers.value(field); }
};

}  // namespace velto::platform
