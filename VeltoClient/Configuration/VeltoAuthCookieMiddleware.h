#pragma once

#include <functional>
#include <optional>
#include <string>

#include "VeltoClient/Runtime/ClientMiddleware.h"
#include "runtime/KindError.h"

namespace velto::client {

// Puts the signed-in session's cookie on every request. The provider is asked once per request;
// no text or an empty one sends the request as it is. The cookie travels only where it cannot
// be read on the way: over https, or over plain http to this machine.
class VeltoAuthCookieMiddleware : public ClientMiddleware {
public:
    using CookieProvider = std::function<std::optional<std::string>()>;

    // Refusals; the texts never hold the cookie.
    struct ErrorCases;
    using Error = rt::KindError<ErrorCases>;
    struct ErrorCases {
        enum class Kind { insecureTransport, invalidCookie };
        std::string describe(Kind kind) const;

        std::string host;
    };

    explicit VeltoAuthCookieMiddleware(CookieProvider cookieProvider)
        : cookieProvider(std::move(cookieProvider)) {}

    HTTPExchangeResult intercept(HTTPRequest request, std::optional<HTTPBody> body,
                                 const platform::URL& baseURL, std::string_view operationID,
                                 const Next& next) const override;
    std::string_view name() const override { return "VeltoAuthCookieMiddleware"; }

    CookieProvider cookieProvider;
};

}  // namespace velto::client
