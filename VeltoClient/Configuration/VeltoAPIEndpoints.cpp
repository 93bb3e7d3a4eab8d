/*
 * Chooses the server's base URL and builds the API endpoints from it. current gathers the
 * environment variable and the installed dictionary's value, and resolve tries them in that order
 * before falling back to the built-in production URL. Each candidate goes through check, which
 * trims, parses, tests the scheme and the cookie rule, and normalizes. A refused candidate doesn't
 * stop the resolution; the next source is tried instead.
 */
#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>

#include "VeltoClient/Configuration/InfoDictionary.h"
#include "platform/net/Loopback.h"
#include "runtime/Logger.h"
#include "runtime/Text.h"

namespace velto::client {

namespace {

const rt::Logger& logger() {
    static const rt::Logger l("app.velto.VeltoClient", "VeltoAPIEndpoints");
    return l;
}

bool isUnicodeWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its byte length; a malformed sequence counts as one byte
// that is not white space.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
    // Needs `i` to be inside the text; both loops of the trimming function ensure it.
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xE3 >> 4 is 0xE, so three bytes. A continuation
    // byte in this place matches no case and gives 0.
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
    // The mask keeps the lead byte's payload bits. For E3 80 80, n is 3 and the mask 0x0F, leaving
    // 3; two shifts by six bits then make 0x3000, the ideographic space.
    char32_t c = n == 1 ? b : b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (cont & 0x3F);
    }
    return {c, n};
}

enum class Verdict { accepted, empty, unparsable, noScheme, unsupportedScheme, cleartextCookie };

// `out` is set only for the accepted verdict, so callers can judge success by it alone. The scheme
// test comes before the cookie test because allowsSessionCookie also admits ws and wss, which are
// no base URL here.
Verdict check(std::string_view candidate, std::optional<platform::URL>& out) {
    auto text = trimmingWhitespaceAndNewlines(candidate);
    if (text.empty()) return Verdict::empty;
    auto url = platform::URL::parse(text);
    if (!url) return Verdict::unparsable;
    if (!url->scheme()) return Verdict::noScheme;
    auto scheme = rt::text::asciiLowercased(*url->scheme());
    if (scheme != "http" && scheme != "https") return Verdict::unsupportedScheme;
    if (!VeltoAPIEndpoints::allowsSessionCookie(*url)) return Verdict::cleartextCookie;
    out = VeltoAPIEndpoints::normalizedBaseURL(*url);
    return Verdict::accepted;
}

// An override that would carry the session cookie unencrypted across the network is refused
// loudly, once per text, so a mistyped configuration is found and not silently used.
void reportRefused(std::string_view source, std::string_view candidate) {
    static std::mutex mutex;
    static std::set<std::string> reported;
    // The source is part of the key, so the same text given in both the environment and the
    // configuration is reported once for each.
    std::string key = std::string(source) + "\n" + std::string(candidate);
    {
        // The lock covers only the set; parsing and logging run after it is released.
        std::lock_guard lock(mutex);
        if (!reported.insert(key).second) return;
    }
    auto url = platform::URL::parse(trimmingWhitespaceAndNewlines(candidate));
    // The log gets the redacted form and never the raw candidate, even when parsing fails.
    std::string shown = url ? url->redactedString() : std::string("the given URL");
    logger().error("Refusing " + std::string(source) + " " + shown +
                   ": the session cookie is sent only over https, or over http to this machine "
                   "(localhost, 127.0.0.1 or ::1). Using the next configured server instead.");
}

// Only the cleartext verdict is logged; an empty, unparsable or otherwise unsupported value is
// passed over silently.
std::optional<platform::URL> accept(std::string_view source, std::string_view candidate) {
    std::optional<platform::URL> url;
    auto verdict = check(candidate, url);
    if (verdict == Verdict::cleartextCookie) reportRefused(source, candidate);
    return url;
}

}  // namespace

// The result is a view into the argument, so it is valid only as long as the caller's text.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto [c, n] = decodeAt(text, begin);
        if (!isUnicodeWhitespace(c)) break;
        begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        std::size_t start = end - 1;
        // Goes back over continuation bytes, at most to the fourth byte from the end, the longest
        // sequence decodeAt reads.
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               end - start < 4)
            --start;
        auto [c, n] = decodeAt(text, start);
        // The decoded length must reach exactly to the end. In "a", space, 0x80, the step back
        // lands on the space, whose single byte stops short of the end, so the stray byte and the
        // space are both kept.
        if (start + n != end || !isUnicodeWhitespace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The base is taken as given, with no check here; resolve passes only normalized ones.
VeltoAPIEndpoints::VeltoAPIEndpoints(const platform::URL& base)
    : rootURL(base),
      apiServerURL(base),
      betterAuthURL(base.appendingPathComponent("api").appendingPathComponent("auth")) {}

// Applies the same rules as resolve but drops the verdict, so a refusal is not logged.
std::optional<platform::URL> VeltoAPIEndpoints::validatedBaseURL(std::string_view candidate) {
    std::optional<platform::URL> url;
    check(candidate, url);
    return url;
}

// Gives equivalent bases one form: the path "/" becomes empty and "/v1//" becomes "/v1", while
// query and fragment are dropped. If the changed parts no longer form a URL, the input is returned
// unchanged.
platform::URL VeltoAPIEndpoints::normalizedBaseURL(const platform::URL& url) {
    platform::URLComponents components(url);
    std::string path = components.percentEncodedPath;
    if (path == "/") {
        path.clear();
    } else {
        while (path.size() >= 2 && path.back() == '/') path.pop_back();
    }
    components.percentEncodedPath = path;
    components.percentEncodedQuery.reset();
    components.percentEncodedFragment.reset();
    if (auto rebuilt = components.url()) return *rebuilt;
    return url;
}

// The encrypted schemes pass for any host, http and ws only for a loopback host. A URL without a
// scheme is compared as empty text and refused.
bool VeltoAPIEndpoints::allowsSessionCookie(const platform::URL& url) {
    auto scheme = rt::text::asciiLowercased(url.scheme().value_or(""));
    if (scheme == "https" || scheme == "wss") return true;
    if (scheme != "http" && scheme != "ws") return false;
    return platform::isLoopbackHost(url.host().value_or(""));
}

VeltoAPIEndpoints VeltoAPIEndpoints::resolve(const std::optional<std::string>& environmentValue,
                                             const rt::Json& infoValue) {
    if (environmentValue) {
        if (auto url = accept("the environment variable VELTO_API_URL", *environmentValue))
            return VeltoAPIEndpoints(*url);
    }
    if (infoValue.is_string()) {
        if (auto url = accept("the configuration key VELTO_API_URL",
                              infoValue.get_ref<const std::string&>()))
            return VeltoAPIEndpoints(*url);
    }
    // The built-in URL is normalized like an override but doesn't go through check.
    return VeltoAPIEndpoints(normalizedBaseURL(VeltoAPIEnvironment::production()));
}

VeltoAPIEndpoints VeltoAPIEndpoints::current() {
    std::optional<std::string> environment;
    // The key is copied into a string because getenv needs a terminating null, which a string view
    // doesn't promise. A variable set to nothing arrives as empty text, which resolve passes over
    // in favour of the configuration.
    if (const char* value = std::getenv(std::string(veltoAPIURLKey).c_str())) environment = value;
    return resolve(environment, InfoDictionary::value(veltoAPIURLKey));
}

namespace {
platform::URL parseBuiltIn(std::string_view text) {
    auto url = platform::URL::parse(text);
    if (!url) std::abort();  // a built-in constant that does not parse is a build mistake
    return *url;
}
}  // namespace

// Parsed once, on the first call, so a constant that fails to parse aborts then and not at
// start-up.
const platform::URL& VeltoAPIEnvironment::production() {
    static const platform::URL url = parseBuiltIn(productionText);
    return url;
}

const platform::URL& VeltoAPIEnvironment::localDevelopment() {
    static const platform::URL url = parseBuiltIn(localDevelopmentText);
    return url;
}

}  // namespace velto::client
