#include <gtest/gtest.h>

#include "platform/net/HTTPCookie.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/HTTPURLResponse.h"
#include "platform/net/URL.h"

using namespace velto;
using namespace velto::platform;

namespace {

URL url(std::string_view text) {
    auto u = URL::parse(text);
    if (!u) throw std::runtime_error("bad test URL " + std::string(text));
    return *u;
}

}  // namespace

TEST(URLTest, ParsesTheParts) {
    auto u = url("https://user:p%40ss@Example.COM:8443/a%20b/c?x=1&y=%2F#frag");
    EXPECT_EQ(u.scheme(), "https");
    EXPECT_EQ(u.user(), "user");
    EXPECT_EQ(u.password(), "p@ss");
    EXPECT_EQ(u.host(), "Example.COM");
    EXPECT_EQ(u.port(), 8443);
    EXPECT_EQ(u.percentEncodedPath(), "/a%20b/c");
    EXPECT_EQ(u.path(), "/a b/c");
    EXPECT_EQ(u.query(), "x=1&y=%2F");
    EXPECT_EQ(u.fragment(), "frag");
    EXPECT_EQ(u.queryItems(), (std::vector<URLQueryItem>{{"x", "1"}, {"y", "/"}}));
    EXPECT_EQ(u.origin(), "https://example.com:8443");
    // Credentials, query and fragment never reach error texts or logs.
    EXPECT_EQ(u.redactedString(), "https://Example.COM:8443/a%20b/c");
}

TEST(URLTest, AcceptsAndRefusesAsAStrictParser) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:9000/x", true},
        {"wss://host/stream?sample_rate=16000", true},
        {"relative/path", true},
        {"", true},
        {"http://host:65536/", false},
        {"http://host:8x/", false},
        {"http://ho st/", false},
        {"http://host/a b", false},
        {"http://host/%zz", false},
        {"http://host/\xc3\xa9", false},
        {"http://host/{x}", false},
        {"http://[::1/", false},
        {"1http://host/", false},
        {"http://a:b:c/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(URL::parse(c.text).has_value(), c.valid) << c.text;
}

TEST(URLTest, DefaultPortsMakeTheOrigin) {
    EXPECT_EQ(url("http://h/").origin(), url("HTTP://H:80/x").origin());
    EXPECT_NE(url("http://h/").origin(), url("http://h:81/").origin());
    EXPECT_NE(url("http://h/").origin(), url("https://h/").origin());
    EXPECT_EQ(url("wss://h/").effectivePort(), 443);
}

TEST(URLTest, AppendingPathComponents) {
    EXPECT_EQ(url("https://h/base")
                  .appendingPathComponent("api")
                  .appendingPathComponent("auth")
                  .absoluteString(),
              "https://h/base/api/auth");
    EXPECT_EQ(url("https://h").appendingPathComponent("api").absoluteString(), "https://h/api");
    EXPECT_EQ(url("https://h/base/").appendingPathComponent("/sign-in/email").absoluteString(),
              "https://h/base/sign-in/email");
    EXPECT_EQ(url("https://h/?q=1").appendingPathComponent("a b").absoluteString(),
              "https://h/a%20b?q=1");
}

TEST(URLComponentsTest, QueryItemsAreEscapedAndReadBack) {
    URLComponents c;
    c.scheme = "wss";
    c.setHost("example.com");
    c.port = 8443;
    c.setPath("/api/transcribe/stream");
    std::vector<URLQueryItem> items{
        {"model", "cloud/s1"}, {"q", "a&b=c+d #"}, {"flag", std::nullopt}};
    c.setQueryItems(items);
    EXPECT_EQ(
        c.string(),
        "wss://example.com:8443/api/transcribe/stream?model=cloud/s1&q=a%26b%3Dc%2Bd%20%23&flag");
    auto u = c.url();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->queryItems(), items);
    EXPECT_EQ(URLComponents(*u).queryItems(), items);
}

TEST(URLComponentsTest, RefusesPartsThatFormNoURL) {
    URLComponents c;
    c.scheme = "http";
    c.setHost("h");
    c.percentEncodedPath = "relative";
    EXPECT_FALSE(c.string());
    URLComponents noHost;
    noHost.percentEncodedPath = "//x";
    EXPECT_FALSE(noHost.string());
}

TEST(PercentEncodingTest, RoundTripsAndRefusesBrokenEscapes) {
    EXPECT_EQ(addingPercentEncoding("a b/ü?", URLCharacterSet::urlPathAllowed), "a%20b/%C3%BC%3F");
    EXPECT_EQ(addingPercentEncoding("a/b", URLCharacterSet::unreserved), "a%2Fb");
    EXPECT_EQ(removingPercentEncoding("a%20b%2f"), "a b/");
    EXPECT_FALSE(removingPercentEncoding("%2"));
    EXPECT_FALSE(removingPercentEncoding("%g0"));
}

TEST(HTTPURLResponseTest, ReadsLengthTypeAndReason) {
    HTTPURLResponse r{
        url("http://h/"),
        200,
        {{"content-type", " Application/JSON ; charset=utf-8"}, {"Content-Length", "12"}}};
    EXPECT_EQ(r.mimeType(), "application/json");
    EXPECT_EQ(r.expectedContentLength(), 12);
    HTTPURLResponse bad{url("http://h/"), 200, {{"Content-Length", "12x"}}};
    EXPECT_EQ(bad.expectedContentLength(), -1);
    EXPECT_EQ(HTTPURLResponse::localizedString(400), "bad request");
    EXPECT_EQ(HTTPURLResponse::localizedString(599), "server error");
}

// ---- cookies ----

namespace {
const rt::Date kNow = rt::Date::fromTimeIntervalSince1970(1'767'225'600);  // 2026-01-01

std::optional<HTTPCookie> parse(
    std::string setCookie, std::string_view from = "https://auth.example.com/api/auth/sign-in") {
    auto cookies = HTTPCookie::cookies(HTTPHeaders{{"Set-Cookie", setCookie}}, url(from), kNow);
    if (cookies.empty()) return std::nullopt;
    return cookies.front();
}
}  // namespace

TEST(HTTPCookieTest, ParsesSetCookieFields) {
    auto c = parse(
        "better-auth.session_token=abc.def=; Path=/; Max-Age=3600; Secure; HttpOnly; SameSite=lax");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name(), "better-auth.session_token");
    EXPECT_EQ(c->value(), "abc.def=");
    EXPECT_EQ(c->domain(), "auth.example.com");
    EXPECT_EQ(c->path(), "/");
    EXPECT_EQ(c->expiresDate(), kNow + 3600);
    EXPECT_TRUE(c->isSecure());
    EXPECT_TRUE(c->isHTTPOnly());
    EXPECT_EQ(c->sameSitePolicy(), "Lax");
}

TEST(HTTPCookieTest, AttributeRules) {
    // No Path: the directory of the request path.
    EXPECT_EQ(parse("a=1")->path(), "/api/auth");
    // A Domain covering the host makes a domain cookie; one that does not is refused.
    EXPECT_EQ(parse("a=1; Domain=.Example.com")->domain(), ".example.com");
    EXPECT_FALSE(parse("a=1; Domain=evil.com"));
    EXPECT_FALSE(parse("a=1; Domain=other.example.com"));
    // Max-Age wins over Expires; Expires alone is read as an HTTP date.
    EXPECT_EQ(parse("a=1; Expires=Thu, 01 Jan 2026 01:00:00 GMT; Max-Age=60")->expiresDate(),
              kNow + 60);
    EXPECT_EQ(parse("a=1; Expires=Thu, 01 Jan 2026 01:00:00 GMT")->expiresDate(), kNow + 3600);
    EXPECT_TRUE(parse("a=1; Max-Age=0")->isExpired(kNow));
    EXPECT_TRUE(parse("a=1; Max-Age=x")->isSessionOnly());
    // Nameless and malformed fields make no cookie.
    EXPECT_FALSE(parse("=1"));
    EXPECT_FALSE(parse("novalue"));
}

TEST(HTTPCookieTest, MakeRefusesPropertiesThatWouldBreakTheCookieField) {
    EXPECT_FALSE(HTTPCookie::make({"", "v", "h"}));
    EXPECT_FALSE(HTTPCookie::make({"n", "v", ""}));
    EXPECT_FALSE(HTTPCookie::make({"n", "v\r\nX-Evil: 1", "h"}));
    EXPECT_FALSE(HTTPCookie::make({"n", "a;b", "h"}));
    EXPECT_TRUE(HTTPCookie::make({"n", "", "h"}));
}

TEST(HTTPCookieTest, MatchesByDomainPathAndScheme) {
    auto hostOnly = *HTTPCookie::make({"a", "1", "example.com", "/api"});
    auto domain = *HTTPCookie::make({"b", "2", ".example.com", "/"});
    auto secure =
        *HTTPCookie::make({.name = "c", .value = "3", .domain = "example.com", .isSecure = true});
    struct Case {
        const HTTPCookie& cookie;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {hostOnly, "http://example.com/api", true},
        {hostOnly, "http://example.com/api/x", true},
        {hostOnly, "http://example.com/apix", false},
        {hostOnly, "http://www.example.com/api", false},
        {hostOnly, "http://EXAMPLE.com:8080/api", true},
        {domain, "http://www.example.com/", true},
        {domain, "http://example.com/", true},
        {domain, "http://badexample.com/", false},
        {secure, "http://example.com/", false},
        {secure, "https://example.com/", true},
        {secure, "wss://example.com/", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.cookie.matches(url(c.url)), c.matches) << c.cookie.name() << " " << c.url;
}

namespace {
class FixedTimeStorage : public HTTPCookieStorage {
public:
    rt::Date time = kNow;

protected:
    rt::Date now() const override { return time; }
};
}  // namespace

TEST(HTTPCookieStorageTest, ReplacesByIdentityAndHidesExpiredCookies) {
    FixedTimeStorage storage;
    storage.setCookie(*HTTPCookie::make({"a", "1", "h", "/"}));
    storage.setCookie(*HTTPCookie::make({"a", "1", "h", "/x"}));
    storage.setCookie(*HTTPCookie::make({"a", "2", "H", "/"}));  // domains compare without case
    storage.setCookie(
        *HTTPCookie::make({.name = "b", .value = "3", .domain = "h", .expiresDate = kNow + 10}));
    ASSERT_EQ(storage.cookies().size(), 3u);
    EXPECT_EQ(storage.cookies().back().name(), "b");
    // Longer paths first in a request's cookies.
    auto forX = storage.cookies(url("http://h/x/y"));
    ASSERT_EQ(forX.size(), 3u);
    EXPECT_EQ(forX.front().path(), "/x");
    EXPECT_EQ(HTTPCookie::requestHeaderValue(storage.cookies(url("http://h/"))), "a=2; b=3");

    storage.time = kNow + 11;
    EXPECT_EQ(HTTPCookie::requestHeaderValue(storage.cookies(url("http://h/"))), "a=2");
    // A cookie that arrives already expired deletes the stored one.
    storage.setCookie(
        *HTTPCookie::make({.name = "a", .value = "", .domain = "h", .expiresDate = kNow}));
    EXPECT_EQ(storage.cookies(url("http://h/")).size(), 0u);
}

TEST(HTTPCookieStorageTest, RemovesCookiesStoredSinceADate) {
    FixedTimeStorage storage;
    storage.setCookie(*HTTPCookie::make({"old", "1", "h"}));
    storage.time = kNow + 100;
    storage.setCookie(*HTTPCookie::make({"new", "1", "h"}));
    storage.removeCookies(kNow + 50);
    ASSERT_EQ(storage.cookies().size(), 1u);
    EXPECT_EQ(storage.cookies().front().name(), "old");
    EXPECT_FALSE(storage.cookiesForTask(std::nullopt));
}
