/*
 * Holds the rules for deriving server URLs and for deciding where cookies may go. The functions
 * are independent and leave their argument unchanged, working on a separate set of URL components.
 */
#include "BetterAuth/URLRules.h"

#include <algorithm>
#include <cctype>

#include "BetterAuth/Errors.h"
#include "platform/net/Loopback.h"
#include "runtime/Text.h"

namespace betterauth {

using velto::platform::URLComponents;

URL resolveAuthBaseURL(const URL& url) {
    const auto& path = url.percentEncodedPath();
    if (!path.empty() && path != "/") return url;
    URLComponents c(url);
    c.percentEncodedPath = "/api/auth";
    // If the changed components form no URL, the caller gets its input back instead of an error.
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
    // Lower-cased so that "HTTPS" matches; a URL without a scheme becomes "" and is refused below.
    const auto scheme = velto::rt::text::asciiLowercased(url.scheme().value_or(""));
    if (scheme == "https" || scheme == "wss") return true;
    if (scheme != "http" && scheme != "ws") return false;
    return velto::platform::isLoopbackHost(url.host().value_or(""));
}

}  // namespace betterauth
