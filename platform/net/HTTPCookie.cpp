/*
 * Turns Set-Cookie fields into cookies and decides which requests each one goes with. Each field
 * passes through parseOne, which collects the attributes and settles domain, path and expiry, and
 * then through make, which has the last word on whether the properties form a cookie. A leading
 * dot on the stored domain carries the domain-cookie or host-only choice from parsing to matching.
 * The host and path helpers serve parsing, request matching and the Secure check alike, so all
 * three agree on what a domain or path covers.
 */
#include "platform/net/HTTPCookie.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "platform/net/PublicSuffix.h"
#include "runtime/Text.h"

namespace velto::platform {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The explicit length 4 keeps the NUL in the set; built from the bare literal, the view would end
// before it.
bool clean(std::string_view s) {
    return s.find_first_of(std::string_view(";\r\n\0", 4)) == std::string_view::npos;
}

// A colon can only come from an IPv6 host here; digits and dots alone count as IPv4, without
// checking for four parts.
bool isIPAddress(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return true;
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// RFC 6265 5.1.3.
bool domainMatches(std::string_view host, std::string_view domain) {
    if (host == domain) return true;
    if (isIPAddress(host)) return false;
    // The byte before the suffix must be a dot: "badexample.com" ends with "example.com", but
    // index 14 - 11 - 1 = 2 holds "d". The size test comes first so that the index cannot wrap.
    return host.size() > domain.size() && host.ends_with(domain) &&
           host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 5.1.4.
std::string defaultPath(std::string_view requestPath) {
    if (requestPath.empty() || requestPath.front() != '/') return "/";
    // Cuts at the last slash: "/a/b" gives "/a" and "/a/b/" gives "/a/b", while "/a" has only the
    // leading slash and gives "/".
    auto last = requestPath.rfind('/');
    if (last == 0) return "/";
    return std::string(requestPath.substr(0, last));
}

bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
    if (requestPath.empty()) requestPath = "/";
    if (requestPath == cookiePath) return true;
    if (!requestPath.starts_with(cookiePath)) return false;
    // The request path is longer than the cookie path here, so the index is in range. "/docs"
    // covers "/docs/x" but not "/docsearch".
    return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

std::optional<HTTPCookie> parseOne(std::string_view text, const URL& url, rt::Date now) {
    auto host = rt::text::asciiLowercased(url.host().value_or(""));
    if (host.empty()) return std::nullopt;
    auto semi = text.find(';');
    auto pair = text.substr(0, semi);
    // Only the first "=" splits the pair, so "a=b=c" is name "a" with value "b=c".
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    HTTPCookie::Properties p;
    p.name = std::string(trim(pair.substr(0, eq)));
    p.value = std::string(trim(pair.substr(eq + 1)));
    if (p.name.empty()) return std::nullopt;

    std::optional<rt::Date> expires;
    std::optional<rt::Date> maxAge;
    std::optional<std::string> domainAttr;
    std::optional<std::string> pathAttr;
    auto rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    // Attributes are taken left to right, so a later valid one replaces an earlier one of the same
    // key; unknown keys are ignored.
    while (!rest.empty()) {
        auto next = rest.find(';');
        auto attr = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        auto aeq = attr.find('=');
        // Without "=" the whole attribute is the key, which is how a bare "Secure" is recognised.
        auto key = rt::text::asciiLowercased(trim(attr.substr(0, aeq)));
        auto val = aeq == std::string_view::npos ? std::string_view() : trim(attr.substr(aeq + 1));
        if (key == "expires") {
            // curl_getdate needs a terminated string, which a view into the field is not. It
            // returns -1 for a date it cannot read, and expires then stays as it was.
            std::string s(val);
            auto t = curl_getdate(s.c_str(), nullptr);
            if (t != -1) expires = rt::Date::fromTimeIntervalSince1970(static_cast<double>(t));
        } else if (key == "max-age") {
            long long seconds = 0;
            // from_chars takes no leading plus, so it is stepped over. The number must fill the
            // whole value: "10s" or one too large for long long is ignored. Zero or less becomes
            // 1970, an expiry already past, which makes the storage delete the cookie it names.
            auto begin = val.data() + (val.starts_with('+') ? 1 : 0);
            auto [ptr, ec] = std::from_chars(begin, val.data() + val.size(), seconds);
            if (!val.empty() && ec == std::errc() && ptr == val.data() + val.size())
                maxAge = seconds <= 0 ? rt::Date::fromTimeIntervalSince1970(0)
                                      : now + static_cast<double>(seconds);
        } else if (key == "domain") {
            auto d = rt::text::asciiLowercased(val);
            // "Domain=.example.com" and "Domain=example.com" mean the same; a lone "." leaves
            // nothing and is ignored.
            if (!d.empty() && d.front() == '.') d.erase(0, 1);
            if (!d.empty()) domainAttr = d;
        } else if (key == "path") {
            if (!val.empty() && val.front() == '/') pathAttr = std::string(val);
        } else if (key == "secure") {
            p.isSecure = true;
        } else if (key == "httponly") {
            p.isHTTPOnly = true;
        } else if (key == "samesite") {
            auto v = rt::text::asciiLowercased(val);
            if (v == "lax") p.sameSitePolicy = "Lax";
            if (v == "strict") p.sameSitePolicy = "Strict";
            if (v == "none") p.sameSitePolicy = "None";
        }
    }
    // A Secure cookie set over plain http could replace the one the secure site set.
    if (p.isSecure && !url.isSecure()) return std::nullopt;
    if (domainAttr && !isIPAddress(host) && PublicSuffix::isPublicSuffix(*domainAttr)) {
        // A public suffix ("co.uk") spans unrelated sites: only the suffix's own host may
        // name it, and then the cookie is for that host alone.
        if (*domainAttr != host) return std::nullopt;
        domainAttr.reset();
    }
    if (domainAttr) {
        if (!domainMatches(host, *domainAttr)) return std::nullopt;
        p.domain = isIPAddress(host) ? host : "." + *domainAttr;
    } else {
        p.domain = host;
    }
    p.path = pathAttr.value_or(defaultPath(url.path()));
    // Max-Age wins wherever it stands in the field, hence the two are kept apart until now.
    p.expiresDate = maxAge ? maxAge : expires;
    return HTTPCookie::make(std::move(p));
}

}  // namespace

std::optional<HTTPCookie> HTTPCookie::make(Properties properties) {
    if (properties.name.empty() || properties.domain.empty()) return std::nullopt;
    if (!clean(properties.name) || !clean(properties.value) || !clean(properties.domain) ||
        !clean(properties.path))
        return std::nullopt;
    // A reader splits the Cookie header at the first "=", so a name holding one would come back as
    // a different name and value.
    if (properties.name.find('=') != std::string::npos) return std::nullopt;
    return HTTPCookie(std::move(properties));
}

bool HTTPCookie::matches(const URL& url) const {
    auto host = rt::text::asciiLowercased(url.host().value_or(""));
    if (host.empty()) return false;
    auto domain = rt::text::asciiLowercased(p_.domain);
    // make refuses an empty domain, so front() has a character to read.
    if (domain.front() == '.') {
        if (!domainMatches(host, std::string_view(domain).substr(1))) return false;
    } else if (host != domain) {
        return false;
    }
    if (!pathMatches(url.percentEncodedPath(), p_.path)) return false;
    if (p_.isSecure && !url.isSecure()) return false;
    return true;
}

bool HTTPCookie::wouldShadowSecure(const HTTPCookie& stored) const {
    if (p_.isSecure || !stored.isSecure() || stored.name() != p_.name) return false;
    // Drops the dot so that host-only and domain cookies compare by name alone. The domains
    // overlap if either covers the other: "example.com" and "a.example.com" do, in both
    // directions.
    auto bare = [](const std::string& domain) {
        auto d = rt::text::asciiLowercased(domain);
        if (!d.empty() && d.front() == '.') d.erase(0, 1);
        return d;
    };
    auto mine = bare(p_.domain), theirs = bare(stored.domain());
    if (!domainMatches(mine, theirs) && !domainMatches(theirs, mine)) return false;
    // The stored path must cover the new one: a stored "/a" protects against a new "/a/b", but not
    // against a new "/".
    return pathMatches(p_.path, stored.path());
}

std::vector<HTTPCookie> HTTPCookie::cookies(const HTTPHeaders& fields, const URL& url,
                                            rt::Date now) {
    std::vector<HTTPCookie> out;
    // Reads the fields one by one, not joined by HTTPHeaders::value, because an Expires date
    // contains a comma itself.
    for (const auto& text : fields.values("Set-Cookie"))
        if (auto c = parseOne(text, url, now)) out.push_back(std::move(*c));
    return out;
}

std::string HTTPCookie::requestHeaderValue(const std::vector<HTTPCookie>& cookies) {
    std::string out;
    for (const auto& c : cookies) {
        // Each pair adds at least "=", so out is empty only before the first cookie. No cookies
        // give an empty string.
        if (!out.empty()) out += "; ";
        out += c.name() + "=" + c.value();
    }
    return out;
}

}  // namespace velto::platform
