/*
 * Splits URL text into its parts, puts parts back together and converts percent-escapes both ways.
 * URL::parse checks the characters and escapes of the whole text, then cuts off fragment, query,
 * scheme and authority in that order, leaving the path. The parts are stored still encoded and the
 * accessors decode on each call, so an escaped separator is never mistaken for a real one. To
 * change a URL, its parts are copied into URLComponents, edited, joined by string() and parsed
 * again by url(), so the result meets the same rules as any parsed text.
 */
#include "platform/net/URL.h"

#include <algorithm>
#include <cctype>

#include "runtime/Text.h"

namespace velto::platform {

namespace {

// These tests cover ASCII only and, unlike the cctype functions, do not depend on the locale or on
// the sign of char.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
// Expects a character that isHex accepted; anything else gives a meaningless number.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Each set leaves out the characters that would end its part: user and password lack ':', '/' and
// '@', and the path lacks '?'. No set holds '%', so text that is already escaped gets escaped
// again.
bool allowedIn(char c, URLCharacterSet set) {
    if (isUnreserved(c)) return true;
    std::string_view extra;
    switch (set) {
        case URLCharacterSet::urlUserAllowed:
        case URLCharacterSet::urlPasswordAllowed:
            extra = "!$&'()*+,;=";
            break;
        case URLCharacterSet::urlHostAllowed:
            extra = "!$&'()*+,:;=[]";
            break;
        case URLCharacterSet::urlPathAllowed:
            extra = "!$&'()*+,/:;=@";
            break;
        case URLCharacterSet::urlQueryAllowed:
        case URLCharacterSet::urlFragmentAllowed:
            extra = "!$&'()*+,/:;=?@";
            break;
        case URLCharacterSet::urlQueryItemAllowed:
            // Lacks '&' and '=', which separate items and names, and '+', which form decoders read
            // as a space.
            extra = "!$'()*,/:;?@";
            break;
        case URLCharacterSet::unreserved:
            // The unreserved characters were accepted at the top, so nothing is left to allow.
            return false;
    }
    return extra.find(c) != std::string_view::npos;
}

// A character that may appear in URL text at all (escapes are checked separately).
bool isURLCharacter(char c) {
    auto u = static_cast<unsigned char>(c);
    // Shuts out controls, space, DEL and every byte above ASCII; such characters must arrive
    // percent-encoded.
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::string_view("<>\"\\^`{|}").find(c) == std::string_view::npos;
}

bool validEscapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (!isURLCharacter(s[i])) return false;
        if (s[i] == '%') {
            // Both digits must lie inside the text: in "a%2" the '%' is at 1, and 1 + 2 reaches
            // the size 3, so it is refused.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        }
    }
    return true;
}

std::optional<int> parsePort(std::string_view s, bool& ok) {
    ok = true;
    if (s.empty()) return std::nullopt;
    // At most five digits keeps v at 99999 or less, so it cannot overflow before the range check.
    // Leading zeros count as digits: "00080" is 80, but "000080" is refused.
    if (s.size() > 5) {
        ok = false;
        return std::nullopt;
    }
    int v = 0;
    for (char c : s) {
        if (!isDigit(c)) {
            ok = false;
            return std::nullopt;
        }
        v = v * 10 + (c - '0');
    }
    if (v > 65535) ok = false;
    return v;
}

std::vector<URLQueryItem> splitQuery(std::string_view q) {
    std::vector<URLQueryItem> items;
    std::size_t start = 0;
    // The comparison includes the size so that a trailing '&' still yields its empty last item:
    // "a=1&" gives a=1 and an item with an empty name. An empty query likewise gives one empty
    // item.
    while (start <= q.size()) {
        auto end = q.find('&', start);
        if (end == std::string_view::npos) end = q.size();
        auto piece = q.substr(start, end - start);
        // Only the first '=' separates, so "a=b=c" is the name a with the value "b=c". Without '='
        // the value stays unset, which differs from the empty value of "a=".
        auto eq = piece.find('=');
        URLQueryItem item;
        auto name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
        // A malformed escape leaves the text as it was instead of losing the item. A '+' is not
        // turned into a space.
        item.name = removingPercentEncoding(name).value_or(std::string(name));
        if (eq != std::string_view::npos) {
            auto value = piece.substr(eq + 1);
            item.value = removingPercentEncoding(value).value_or(std::string(value));
        }
        items.push_back(std::move(item));
        start = end + 1;
    }
    return items;
}

}  // namespace

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "é" gives "%C3%A9".
// Running it twice is not harmless, since "%20" becomes "%2520".
std::string addingPercentEncoding(std::string_view text, URLCharacterSet allowed) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (allowedIn(c, allowed)) {
            out += c;
        } else {
            auto u = static_cast<unsigned char>(c);
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}

// One malformed escape makes the whole result empty; nothing is decoded in part. The output is raw
// bytes, which may include NUL or invalid UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        // "%2F" gives 2 * 16 + 15 = 47, the character '/'.
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
    }
    return out;
}

// ---- URL ----

std::optional<URL> URL::parse(std::string_view text) {
    // Checking the whole text first means the parts cut out below hold only URL characters and
    // complete escapes.
    if (!validEscapes(text)) return std::nullopt;
    URL url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // Fragment and query first: neither can hold '#'.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment_ = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        // A bare '?' stores an empty query, distinct from no query. Removing the query before
        // looking for a scheme keeps a ':' inside it from being taken for the scheme's end.
        url.query_ = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // Scheme: letter, then letters, digits, "+-.", up to the first ':' before any '/'.
    if (auto colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
        auto candidate = rest.substr(0, colon);
        // "localhost:8080" passes this test and is read as the scheme "localhost" with the path
        // "8080"; a host needs "//" before it.
        bool valid =
            isAlpha(candidate[0]) && std::all_of(candidate.begin(), candidate.end(), [](char c) {
                return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
            });
        if (valid) {
            url.scheme_ = std::string(candidate);
            // The scheme keeps its case; the methods that compare it lower-case it first.
            rest = rest.substr(colon + 1);
        } else if (candidate.find('/') == std::string_view::npos) {
            return std::nullopt;  // "1x:..." is neither a scheme nor a relative path
        }
    }
    if (rest.substr(0, 2) == "//") {
        url.hasAuthority_ = true;
        rest = rest.substr(2);
        auto end = rest.find('/');
        auto authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // The last '@' ends the user info, so "a@b@h" has the host "h".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            url.userInfo_ = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        std::string_view hostPart = authority;
        std::string_view portPart;
        bool hasPort = false;
        // A bracketed address is taken out before any search for the port, because its own colons
        // would be mistaken for the port's. "[::1]:8080" gives the host "[::1]" and the port text
        // "8080".
        if (!authority.empty() && authority[0] == '[') {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            hostPart = authority.substr(0, close + 1);
            auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                portPart = after.substr(1);
                hasPort = true;
            }
            // Checks only which characters occur, not that they form a proper address.
            for (char c : hostPart.substr(1, hostPart.size() - 2))
                if (!(isHex(c) || c == ':' || c == '.')) return std::nullopt;
        } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            hostPart = authority.substr(0, colon);
            portPart = authority.substr(colon + 1);
            hasPort = true;
        }
        // The port was cut at the last ':', so another one is left in the host only for text like
        // "a:b:80", which is refused here. Brackets outside an address are refused too.
        if (hostPart.empty() || hostPart[0] != '[')
            for (char c : hostPart)
                if (c == '[' || c == ']' || c == '@' || c == ':') return std::nullopt;
        url.host_ = std::string(hostPart);
        if (hasPort) {
            bool ok = true;
            url.port_ = parsePort(portPart, ok);
            if (!ok) return std::nullopt;
        }
    }
    // What remains is the path, where brackets must be escaped.
    if (rest.find('[') != std::string_view::npos || rest.find(']') != std::string_view::npos)
        return std::nullopt;
    url.path_ = std::string(rest);
    if (url.hasAuthority_ && !url.path_.empty() && url.path_[0] != '/') return std::nullopt;
    return url;
}

std::optional<std::string> URL::user() const {
    if (!userInfo_) return std::nullopt;
    auto colon = userInfo_->find(':');
    // Without a ':' the position is npos and the whole user info is the name.
    auto u = std::string_view(*userInfo_).substr(0, colon);
    return removingPercentEncoding(u).value_or(std::string(u));
}

std::optional<std::string> URL::password() const {
    if (!userInfo_) return std::nullopt;
    auto colon = userInfo_->find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The first ':' separates, so "u:p:q" has the password "p:q". "u:" gives an empty password and
    // "u" gives none.
    auto p = std::string_view(*userInfo_).substr(colon + 1);
    return removingPercentEncoding(p).value_or(std::string(p));
}

std::optional<std::string> URL::host() const {
    if (!hasAuthority_) return std::nullopt;
    std::string_view h = host_;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        return std::string(h.substr(1, h.size() - 2));
    return removingPercentEncoding(h).value_or(std::string(h));
}

std::optional<int> URL::effectivePort() const {
    // An explicit port wins over the scheme's default; other schemes have no default.
    if (port_) return port_;
    if (!scheme_) return std::nullopt;
    auto s = rt::text::asciiLowercased(*scheme_);
    if (s == "http" || s == "ws") return 80;
    if (s == "https" || s == "wss") return 443;
    return std::nullopt;
}

std::string URL::path() const {
    // An escaped '/' comes out as a plain one, so the decoded path cannot be split reliably into
    // its original segments.
    return removingPercentEncoding(path_).value_or(path_);
}

std::vector<URLQueryItem> URL::queryItems() const {
    if (!query_) return {};
    return splitQuery(*query_);
}

bool URL::isSecure() const {
    if (!scheme_) return false;
    auto s = rt::text::asciiLowercased(*scheme_);
    return s == "https" || s == "wss";
}

// Joins with exactly one '/' where the two meet: "/a/" with "/b" and "/a" with "b" both give
// "/a/b". The component is plain text, so '?' becomes "%3F" and '%' becomes "%25", while a '/'
// inside it still separates segments. Query and fragment are kept.
URL URL::appendingPathComponent(std::string_view component) const {
    URLComponents c(*this);
    std::string path = c.percentEncodedPath;
    std::string_view comp = component;
    if (!path.empty() && path.back() == '/' && !comp.empty() && comp.front() == '/')
        comp.remove_prefix(1);
    if ((path.empty() || path.back() != '/') && (comp.empty() || comp.front() != '/')) path += '/';
    path += addingPercentEncoding(comp, URLCharacterSet::urlPathAllowed);
    c.percentEncodedPath = std::move(path);
    if (auto u = c.url()) return *u;
    // If the joined text does not parse, the URL is returned unchanged, without a sign to the
    // caller.
    return *this;
}

std::string URL::origin() const {
    std::string out =
        rt::text::asciiLowercased(scheme_.value_or("")) + "://" + rt::text::asciiLowercased(host_);
    if (auto p = effectivePort()) out += ":" + std::to_string(*p);
    return out;
}

std::string URL::redactedString() const {
    std::string out;
    if (scheme_) out += *scheme_ + ":";
    if (hasAuthority_) {
        out += "//" + host_;
        if (port_) out += ":" + std::to_string(*port_);
    }
    out += path_;
    return out;
}

// ---- URLComponents ----

URLComponents::URLComponents(const URL& url) {
    scheme = url.scheme_;
    if (url.userInfo_) {
        auto colon = url.userInfo_->find(':');
        percentEncodedUser = url.userInfo_->substr(0, colon);
        if (colon != std::string::npos) percentEncodedPassword = url.userInfo_->substr(colon + 1);
    }
    if (url.hasAuthority_) percentEncodedHost = url.host_;
    port = url.port_;
    percentEncodedPath = url.path_;
    percentEncodedQuery = url.query_;
    percentEncodedFragment = url.fragment_;
}

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
    auto url = URL::parse(text);
    if (!url) return std::nullopt;
    return URLComponents(*url);
}

void URLComponents::setHost(std::optional<std::string> h) {
    if (!h) {
        percentEncodedHost.reset();
        return;
    }
    // A ':' without an opening bracket marks a bare IPv6 address, so "::1" is stored as "[::1]".
    // An address already in brackets passes the encoding below unchanged, as the host set allows
    // brackets and colons.
    if (h->find(':') != std::string::npos && h->front() != '[')
        percentEncodedHost = "[" + *h + "]";
    else
        percentEncodedHost = addingPercentEncoding(*h, URLCharacterSet::urlHostAllowed);
}

std::optional<std::string> URLComponents::host() const {
    if (!percentEncodedHost) return std::nullopt;
    std::string_view h = *percentEncodedHost;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']')
        return std::string(h.substr(1, h.size() - 2));
    return removingPercentEncoding(h).value_or(std::string(h));
}

void URLComponents::setPath(std::string_view p) {
    // Takes plain text: '/' stays a separator and '%' is escaped.
    percentEncodedPath = addingPercentEncoding(p, URLCharacterSet::urlPathAllowed);
}

std::string URLComponents::path() const {
    return removingPercentEncoding(percentEncodedPath).value_or(percentEncodedPath);
}

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
    if (!percentEncodedQuery) return std::nullopt;
    // splitQuery would give one nameless item here; an empty list is what setQueryItems turns back
    // into an empty query.
    if (percentEncodedQuery->empty()) return std::vector<URLQueryItem>{};
    return splitQuery(*percentEncodedQuery);
}

// No list removes the query with its '?', while an empty list leaves a bare '?'. The name "a&b"
// with the value "c=d" becomes "a%26b=c%3Dd", which splitQuery reads back as the same pair.
void URLComponents::setQueryItems(const std::optional<std::vector<URLQueryItem>>& items) {
    if (!items) {
        percentEncodedQuery.reset();
        return;
    }
    std::string q;
    for (std::size_t i = 0; i < items->size(); ++i) {
        if (i) q += '&';
        q += addingPercentEncoding((*items)[i].name, URLCharacterSet::urlQueryItemAllowed);
        if ((*items)[i].value)
            q += "=" +
                 addingPercentEncoding(*(*items)[i].value, URLCharacterSet::urlQueryItemAllowed);
    }
    percentEncodedQuery = std::move(q);
}

std::optional<std::string> URLComponents::string() const {
    bool authority = percentEncodedHost.has_value();
    // The host "h" with the path "x" would join to "//hx" and be read back as the host "hx".
    if (authority && !percentEncodedPath.empty() && percentEncodedPath[0] != '/')
        return std::nullopt;
    // Without a host, a path starting with "//" would be read back as an authority.
    if (!authority && percentEncodedPath.substr(0, 2) == "//") return std::nullopt;
    std::string out;
    if (scheme) out += *scheme + ":";
    if (authority) {
        out += "//";
        // A password is written only along with a user, and user, password and port are dropped
        // when there is no host.
        if (percentEncodedUser) {
            out += *percentEncodedUser;
            if (percentEncodedPassword) out += ":" + *percentEncodedPassword;
            out += "@";
        }
        out += *percentEncodedHost;
        if (port) out += ":" + std::to_string(*port);
    }
    out += percentEncodedPath;
    if (percentEncodedQuery) out += "?" + *percentEncodedQuery;
    if (percentEncodedFragment) out += "#" + *percentEncodedFragment;
    return out;
}

std::optional<URL> URLComponents::url() const {
    auto s = string();
    if (!s) return std::nullopt;
    // Parsing again catches what string() does not check, such as the port 70000 or an unescaped
    // space.
    return URL::parse(*s);
}

}  // namespace velto::platform
