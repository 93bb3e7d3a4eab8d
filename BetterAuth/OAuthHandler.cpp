/*
 * Runs a browser sign-in by parking the calling thread on a stream until an outcome arrives.
 * authenticate() registers a pending entry under the callback scheme, starts a timer, opens the
 * browser and blocks. handleCallback(), called from elsewhere in the process, finds that entry,
 * checks host and state, and yields the cookie or an error into the stream. The table of pending
 * entries is shared by all handlers and guarded by one mutex, so a scheme has at most one waiting
 * sign-in.
 */
#include "BetterAuth/OAuthHandler.h"

#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "BetterAuth/Errors.h"
#include "BetterAuth/SetCookie.h"
#include "platform/net/URL.h"
#include "runtime/AsyncStream.h"
#include "runtime/Base64.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

extern char** environ;

namespace betterauth {

using velto::platform::URL;
using velto::platform::URLComponents;
using velto::platform::URLQueryItem;

namespace {

// Carries either a cookie or an error. authenticate() dereferences the cookie whenever error is
// null, so an Outcome must never be yielded with both empty.
struct Outcome {
    std::optional<std::string> cookie;
    std::exception_ptr error;
};

struct Pending {
    std::string expectedState;
    std::optional<std::string> expectedHost;  // lower case; any host when absent
    velto::rt::AsyncStream<Outcome>::Continuation continuation;
};

std::mutex pendingMutex;
// Callers must hold pendingMutex. The map is allocated once and never destroyed, so it stays
// usable while other static objects are torn down at exit.
std::map<std::string, std::shared_ptr<Pending>>& pendingByScheme() {
    static auto* map = new std::map<std::string, std::shared_ptr<Pending>>();
    return *map;
}

// Packs the error so that it can cross from the yielding thread to the one blocked in
// authenticate(), which rethrows it.
std::exception_ptr libraryError(const char* message) {
    return std::make_exception_ptr(BetterAuthLibraryError(message));
}

// The value of the first query item with this name.
std::optional<std::string> firstItem(const std::vector<URLQueryItem>& items,
                                     std::string_view name) {
    for (const auto& item : items)
        if (item.name == name) return item.value;
    return std::nullopt;
}

// Whether the URL is the callback this sign-in waits for: its host and its "state" item. Any
// other link on the scheme (a forged one, a stale one of an earlier sign-in) leaves it waiting.
bool answers(const URL& url, const Pending& pending) {
    // A URL without a host compares as an empty text. Both sides are lower case, as authenticate()
    // lowered the expected host.
    if (pending.expectedHost &&
        velto::rt::text::asciiLowercased(url.host().value_or("")) != *pending.expectedHost)
        return false;
    // A URL without a "state" item gives nullopt, which never equals the expected text.
    return firstItem(url.queryItems(), "state") == pending.expectedState;
}

// What a browser is sure to keep of one site (RFC 6265, 6.1): cookies of up to 4096 bytes,
// name, value and attributes together, and 50 of them. A callback carrying more holds no
// session the server could have set, and all of it would go into the keyring.
constexpr std::size_t maxCookieBytes = 4096;
constexpr std::size_t maxCookies = 50;

// Both limits are inclusive: 50 cookies of 4096 bytes pass, while a 51st cookie or a 4097th byte
// in one of them rejects the whole text.
bool withinCookieLimits(std::string_view text) {
    const auto cookies = splitSetCookieHeader(text);
    return cookies.size() <= maxCookies &&
           std::all_of(cookies.begin(), cookies.end(),
                       [](const std::string& c) { return c.size() <= maxCookieBytes; });
}

// The session cookie of the awaited callback.
Outcome evaluateCallback(const std::string& url) {
    auto components = URLComponents::parse(url);
    if (!components || !components->percentEncodedQuery)
        return {std::nullopt, libraryError("Failed to parse callback URL")};
    auto items = components->queryItems().value_or(std::vector<URLQueryItem>{});
    // A blank cookie would store nothing and still end the sign-in as a success.
    if (auto cookie = firstItem(items, "cookie");
        cookie && !velto::rt::text::trimmed(*cookie).empty() && withinCookieLimits(*cookie))
        return {*cookie, nullptr};
    return {std::nullopt, libraryError("Failed to extract session cookie from callback URL")};
}

}  // namespace

OAuthHandler::OAuthHandler(Options options) : options_(std::move(options)) {
    // Filling in the defaults here lets authenticate() use both members without checking them.
    if (!options_.openURL) options_.openURL = &OAuthHandler::openInBrowser;
    if (!options_.clock) options_.clock = velto::rt::ContinuousClock::shared();
}

std::string OAuthHandler::authenticate(const std::string& authURL,
                                       const std::string& callbackURLScheme,
                                       const std::optional<std::string>& callbackHost) {
    auto components = URLComponents::parse(authURL);
    if (!components) throw BetterAuthLibraryError("Invalid auth URL");
    std::string state = generateState();
    auto items = components->queryItems().value_or(std::vector<URLQueryItem>{});
    items.push_back({"state", state});
    components->setQueryItems(items);
    auto url = components->string();
    if (!url) throw BetterAuthLibraryError("Failed to construct auth URL with state");

    auto [stream, continuation] = velto::rt::AsyncStream<Outcome>::makeStream();
    std::optional<std::string> host;
    if (callbackHost) host = velto::rt::text::asciiLowercased(*callbackHost);
    auto pending = std::make_shared<Pending>(Pending{state, host, continuation});
    // Schemes are case-insensitive, so "MyApp" and "myapp" must share one slot; handleCallback()
    // and isWaiting() lower theirs in the same way.
    std::string scheme = velto::rt::text::asciiLowercased(callbackURLScheme);
    {
        std::lock_guard lock(pendingMutex);
        // Indexing creates an empty slot for a new scheme. A filled slot belongs to an earlier
        // sign-in, whose thread is woken with an error before its entry is replaced.
        auto& slot = pendingByScheme()[scheme];
        if (slot)
            slot->continuation.yield(
                {std::nullopt, libraryError("Browser sign-in was replaced by a newer one")});
        slot = pending;
    }
    // Compares the entry itself, not just the scheme: a sign-in that was replaced must not remove
    // its successor's entry on the way out. After a taken callback the entry is already gone and
    // nothing happens.
    auto release = [&] {
        std::lock_guard lock(pendingMutex);
        auto it = pendingByScheme().find(scheme);
        if (it != pendingByScheme().end() && it->second == pending) pendingByScheme().erase(it);
    };
    // The timer owns a copy of the continuation, so it does not depend on the locals of this call.
    auto timer = options_.clock->schedule(
        options_.clock->now() + options_.timeout, [continuation = continuation]() mutable {
            continuation.yield({std::nullopt, libraryError("Browser sign-in timed out")});
        });

    std::optional<Outcome> outcome;
    try {
        // The entry is registered before this point, so a callback that arrives while the browser
        // is still being opened already finds it.
        options_.openURL(*url);
        outcome = stream.next();
    } catch (...) {
        timer->cancel();
        release();
        // Rethrown only to sort it by type: cancellation and library errors pass unchanged, and
        // anything else, such as an exception from a custom openURL, becomes a library error.
        try {
            throw;
        } catch (const velto::rt::CancellationError&) {
            throw;
        } catch (const BetterAuthLibraryError&) {
            throw;
        } catch (...) {
            throw BetterAuthLibraryError("Failed to open the browser");
        }
    }
    timer->cancel();
    release();
    // The stream ended without yielding an outcome, which is reported as cancellation.
    if (!outcome) throw velto::rt::CancellationError();
    if (outcome->error) std::rethrow_exception(outcome->error);
    return *outcome->cookie;
}

// Matching and erasing happen under one lock, so a callback delivered twice is taken once and the
// second call returns false. A matching URL without a usable cookie is taken too: the result is
// true, and the waiting sign-in fails with the error.
bool OAuthHandler::handleCallback(const std::string& url) {
    auto parsed = URL::parse(url);
    if (!parsed || !parsed->scheme()) return false;
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard lock(pendingMutex);
        auto it = pendingByScheme().find(velto::rt::text::asciiLowercased(*parsed->scheme()));
        if (it == pendingByScheme().end() || !answers(*parsed, *it->second)) return false;
        pending = it->second;
        pendingByScheme().erase(it);
    }
    pending->continuation.yield(evaluateCallback(url));
    return true;
}

bool OAuthHandler::isWaiting(const std::string& scheme) {
    std::lock_guard lock(pendingMutex);
    return pendingByScheme().count(velto::rt::text::asciiLowercased(scheme)) > 0;
}

std::string OAuthHandler::generateState() {
    unsigned char bytes[32];
    // RAND_bytes returns 1 only on success. The 32 bytes give 43 characters: ten full groups make
    // 40, and the two bytes left over make 3.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw BetterAuthLibraryError("Failed to construct auth URL with state");
    return base64URLEncoded(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Each three bytes become four characters, and a rest of one or two bytes becomes two or three,
// without "=". For example, the bytes FB FF form v = FBFF00, whose top three 6-bit groups are 62,
// 63 and 60, giving "-_8".
std::string OAuthHandler::base64URLEncoded(std::string_view bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Without the cast, a byte of 0x80 or more could be sign-extended and spoil the bits above it
    // in v.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (bytes.size() - i == 1) {
        std::uint32_t v = byte(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> OAuthHandler::base64URLDecoded(std::string_view text) {
    // Undoes the alphabet change and restores the padding before the standard decoder runs: a
    // 43-character state gets one "=" to reach 44.
    std::string s(text);
    for (auto& c : s) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (s.size() % 4) s += '=';
    return velto::rt::base64Decoded(s);
}

std::string OAuthHandler::callbackScheme(const std::optional<std::string>& text) {
    auto fail = [&]() -> BetterAuthLibraryError {
        return BetterAuthLibraryError("Failed to create scheme from the callbackURL, received " +
                                      (text ? "Optional(\"" + *text + "\")" : std::string("nil")));
    };
    if (!text) throw fail();
    auto url = URL::parse(*text);
    if (!url || !url->scheme() || url->scheme()->empty()) throw fail();
    return *url->scheme();
}

std::string OAuthHandler::normalizedScheme(std::string_view text) {
    std::string s(text);
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, "://") == 0) return s;
    return s + "://";
}

void OAuthHandler::openInBrowser(const std::string& url) {
    pid_t pid = 0;
    // The address is passed as one argument of its own, so characters such as "&" in it have no
    // special meaning.
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        throw BetterAuthLibraryError("Failed to open the browser");
    int status = 0;
    // Blocks until xdg-open exits, which also reaps the child; a wait interrupted by a signal is
    // resumed.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw BetterAuthLibraryError("Failed to open the browser");
}

}  // namespace betterauth
