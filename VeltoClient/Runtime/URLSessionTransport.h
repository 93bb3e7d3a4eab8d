#pragma once

#include <memory>

#include "VeltoClient/Runtime/ClientMiddleware.h"
#include "platform/net/URLSession.h"

namespace velto::client {

// The transport over a URL session (the shared one by default). The request's path is appended
// to the server URL's path as it stands and its query replaces the server URL's; each request
// waits at most 60 seconds for progress, and a response body larger than the cap fails the
// call instead of filling memory.
class URLSessionTransport : public ClientTransport {
public:
    static constexpr std::size_t defaultMaximumResponseBodySize = 32 * 1024 * 1024;

    struct Configuration {
        std::shared_ptr<platform::URLSession> session;  // the shared session when none
        std::size_t maximumResponseBodySize = defaultMaximumResponseBodySize;
    };

    URLSessionTransport();
    explicit URLSessionTransport(Configuration configuration);

    HTTPExchangeResult send(const HTTPRequest& request, const std::optional<HTTPBody>& body,
                            const platform::URL& baseURL,
                            std::string_view operationID) const override;

    // The URL of a request: the server URL's path followed by the request's path, the request's
    // query in place of the server URL's.
    static std::optional<platform::URL> requestURL(const platform::URL& baseURL,
                                                   const HTTPRequest& request);

private:
    Configuration configuration_;
};

}  // namespace velto::client
