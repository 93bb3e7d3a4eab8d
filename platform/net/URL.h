#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::platform {

// Characters left unescaped by addingPercentEncoding, one set per URL component.
enum class URLCharacterSet {
    urlUserAllowed,
    urlPasswordAllowed,
    urlHostAllowed,
    urlPathAllowed,
    urlQueryAllowed,
    urlFragmentAllowed,
    // For one query item's name or value: the query set without "&", "=", "+" and "#".
    urlQueryItemAllowed,
    // Letters, digits and "-._~" only.
    unreserved,
};

// Escapes every byte outside `allowed` as %XX (upper-case hex, UTF-8 bytes).
std::string addingPercentEncoding(std::string_view text, URLCharacterSet allowed);
// Decodes %XX escapes; nothing when an escape is malformed.
std::optional<std::string> removingPercentEncoding(std::string_view text);

struct URLQueryItem {
    std::string name;
    std::optional<std::string> value;
    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// A parsed URL reference (RFC 3986). Parsing is strict: spaces, control characters,
// non-ASCII bytes, the characters "<>\"\\^`{|}" and malformed escapes are refused, as is a
// port outside 0...65535. The text is kept exactly as given; accessors return its parts.
class URL {
public:
    static std::optional<URL> parse(std::string_view text);

    const std::string& absoluteString() const { return text_; }

    // As written (not lower-cased).
    std::optional<std::string> scheme() const { return scheme_; }
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    // Percent-decoded; an IPv6 literal comes without its brackets.
    std::optional<std::string> host() const;
    std::optional<int> port() const { return port_; }
    // The port, or the scheme's default (80 for http/ws, 443 for https/wss).
    std::optional<int> effectivePort() const;
    const std::string& percentEncodedPath() const { return path_; }
    std::string path() const;
    std::optional<std::string> query() const { return query_; }
    std::optional<std::string> fragment() const { return fragment_; }
    std::vector<URLQueryItem> queryItems() const;

    bool hasAuthority() const { return hasAuthority_; }
    // Lower-cased scheme is "https" or "wss".
    bool isSecure() const;

    // The path with one more component; a leading "/" of the component is not doubled.
    // Characters not allowed in a path are escaped ("/" inside the component is kept).
    URL appendingPathComponent(std::string_view component) const;

    // Scheme, host and port only ("https://example.com:8443"), lower-cased scheme and host;
    // used to tell whether a redirect stays with the same server.
    std::string origin() const;
    // The URL without user information, query or fragment: safe to put into error texts and
    // logs.
    std::string redactedString() const;

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
    URL() = default;
    std::string text_;
    std::optional<std::string> scheme_;
    bool hasAuthority_ = false;
    std::optional<std::string> userInfo_;
    std::string host_;  // as written, brackets included
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    friend class URLComponents;
};

// A mutable set of URL parts. Decoded setters escape what their component does not allow;
// percentEncoded* setters take text that is already escaped.
class URLComponents {
public:
    URLComponents() = default;
    explicit URLComponents(const URL& url);
    static std::optional<URLComponents> parse(std::string_view text);

    std::optional<std::string> scheme;
    std::optional<std::string> percentEncodedUser;
    std::optional<std::string> percentEncodedPassword;
    // Escaped host as written (IPv6 literals with brackets).
    std::optional<std::string> percentEncodedHost;
    std::optional<int> port;
    std::string percentEncodedPath;
    std::optional<std::string> percentEncodedQuery;
    std::optional<std::string> percentEncodedFragment;

    void setHost(std::optional<std::string> host);
    std::optional<std::string> host() const;
    void setPath(std::string_view path);
    std::string path() const;
    // Nothing when there is no query; an empty list gives an empty query ("?").
    std::optional<std::vector<URLQueryItem>> queryItems() const;
    void setQueryItems(const std::optional<std::vector<URLQueryItem>>& items);

    // The assembled text; nothing when the parts do not form a URL (a path not starting with
    // "/" after an authority, or a path starting with "//" without one).
    std::optional<std::string> string() const;
    std::optional<URL> url() const;
};

}  // namespace velto::platform
