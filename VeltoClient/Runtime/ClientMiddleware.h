#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "VeltoClient/Runtime/HTTPBody.h"
#include "VeltoClient/Runtime/HTTPTypes.h"
#include "platform/net/URL.h"

namespace velto::client {

using HTTPExchangeResult = std::pair<HTTPResponse, std::optional<HTTPBody>>;

// Sees every request of a client on its way to the transport and the response on its way back.
class ClientMiddleware {
public:
    using Next = std::function<HTTPExchangeResult(HTTPRequest, std::optional<HTTPBody>,
                                                  const platform::URL&)>;

    virtual ~ClientMiddleware() = default;
    virtual HTTPExchangeResult intercept(HTTPRequest request, std::optional<HTTPBody> body,
                                         const platform::URL& baseURL, std::string_view operationID,
                                         const Next& next) const = 0;
    // A name for error texts.
    virtual std::string_view name() const = 0;
};

// Sends one request and returns the response. Blocks the calling task; a cancelled task ends
// the call with rt::CancellationError.
class ClientTransport {
public:
    virtual ~ClientTransport() = default;
    virtual HTTPExchangeResult send(const HTTPRequest& request, const std::optional<HTTPBody>& body,
                                    const platform::URL& baseURL,
                                    std::string_view operationID) const = 0;
};

}  // namespace velto::client
