/*
 * Tests which hosts count as loopback, which cookies a reply may set, what the cookie jar keeps,
 * and how a session reports a malformed reply. The cookie tests feed Set-Cookie text through the
 * real header parser together with the URL it supposedly came from, then ask the jar what it would
 * send to another URL. The last two tests run a URLSession against a local TestServer, so parsing,
 * storage and error mapping are exercised over a real connection. Jars, servers and sessions are
 * local to their test, so no cookie leaks from one to the next.
 */
#include <gtest/gtest.h>

#include "devserver/TestServer.h"
#include "platform/net/HTTPCookie.h"
#include "platform/net/HTTPCookieStorage.h"
#include "platform/net/Loopback.h"
#include "platform/net/URLSession.h"
#include "tests/platform/net/NetTestSupport.h"

using namespace velto;
using namespace velto::platform;
using velto::devserver::Exchange;
using velto::devserver::Response;
using velto::devserver::TestServer;

namespace {

// Throws on text that does not parse, so a typo in a table fails the test with the offending text
// instead of dereferencing an empty optional.
URL url(std::string_view text) {
    auto u = URL::parse(text);
    if (!u) throw std::runtime_error("bad test URL " + std::string(text));
    return *u;
}

// The sender's URL matters as much as the header: it decides whether a Domain or Secure attribute
// is acceptable and supplies the domain when none is given. A refused cookie shows up as an empty
// vector.
std::vector<HTTPCookie> cookiesFrom(std::string_view from, std::string setCookie) {
    return HTTPCookie::cookies(HTTPHeaders{{"Set-Cookie", std::move(setCookie)}}, url(from));
}

}  // namespace

TEST(LoopbackTest, OnlyLoopbackLiteralsAndLocalhostCount) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},
        {"LocalHost", true},
        {"localhost.", true},
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"::1", true},
        {"[::1]", true},
        {"0:0:0:0:0:0:0:1", true},
        // Names are never judged by their text.
        {"127.attacker.example", false},
        {"127.0.0.1.attacker.example", false},
        {"localhost.attacker.example", false},
        {"attacker-localhost", false},
        {"velto.localhost", false},
        // Not loopback, or not a complete literal.
        {"128.0.0.1", false},
        {"126.255.255.255", false},
        {"127.1", false},
        {"::2", false},
        {"::ffff:127.0.0.1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(CookieSourceTest, RefusesPublicSuffixDomainsAndSecureCookiesOverPlainHttp) {
    struct Case {
        const char* from;
        const char* setCookie;
        // A leading dot marks a cookie that also covers sub-domains; without it the cookie belongs
        // to that one host.
        std::optional<std::string> domain;  // none: refused
    };
    const Case cases[] = {
        {"https://a.example.co.uk/", "s=1; Domain=co.uk", std::nullopt},
        {"https://a.example.co.uk/", "s=1; Domain=.uk", std::nullopt},
        {"https://a.example.co.uk/", "s=1; Domain=example.co.uk", ".example.co.uk"},
        {"https://site.github.io/", "s=1; Domain=github.io", std::nullopt},
        {"https://hub.test/", "s=1; Domain=test", std::nullopt},
        // The suffix's own host may name it: a cookie for that host alone.
        {"https://co.uk/", "s=1; Domain=co.uk", "co.uk"},
        {"https://api.velto.example/", "s=1; Domain=velto.example", ".velto.example"},
        // Secure only from a secure origin.
        {"http://api.velto.example/", "s=1; Secure", std::nullopt},
        {"http://127.0.0.1:8080/", "s=1; Secure", std::nullopt},
        {"https://api.velto.example/", "s=1; Secure", "api.velto.example"},
        {"http://api.velto.example/", "s=1", "api.velto.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.setCookie);
        auto cookies = cookiesFrom(c.from, c.setCookie);
        if (!c.domain) {
            EXPECT_TRUE(cookies.empty());
            continue;
        }
        // Must be an ASSERT, since front() on an empty vector is undefined; a failure here also
        // skips the remaining rows.
        ASSERT_EQ(cookies.size(), 1u);
        EXPECT_EQ(cookies.front().domain(), *c.domain);
    }
}

TEST(CookieJarTest, APlainHttpReplyLeavesSecureCookiesOfTheSameNameAlone) {
    struct Case {
        const char* from;
        const char* setCookie;
        const char* sentOverHttps;  // the only value the secure site gets next
    };
    // The later request is for /account/me, so a stored sid with Path=/account would be sent
    // beside the real one, whereas one with Path=/elsewhere would not match. The renewed cookie
    // names no path and gets the default "/" from its URL, which makes it the same cookie as the
    // first and lets it replace it.
    const Case cases[] = {
        // Over plain http: neither the same cookie nor one on a covering domain or under its
        // path may take the secure one's place.
        {"http://api.velto.example/", "sid=attacker", "real"},
        {"http://api.velto.example/", "sid=attacker; Domain=velto.example", "real"},
        {"http://api.velto.example/", "sid=attacker; Path=/account", "real"},
        // Another name, or the secure site itself, may.
        {"http://api.velto.example/", "other=x", "real"},
        {"https://api.velto.example/", "sid=renewed; Secure", "renewed"},
        // A path the secure cookie does not cover is no replacement of it.
        {"http://api.velto.example/elsewhere/x", "sid=side; Path=/elsewhere", "real"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.setCookie);
        HTTPCookieStorage jar;
        // The secure cookie has to be in the jar first, as the rule under test protects only what
        // is already stored.
        jar.storeCookies(cookiesFrom("https://api.velto.example/", "sid=real; Secure; Path=/"),
                         url("https://api.velto.example/"));
        jar.storeCookies(cookiesFrom(c.from, c.setCookie), url(c.from));
        std::vector<std::string> sent;
        for (const auto& cookie : jar.cookies(url("https://api.velto.example/account/me")))
            if (cookie.name() == "sid") sent.push_back(cookie.value());
        // Comparing the whole list catches an extra sid as well as a replaced one.
        EXPECT_EQ(sent, std::vector<std::string>{c.sentOverHttps});
    }
}

TEST(CookieJarTest, KeepsTheMostRecentCookiesPerSiteAndInAll) {
    HTTPCookieStorage jar;
    // Sub-domains count against their site.
    for (std::size_t i = 0; i < HTTPCookieStorage::maximumCookiesPerSite + 20; ++i)
        jar.setCookie(*HTTPCookie::make(
            {"c" + std::to_string(i), "v", i % 2 ? "a.site.example" : "b.site.example"}));
    auto kept = jar.cookies();
    ASSERT_EQ(kept.size(), HTTPCookieStorage::maximumCookiesPerSite);
    // Names run from c0 to maximumCookiesPerSite + 19, which is 20 too many, so c0 to c19 are
    // dropped. The check also relies on cookies() listing the oldest first.
    EXPECT_EQ(kept.front().name(), "c20") << "the least recently set go first";
    EXPECT_EQ(kept.back().name(),
              "c" + std::to_string(HTTPCookieStorage::maximumCookiesPerSite + 19));

    // Another site's cookies are untouched by this site's limit.
    jar.setCookie(*HTTPCookie::make({"other", "v", "other.example"}));
    EXPECT_EQ(jar.cookies(url("http://other.example/")).size(), 1u);

    // Every host is a site of its own, so the per-site limit never applies and only the total
    // does. As many new cookies as the jar can hold push out all earlier ones, including the one
    // for other.example.
    for (std::size_t i = 0; i < HTTPCookieStorage::maximumCookies; ++i)
        jar.setCookie(*HTTPCookie::make({"n", "v", "h" + std::to_string(i) + ".example"}));
    EXPECT_EQ(jar.cookies().size(), HTTPCookieStorage::maximumCookies);
    EXPECT_TRUE(jar.cookies(url("http://other.example/")).empty());
    // This host is set only if maximumCookies is at least 3000, so lowering that limit means
    // changing the name here.
    EXPECT_EQ(jar.cookies(url("http://h2999.example/")).size(), 1u);
}

TEST(CookieJarTest, AReplyWithThousandsOfCookiesFillsOnlyItsSiteShare) {
    TestServer server;
    server.route("GET", "/flood", [](Exchange& ex) {
        auto reply = Response::text("ok");
        for (int i = 0; i < 2000; ++i) reply.header("Set-Cookie", "f" + std::to_string(i) + "=1");
        ex.respond(reply);
    });
    auto config = URLSessionConfiguration::ephemeral();
    auto jar = std::make_shared<HTTPCookieStorage>();
    // The test keeps its own reference to the jar so that it can look inside after the request. It
    // has to be in the configuration before the session is built from it.
    config.httpCookieStorage = jar;
    URLSession session(config);
    session.data(URLRequest(url(server.url("/flood"))));
    // Read straight after data() returns, so the reply's cookies must be stored by then.
    auto stored = jar->cookies();
    ASSERT_EQ(stored.size(), HTTPCookieStorage::maximumCookiesPerSite);
    EXPECT_EQ(stored.back().name(), "f1999");
}

TEST(URLSessionReplyTest, AnUnreadableStatusLineIsABadServerResponse) {
    TestServer server;
    // The first two lack the HTTP/ prefix, and the third has a letter inside its status code. The
    // well-formed headers after two of them must not rescue the reply.
    const char* replies[] = {
        "SPAM/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
        "not http at all\r\n\r\n",
        "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        server.route("GET", "/raw", [reply](Exchange& ex) { ex.sendRaw(reply); });
        auto config = URLSessionConfiguration::ephemeral();
        config.httpCookieStorage = nullptr;
        URLSession session(config);
        try {
            session.data(URLRequest(url(server.url("/raw"))));
            // Reached only if data() returns normally. It does not end the test, so the other
            // replies are still tried.
            ADD_FAILURE() << "no error";
        } catch (const URLError& e) {
            EXPECT_EQ(e.kind, URLError::Kind::badServerResponse) << e.description();
        }
    }
}
