#include "BetterAuth/URLRules.h"

#include <algorithm>
#include <cctype>

#include "BetterAuth/Errors.h"

namespace betterauth {

using velto::platform::URLComponents;

URL resolveAuthBaseURL(const URL& url) {
    const auto& path = url.percentEncodedPath();
    if (!path.empty() && path != "/") return url;
    URLComponents c(url);
    c.percentEncodedPath = "/api/auth";
    if (auto u = c.url()) return *u;
    return url;
}

URL hostURL(const URL& url) {
    auto parsed = URLComponents::parse(url.absoluteString());
    if (!parsed) throw BetterAuthLibraryError("Failed to parse baseURL");
    parsed->percentEncodedPath.clear();
    parsed->percentEncodedQuery.reset();
    parsed->percentEncodedFragment.reset();
    auto u = parsed->url();
    if (!u) throw BetterAuthLibraryError("Failed to construct host URL");
    return *u;
}

bool allowsCookies(const URL& url) {
    auto scheme = url.scheme().value_or("");
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (scheme == "https" || scheme == "wss") return true;
    if (scheme != "http" && scheme != "ws") return false;
    auto host = url.host().value_or("");
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char ch : host) {
        if (ch == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(ch)))
            return false;
    }
    return dots == 3;
}

}  // namespace betterauth
