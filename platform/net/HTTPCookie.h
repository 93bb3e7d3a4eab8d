#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/net/HTTPHeaders.h"
#include "platform/net/URL.h"
#include "runtime/Date.h"

namespace velto::platform {

// One cookie. A domain with a leading "." is a domain cookie (matches sub-domains); a domain
// without one matches that host only.
class HTTPCookie {
public:
    struct Properties {
        std::string name;
        std::string value;
        std::string domain;
        std::string path = "/";
        std::optional<rt::Date> expiresDate;  // none: a cookie for this session only
        bool isSecure = false;
        bool isHTTPOnly = false;
        std::optional<std::string> sameSitePolicy;  // "Lax", "Strict", "None" or any text given
        friend bool operator==(const Properties&, const Properties&) = default;
    };

    // Nothing when the properties make no cookie: an empty name or domain, or a name, value,
    // domain or path holding ";", CR, LF or NUL (they would break the Cookie header).
    static std::optional<HTTPCookie> make(Properties properties);

    const std::string& name() const { return p_.name; }
    const std::string& value() const { return p_.value; }
    const std::string& domain() const { return p_.domain; }
    const std::string& path() const { return p_.path; }
    const std::optional<rt::Date>& expiresDate() const { return p_.expiresDate; }
    bool isSecure() const { return p_.isSecure; }
    bool isHTTPOnly() const { return p_.isHTTPOnly; }
    const std::optional<std::string>& sameSitePolicy() const { return p_.sameSitePolicy; }
    bool isSessionOnly() const { return !p_.expiresDate; }
    const Properties& properties() const { return p_; }

    // The expiry lies strictly before `now`.
    bool isExpired(rt::Date now) const { return p_.expiresDate && *p_.expiresDate < now; }
    // Whether the cookie goes with a request to `url` (RFC 6265 domain and path match; a
    // secure cookie only over https or wss). Expiry is not considered.
    bool matches(const URL& url) const;
    // Whether this cookie, when a response over plain http sets it, must leave `stored` alone:
    // a Secure cookie of the same name, on an overlapping domain, whose path covers this one's
    // (an http page may not replace what the https site set; RFC 6265bis 5.7).
    bool wouldShadowSecure(const HTTPCookie& stored) const;

    // The cookies of the Set-Cookie fields of a response from `url`, by the rules of RFC 6265:
    // Max-Age before Expires, a Domain attribute only when it covers the host and is no public
    // suffix (a suffix the host itself names makes a host-only cookie), the default path from
    // the request path, a Secure cookie only from https or wss. Fields that make no cookie are
    // skipped.
    static std::vector<HTTPCookie> cookies(const HTTPHeaders& responseHeaderFields, const URL& url,
                                           rt::Date now = rt::Date::systemNow());
    // The value of a Cookie request field: "name=value" pairs joined with "; ".
    static std::string requestHeaderValue(const std::vector<HTTPCookie>& cookies);

    friend bool operator==(const HTTPCookie&, const HTTPCookie&) = default;

private:
    explicit HTTPCookie(Properties p) : p_(std::move(p)) {}
    Properties p_;
};

}  // namespace velto::platform
