/*
 * Puts the session cookie on an outgoing request, or stops the request by throwing. The cookie's
 * characters are checked first and the target URL second, and the next step of the chain runs only
 * when both pass, so after a refusal nothing has been handed on.
 */
#include "VeltoClient/Configuration/VeltoAuthCookieMiddleware.h"

#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"

namespace velto::client {

std::string VeltoAuthCookieMiddleware::ErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::insecureTransport:
            // A URL without a host arrives here as an empty string, and the text then says "the
            // server".
            return "The session cookie was not sent to " +
                   (host.empty() ? std::string("the server") : host) +
                   ": it goes only over https, or over http to this machine.";
        case Kind::invalidCookie:
            return "The session cookie holds a line break or a NUL byte and was not sent.";
    }
    return "The session cookie was not sent.";
}

HTTPExchangeResult VeltoAuthCookieMiddleware::intercept(HTTPRequest request,
                                                        std::optional<HTTPBody> body,
                                                        const platform::URL& baseURL,
                                                        std::string_view, const Next& next) const {
    auto cookie = cookieProvider ? cookieProvider() : std::nullopt;
    if (cookie && !cookie->empty()) {
        // A CR or LF would end the header early and let the rest be read as other fields.
        if (!platform::HTTPHeaders::isValidValue(*cookie)) throw Error(Error::Kind::invalidCookie);
        if (!VeltoAPIEndpoints::allowsSessionCookie(baseURL))
            throw Error(Error::Kind::insecureTransport, baseURL.host().value_or(""));
        request.headerFields.set("Cookie", *cookie);
    }
    return next(std::move(request), std::move(body), baseURL);
}

}  // namespace velto::client
