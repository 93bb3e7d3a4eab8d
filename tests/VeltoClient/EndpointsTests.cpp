// Base-URL resolution: the override sources, their checks and normalisation, and the endpoints
// derived from the chosen URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "VeltoClient/Configuration/InfoDictionary.h"
#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "runtime/Logger.h"

namespace velto::client {
namespace {

using platform::URL;

URL url(std::string_view text) {
    auto u = URL::parse(text);
    if (!u) throw std::runtime_error("bad test URL " + std::string(text));
    return *u;
}

const std::string production = std::string(VeltoAPIEnvironment::productionText);

TEST(Endpoints, CandidateBaseURLs) {
    struct Case {
        std::string candidate;
        std::optional<std::string> accepted;
    };
    const std::vector<Case> table = {
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
        {"not a url", std::nullopt},
        {"example.com", std::nullopt},  // no scheme
        {"ftp://example.com", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https://example.com", "https://example.com"},
        {"  HTTPS://Example.com:8443/base///?q=1#frag \r\n", "HTTPS://Example.com:8443/base"},
        {"https://example.com/", "https://example.com"},
        {"https://example.com//", "https://example.com/"},  // two slashes keep one
        {"https://example.com/a/b/", "https://example.com/a/b"},
        {"\u00a0https://example.com\u2029", "https://example.com"},
        // Plain http only to this machine: the session cookie must not cross the network in clear.
        {"http://example.com", std::nullopt},
        {"HTTP://10.0.0.5:3000", std::nullopt},
        {"http://localhost.example.com", std::nullopt},
        {"http://127.0.0.1.example.com", std::nullopt},
        {"http://localhost:3000/", "http://localhost:3000"},
        {"http://LOCALHOST:3000", "http://LOCALHOST:3000"},
        {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api"},
        {"http://127.45.6.7", "http://127.45.6.7"},
        {"http://[::1]:8080", "http://[::1]:8080"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.candidate);
        auto result = VeltoAPIEndpoints::validatedBaseURL(c.candidate);
        ASSERT_EQ(result.has_value(), c.accepted.has_value());
        if (result) {
            EXPECT_EQ(result->absoluteString(), *c.accepted);
        }
    }
}

TEST(Endpoints, ResolutionTakesTheFirstAcceptedSource) {
    struct Case {
        const char* name;
        std::optional<std::string> environment;
        rt::Json info;
        std::string root;
    };
    const std::vector<Case> table = {
        {"nothing configured", std::nullopt, nullptr, production},
        {"environment wins", "https://env.example", "https://info.example", "https://env.example"},
        {"blank environment", "   ", "https://info.example/", "https://info.example"},
        {"environment without scheme", "env.example", "https://info.example",
         "https://info.example"},
        {"ftp environment", "ftp://env.example", nullptr, production},
        {"unparsable environment", "https://exa mple.com", nullptr, production},
        {"number in the dictionary", std::nullopt, 42, production},
        {"list in the dictionary", std::nullopt, rt::Json::array({"https://info.example"}),
         production},
        {"clear-text remote environment", "http://env.example", "https://info.example",
         "https://info.example"},
        {"clear-text remote dictionary", std::nullopt, "http://info.example", production},
        {"local development server", "http://127.0.0.1:9000/prefix/", nullptr,
         "http://127.0.0.1:9000/prefix"},
    };
    rt::ScopedLogSink quiet([](const rt::Logger::Record&) {});
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        auto endpoints = VeltoAPIEndpoints::resolve(c.environment, c.info);
        EXPECT_EQ(endpoints.rootURL.absoluteString(), c.root);
        EXPECT_EQ(endpoints.apiServerURL, endpoints.rootURL);
    }
}

TEST(Endpoints, AuthenticationURLFollowsTheBase) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"https://example.com", "https://example.com/api/auth"},
        {"https://example.com/", "https://example.com/api/auth"},  // a path of "/" becomes empty
        {"https://example.com:8443/velto///", "https://example.com:8443/velto/api/auth"},
        {"http://[::1]:8080", "http://[::1]:8080/api/auth"},
    };
    for (const auto& [candidate, auth] : table) {
        SCOPED_TRACE(candidate);
        auto endpoints = VeltoAPIEndpoints::resolve(candidate, nullptr);
        EXPECT_EQ(endpoints.betterAuthURL.absoluteString(), auth);
    }
    // Built directly, the base is taken as it is.
    VeltoAPIEndpoints direct(url("https://example.com/x/?q=1"));
    EXPECT_EQ(direct.rootURL.absoluteString(), "https://example.com/x/?q=1");
    EXPECT_EQ(VeltoAPIEndpoints(url("https://a.example")),
              VeltoAPIEndpoints(url("https://a.example")));
    EXPECT_NE(VeltoAPIEndpoints(url("https://a.example")),
              VeltoAPIEndpoints(url("https://b.example")));
}

TEST(Endpoints, BuiltInURLs) {
    EXPECT_EQ(VeltoAPIEnvironment::production().scheme(), "https");
    EXPECT_TRUE(VeltoAPIEnvironment::production().percentEncodedPath().empty());
    EXPECT_EQ(VeltoAPIEnvironment::localDevelopment().scheme(), "https");
    EXPECT_TRUE(VeltoAPIEnvironment::localDevelopment().host()->ends_with(".localhost"));
    EXPECT_EQ(&VeltoAPIEnvironment::production(), &VeltoAPIEnvironment::production());
}

class CurrentEndpoints : public ::testing::Test {
protected:
    void SetUp() override { unsetenv("VELTO_API_URL"); }
    void TearDown() override {
        unsetenv("VELTO_API_URL");
        InfoDictionary::install(rt::Json::object());
    }
};

TEST_F(CurrentEndpoints, ReadsTheEnvironmentAndTheDictionaryOnEveryCall) {
    EXPECT_EQ(VeltoAPIEndpoints::current().rootURL.absoluteString(), production);

    InfoDictionary::install({{"VELTO_API_URL", "https://info.example/"}});
    EXPECT_EQ(VeltoAPI::rootURL().absoluteString(), "https://info.example");

    setenv("VELTO_API_URL", " https://env.example/v1/ ", 1);
    EXPECT_EQ(VeltoAPI::apiServerURL().absoluteString(), "https://env.example/v1");
    EXPECT_EQ(VeltoAPI::betterAuthURL().absoluteString(), "https://env.example/v1/api/auth");
    EXPECT_EQ(VeltoAPI::endpoints(), VeltoAPIEndpoints::current());

    setenv("VELTO_API_URL", "ftp://env.example", 1);
    EXPECT_EQ(VeltoAPIEndpoints::current().rootURL.absoluteString(), "https://info.example");
}

TEST(Endpoints, AClearTextRemoteOverrideIsReportedOnce) {
    std::mutex mutex;
    std::vector<rt::Logger::Record> records;
    rt::ScopedLogSink sink([&](const rt::Logger::Record& r) {
        std::lock_guard lock(mutex);
        records.push_back(r);
    });
    auto candidate = std::string("http://user:secret@dev-box.example:3000/?token=abc");
    VeltoAPIEndpoints::resolve(candidate, nullptr);
    VeltoAPIEndpoints::resolve(candidate, nullptr);
    // Rejected for another reason: silently skipped.
    VeltoAPIEndpoints::resolve(std::string("ftp://dev-box.example"), nullptr);

    std::lock_guard lock(mutex);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, rt::LogLevel::error);
    EXPECT_NE(records[0].message.find("VELTO_API_URL"), std::string::npos);
    EXPECT_NE(records[0].message.find("dev-box.example:3000"), std::string::npos);
    EXPECT_EQ(records[0].message.find("secret"), std::string::npos);
    EXPECT_EQ(records[0].message.find("token"), std::string::npos);
}

TEST(Endpoints, SessionCookieTransports) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"https://example.com", true}, {"wss://example.com/s", true}, {"http://example.com", false},
        {"ws://example.com", false},   {"http://localhost:1", true},  {"ws://127.0.0.1:9/x", true},
        {"http://128.0.0.1", false},   {"http://[::1]", true},        {"http://[::2]", false},
        {"ftp://localhost", false},    {"http://0x7f000001", false},  {"HTTPS://EXAMPLE.COM", true},
    };
    for (const auto& [text, allowed] : table) {
        SCOPED_TRACE(text);
        EXPECT_EQ(VeltoAPIEndpoints::allowsSessionCookie(url(text)), allowed);
    }
}

}  // namespace
}  // namespace velto::client
