#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Clock.h"

namespace betterauth {

// How a browser sign-in opens the browser and how long it waits.
struct OAuthOptions {
    // Opens an address in the user's browser (xdg-open when none); throws when it cannot.
    std::function<void(const std::string& url)> openURL;
    std::shared_ptr<velto::rt::Clock> clock;  // the continuous clock when none
    velto::rt::Duration timeout = velto::rt::seconds(600);
};

// Runs one browser sign-in: opens the start address (with a fresh "state" item) in the system
// browser and waits until the browser is sent to the application's callback, which the
// application hands over with handleCallback(). Only the awaited callback ends the sign-in: on
// the callback's host and carrying the same "state"; any other link on the scheme is not taken
// and the sign-in goes on waiting. A time-out or the cancellation of the waiting task ends it
// too.
class OAuthHandler {
public:
    using Options = OAuthOptions;

    OAuthHandler() : OAuthHandler(Options{}) {}
    explicit OAuthHandler(Options options);

    // Blocks until the callback, the time-out or cancellation; returns the "cookie" item's text
    // (one holding more than a browser keeps of a site, a cookie over 4096 bytes or more than
    // 50 cookies, counts as none).
    // The callback must come on `callbackHost` (any host when none). Throws
    // BetterAuthLibraryError ("Invalid auth URL", "Failed to construct auth URL with state",
    // "Failed to extract session cookie from callback URL", "Failed to parse callback URL",
    // "Failed to open the browser", "Browser sign-in timed out", "Browser sign-in was replaced
    // by a newer one") or rt::CancellationError.
    std::string authenticate(const std::string& authURL, const std::string& callbackURLScheme,
                             const std::optional<std::string>& callbackHost = std::nullopt);

    // Hands a URL opened on the application's scheme to the sign-in waiting for it; false when
    // none waits or the URL is not its callback (wrong host or state): the URL is then ignored.
    static bool handleCallback(const std::string& url);
    // Whether a sign-in waits for a callback on this scheme.
    static bool isWaiting(const std::string& scheme);

    // 32 secure random bytes in the URL-safe Base64 alphabet without padding.
    static std::string generateState();
    static std::string base64URLEncoded(std::string_view bytes);
    static std::optional<std::string> base64URLDecoded(std::string_view text);
    // The scheme of the text read as a URL; throws BetterAuthLibraryError "Failed to create
    // scheme from the callbackURL, received " + nil / Optional("text").
    static std::string callbackScheme(const std::optional<std::string>& text);
    // The text with "://" appended unless it ends with it.
    static std::string normalizedScheme(std::string_view text);
    // Opens the address with xdg-open (no shell); throws when it fails.
    static void openInBrowser(const std::string& url);

private:
    Options options_;
};

}  // namespace betterauth
