/*
 * Checks the plain values the library is built from: loosely typed JSON, Set-Cookie text, error
 * texts, routes, URL rules, dates, request and reply models, and OAuth strings. Most tests walk a
 * table, feeding text to a parser and comparing the result, and often encode it again to see that
 * nothing was lost. No server or keychain takes part. The one thing reaching beyond a single test
 * is the process locale, which the locale suite sets while it reads cookies.
 */
#include <gtest/gtest.h>

#include <limits>

#include "BetterAuth/APIResource.h"
#include "BetterAuth/AnyCodable.h"
#include "BetterAuth/BetterAuthRoute.h"
#include "BetterAuth/Errors.h"
#include "BetterAuth/Models.h"
#include "BetterAuth/OAuthHandler.h"
#include "BetterAuth/RouteModels.h"
#include "BetterAuth/SetCookie.h"
#include "BetterAuth/URLRules.h"
#include "tests/support/ProcessLocale.h"

namespace betterauth {
namespace {

using velto::platform::URL;
using K = AnyValue::Kind;

// Dereferences without a check, so use it for literals that are known to parse.
URL url(const char* text) {
    return *URL::parse(text);
}

struct DecodeCase {
    const char* json;
    K kind;
};

TEST(AnyCodable, DecodesEachJsonValueAsItsNativeKindAndEncodesItBack) {
    // The number's form decides its kind: 18446744073709551615 is 2^64 - 1, too big for a signed
    // 64-bit integer, so it becomes uint, while 1 and -7 stay int_ and 1.5 is float64.
    const DecodeCase cases[] = {
        {"null", K::null},
        {"true", K::boolean},
        {"1", K::int_},
        {"-7", K::int_},
        {"18446744073709551615", K::uint},
        {"1.5", K::float64},
        {"\"text\"", K::string},
        {"[1,\"a\",true]", K::array},
        {"{\"a\":null,\"b\":[1]}", K::object},
    };
    for (const auto& c : cases) {
        auto json = Json::parse(c.json);
        auto value = AnyCodable::fromJson(json);
        EXPECT_EQ(value.value.kind(), c.kind) << c.json;
        // Encoding must give back an equal JSON value, so no kind may lose anything on the way.
        EXPECT_EQ(value.toJson(), json) << c.json;
    }
    auto nested = AnyCodable::fromJson(Json::parse("{\"a\":null,\"b\":[1,\"x\",true]}"));
    const auto& b = nested.value.objectValue().at("b").arrayValue();
    EXPECT_EQ(b[0].kind(), K::int_);
    EXPECT_EQ(b[1].kind(), K::string);
    EXPECT_EQ(b[2].kind(), K::boolean);
    // A null member is kept as a null value; at() would throw if it had been dropped.
    EXPECT_TRUE(nested.value.objectValue().at("a").isNull());
}

TEST(AnyCodable, EqualityKeepsKindsApartAndMapsIgnoreOrder) {
    struct Case {
        AnyValue a;
        AnyValue b;
        bool equal;
    };
    // The kind counts as much as the number: 1 as int_ differs from 1 as int64, int8 or float64.
    // Floats follow IEEE rules, so NaN differs from itself and 0.0 equals -0.0.
    const Case cases[] = {
        {AnyValue(), AnyValue(), true},
        {AnyValue::integer(1), AnyValue::integer(1, K::int64), false},
        {AnyValue::integer(1, K::int8), AnyValue::integer(1), false},
        {AnyValue::integer(1), AnyValue::float64(1), false},
        {AnyValue::float64(std::nan("")), AnyValue::float64(std::nan("")), false},
        {AnyValue::float64(0.0), AnyValue::float64(-0.0), true},
        {AnyValue::string("a"), AnyValue::string("a"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnyEncodable(c.a) == AnyEncodable(c.b), c.equal) << c.a.description();
        EXPECT_EQ(AnyDecodable(c.a) == AnyDecodable(c.b), c.equal) << c.a.description();
    }
    auto one =
        AnyEncodable::dictionary({{"x", AnyValue::integer(1)}, {"y", AnyValue::string("s")}});
    auto two =
        AnyEncodable::dictionary({{"y", AnyValue::string("s")}, {"x", AnyValue::integer(1)}});
    EXPECT_EQ(one, two);
    // Equal values must hash alike, so the hash may not depend on the order in which members were
    // given.
    EXPECT_EQ(one.hash(), two.hash());
    // The two zeros are equal but differ in their sign bit, so hashing the raw bits would break
    // that rule.
    EXPECT_EQ(AnyEncodable(AnyValue::float64(0.0)).hash(),
              AnyEncodable(AnyValue::float64(-0.0)).hash());
}

TEST(AnyCodable, LiteralsDescriptionsAndEncodingFailures) {
    // Of two entries with the same key the first wins, so k is 1 and not 2. An absent value is
    // written as null instead of being left out.
    auto dict = AnyCodable::dictionary(
        {{"k", AnyValue::integer(1)}, {"k", AnyValue::integer(2)}, {"absent", std::nullopt}});
    EXPECT_EQ(dict.toJson(), Json::parse(R"({"k":1,"absent":null})"));
    EXPECT_EQ(AnyCodable::fromLiteral(nullptr).description(), "nil");
    EXPECT_EQ(AnyEncodable::fromLiteral(nullptr).debugDescription(), "AnyEncodable(nil)");
    EXPECT_EQ(AnyDecodable().debugDescription(), "AnyDecodable(nil)");
    EXPECT_EQ(AnyCodable::fromLiteral(3).value.kind(), K::int_);
    EXPECT_EQ(AnyCodable::fromLiteral(2.5).value.kind(), K::float64);
    try {
        // Such a value can be built and held; the failure comes only when it is encoded.
        AnyEncodable(AnyValue::encodable({})).toJson();
        FAIL() << "expected an encoding error";
    } catch (const EncodingError& e) {
        EXPECT_EQ(e.description(), "AnyEncodable value cannot be encoded");
    }
}

// names lists the cookies expected from header, in their order; an empty list means that nothing
// is found.
struct CookieCase {
    const char* header;
    std::vector<std::string> names;
};

TEST(SetCookie, SplitsJoinedHeadersButNotExpiresDates) {
    // A comma parts two cookies unless it follows the weekday of an Expires date. In "a=1;
    // Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/x, b=2" the first comma belongs to the date and
    // the second splits, giving a and b. Pieces with nothing in them yield no cookie, and text
    // without a name before "=" or without "=" at all serves as the name.
    const CookieCase cases[] = {
        {"", {}},
        {" , ,  ", {}},
        {"a=1, b=2", {"a", "b"}},
        {"a=1; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Path=/x, b=2", {"a", "b"}},
        // Whatever ends the date, the comma after the cookie splits.
        {"a=1; Expires=Wed, 21 Oct 2026 07:28:00; Path=/x, b=2", {"a", "b"}},
        {"a=1; Expires=Wed, 21 Oct 2026 07:28:00 UTC, b=2; Path=/", {"a", "b"}},
        {"a=1; expires = Wednesday, 21-Oct-26 07:28:00 GMT, b=2", {"a", "b"}},
        {"a=1; Max-Age=5, b=2, c=3; Expires=Thu, 01 Jan 2030 00:00:00 GMT", {"a", "b", "c"}},
        // Only an Expires value's weekday keeps its comma.
        {"a=Wed, b=2", {"a", "b"}},
        {"a=1; Path=Wed, b=2", {"a", "b"}},
        {"=lead", {"lead"}},
        {"novalue", {"novalue"}},
    };
    for (const auto& c : cases) {
        auto cookies = parseSetCookieHeader(c.header, url("https://auth.example.com"));
        std::vector<std::string> names;
        for (const auto& cookie : cookies) names.push_back(cookie.name());
        EXPECT_EQ(names, c.names) << c.header;
    }
}

// Attribute names and values are ASCII tokens: in tr_TR toupper('i') and tolower('I') leave the
// letter as it is, which the person's locale must not make of "EXPIRES" or "STRICT".
class SetCookieInLocale : public ::testing::TestWithParam<std::string> {};

TEST_P(SetCookieInLocale, ReadsAttributesWithoutRegardToAsciiCase) {
    // Has to come before the parsing, which is what must not depend on the locale.
    VELTO_USE_PROCESS_LOCALE(locale, GetParam());
    // In the first case EXPIRES must be recognised for the comma after "Wed" to be kept; otherwise
    // the date would turn into a cookie of its own between a and b.
    const struct {
        const char* header;
        std::vector<std::string> names;
        const char* sameSite;
    } cases[] = {
        {"a=1; EXPIRES=Wed, 21 Oct 2026 07:28:00 GMT; SAMESITE=STRICT, b=2", {"a", "b"}, "Strict"},
        {"a=1; ExpIres=Wed, 21 Oct 2026 07:28:00 GMT; SameSite=strict", {"a"}, "Strict"},
        {"a=1; samesite=NONE; Secure", {"a"}, "None"},
    };
    for (const auto& c : cases) {
        auto cookies = parseSetCookieHeader(c.header, url("https://auth.example.com"));
        std::vector<std::string> names;
        for (const auto& cookie : cookies) names.push_back(cookie.name());
        EXPECT_EQ(names, c.names) << c.header;
        // Stops before cookies[0] is read from an empty list.
        ASSERT_FALSE(cookies.empty()) << c.header;
        // The policy comes back in one fixed spelling, "Strict" or "None", however the header
        // wrote it.
        EXPECT_EQ(cookies[0].sameSitePolicy(), c.sameSite) << c.header;
    }
}

// Runs the test above once for each locale that personLocales() gives.
INSTANTIATE_TEST_SUITE_P(PersonLocales, SetCookieInLocale,
                         ::testing::ValuesIn(velto::testing::personLocales()),
                         velto::testing::localeTestName);

TEST(SetCookie, AVeryLongJoinedHeaderSplitsIntoEveryCookie) {
    // About 180 kB of cookies whose dates end in "UTC", the form that once kept every comma.
    std::string header;
    constexpr int count = 4000;
    for (int i = 0; i < count; ++i) {
        if (i) header += ", ";
        header += "c" + std::to_string(i) + "=v; Expires=Wed, 21 Oct 2026 07:28:00 UTC; Path=/";
    }
    // Gives the raw text of each cookie, attributes included, without parsing it.
    auto cookies = splitSetCookieHeader(header);
    // front() and back() on an empty list are undefined, hence the ASSERT.
    ASSERT_EQ(cookies.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(cookies.front(), "c0=v; Expires=Wed, 21 Oct 2026 07:28:00 UTC; Path=/");
    // Numbering starts at 0, so the last of the 4000 is c3999; finding it whole shows that the end
    // of the header was not swallowed.
    EXPECT_EQ(cookies.back(), "c3999=v; Expires=Wed, 21 Oct 2026 07:28:00 UTC; Path=/");
}

TEST(SetCookie, ReadsAttributes) {
    // A fixed present makes the expected dates exact.
    auto now = velto::rt::Date::fromTimeIntervalSince1970(1'800'000'000);
    auto host = url("https://auth.example.com");
    struct Case {
        const char* header;
        std::optional<double> expiresIn;  // seconds from now
        std::string path;
    };
    // A Max-Age of 0 or less sets the expiry to the epoch, 1,800,000,000 seconds before now, so
    // the cookie is long expired. An empty, fractional or non-numeric one is ignored. The start of
    // 2030 is 1,893,456,000, which leaves 93,456,000 seconds. Of two Path attributes the later
    // counts, and the empty attribute between them is skipped.
    const Case cases[] = {
        {"a=1", std::nullopt, "/"},
        {"a=1; Max-Age=3600", 3600, "/"},
        {"a=1; Max-Age=-1", -1'800'000'000.0, "/"},
        {"a=1; Max-Age=0", -1'800'000'000.0, "/"},
        {"a=1; Max-Age=", std::nullopt, "/"},
        {"a=1; Max-Age=1.5", std::nullopt, "/"},
        {"a=1; Max-Age=abc", std::nullopt, "/"},
        // Expires is honoured; Max-Age wins over it.
        {"a=1; Expires=Thu, 01 Jan 2030 00:00:00 GMT", 1'893'456'000.0 - 1'800'000'000, "/"},
        {"a=1; Expires=Thu, 01 Jan 2030 00:00:00 GMT; Max-Age=10", 10, "/"},
        {"a=1; Expires=Thu, 01 Jan 2030 00:00:00 UTC", 1'893'456'000.0 - 1'800'000'000, "/"},
        {"a=1; Expires=not a date", std::nullopt, "/"},
        {"a=1; Path=/api;; PATH=/later", std::nullopt, "/later"},
        {"a=1; Domain=evil.example.org", std::nullopt, "/"},
    };
    for (const auto& c : cases) {
        auto cookies = parseSetCookieHeader(c.header, host, now);
        ASSERT_EQ(cookies.size(), 1u) << c.header;
        const auto& cookie = cookies[0];
        // The domain is the host that replied, even in the case whose header names another one.
        EXPECT_EQ(cookie.domain(), "auth.example.com") << c.header;
        EXPECT_EQ(cookie.path(), c.path) << c.header;
        if (c.expiresIn)
            EXPECT_EQ(cookie.expiresDate(), now + *c.expiresIn) << c.header;
        else
            EXPECT_EQ(cookie.expiresDate(), std::nullopt) << c.header;
    }
    // The first "=" ends the name, so the value keeps the second one and reads "v=w".
    auto flags = parseSetCookieHeader("s=v=w; Secure; HttpOnly; SameSite=strict", host, now);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(flags[0].value(), "v=w");
    EXPECT_TRUE(flags[0].isSecure());
    EXPECT_TRUE(flags[0].isHTTPOnly());
    EXPECT_EQ(flags[0].sameSitePolicy(), "Strict");
    // A plus sign at the very end of the cookie's text is dropped; with an attribute after it, as
    // on the next line, it stays.
    EXPECT_EQ(parseSetCookieHeader("p=ab+", host, now)[0].value(), "ab");
    EXPECT_EQ(parseSetCookieHeader("p=ab+; Path=/", host, now)[0].value(), "ab+");
}

TEST(Errors, TextsComeFromTheCodeElseFromTheStatus) {
    struct Case {
        std::optional<std::string> code;
        std::optional<int> status;
        std::optional<std::string> reason;
        std::optional<std::string> suggestion;
    };
    // A known code gives its own texts, and codes are matched with regard to case: user_not_found
    // is not recognised and falls back to the general texts for 404. A status without texts, such
    // as 409, gives none.
    const Case cases[] = {
        {"USER_NOT_FOUND", 404, "No account was found with the provided email address.",
         "Check the email address and try again, or create a new account."},
        {"user_not_found", 404, "The requested resource was not found.",
         "Verify the resource exists and try again."},
        {std::nullopt, 401, "Authentication is required to access this resource.",
         "Please sign in and try again."},
        {std::nullopt, 409, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        BetterAuthApiError e(c.code, std::nullopt, c.status, std::nullopt);
        EXPECT_EQ(e.failureReason(), c.reason);
        EXPECT_EQ(e.recoverySuggestion(), c.suggestion);
    }
    // Adding or removing an error code means changing this number.
    EXPECT_EQ(allErrorCodes().size(), 22u);
    // Each code must survive the way to text and back, which fails if two codes share a text.
    for (auto code : allErrorCodes()) EXPECT_EQ(parseErrorCode(codeText(code)), code);
    // The description is the code, although a status text is given too.
    EXPECT_EQ(BetterAuthApiError("FORBIDDEN", std::nullopt, 403, "forbidden").errorDescription(),
              "FORBIDDEN");
    EXPECT_EQ(BetterAuthLibraryError().errorDescription(), "BetterAuthLibraryError: Unknown error");
    auto onlyStatus = BetterAuthApiError::fromJson(Json::parse(R"({"status":422})"));
    // Fields the JSON did not have stay out when it is written, instead of turning into nulls.
    EXPECT_EQ(onlyStatus.toJson(), Json::parse(R"({"status":422})"));
    // Two unknown errors with the same text are equal although their exception types differ.
    EXPECT_EQ(BetterAuthError::unknownError(std::make_exception_ptr(std::runtime_error("x"))),
              BetterAuthError::unknownError(std::make_exception_ptr(velto::rt::GenericError("x"))));
}

TEST(Routes, PathsAndMethods) {
    int gets = 0;
    // Reaches the routes by casting the numbers from 0 up to the count, which needs enumerators
    // without gaps or values of their own.
    for (int i = 0; i < betterAuthRouteCount; ++i) {
        auto route = static_cast<BetterAuthRoute>(i);
        auto p = path(route);
        // A route's path starts with a slash and does not end in one, so it can be put straight
        // after a base such as /api/auth.
        EXPECT_EQ(p.front(), '/');
        EXPECT_NE(p.back(), '/');
        // The comparison adds 1 for a GET and 0 otherwise.
        gets += method(route) == "GET";
    }
    EXPECT_EQ(gets, 5);
    EXPECT_EQ(path(BetterAuthRoute::revokeSessions), "/revoke-sessions");
    EXPECT_EQ(method(BetterAuthRoute::verifyEmail), "GET");
    EXPECT_EQ(method(BetterAuthRoute::accountInfo), "POST");
}

TEST(URLRules, BaseAndHostURLs) {
    // A URL with no path, or just "/", gets /api/auth. One that has a path keeps it exactly, down
    // to the closing slash of /custom/.
    EXPECT_EQ(resolveAuthBaseURL(url("https://a.example")).absoluteString(),
              "https://a.example/api/auth");
    EXPECT_EQ(resolveAuthBaseURL(url("https://a.example/")).absoluteString(),
              "https://a.example/api/auth");
    EXPECT_EQ(resolveAuthBaseURL(url("https://a.example/api/auth")).absoluteString(),
              "https://a.example/api/auth");
    EXPECT_EQ(resolveAuthBaseURL(url("https://a.example/custom/")).absoluteString(),
              "https://a.example/custom/");
    // Scheme, host and port stay; path, query and fragment go.
    EXPECT_EQ(hostURL(url("https://a.example:8443/api/auth?x=1#f")).absoluteString(),
              "https://a.example:8443");
    // Any host will do over https, but plain http has to stay on the local machine.
    EXPECT_TRUE(allowsCookies(url("https://a.example")));
    EXPECT_TRUE(allowsCookies(url("http://127.0.0.1:9000")));
    EXPECT_TRUE(allowsCookies(url("http://localhost")));
    EXPECT_FALSE(allowsCookies(url("http://a.example")));
    // Starts like a loopback address but is an ordinary host name, so comparing the beginning of
    // the host is not enough.
    EXPECT_FALSE(allowsCookies(url("http://127.0.0.1.evil.example")));
    // 999 does not fit in an octet, so this is no loopback address either.
    EXPECT_FALSE(allowsCookies(url("http://127.999.0.1")));
    EXPECT_TRUE(allowsCookies(url("http://[::1]:9000")));
}

TEST(Dates, FlexibleReadingOfReplyDates) {
    // A string of digits counts as seconds or milliseconds by its size: 1767323045678 is read as
    // milliseconds and gives this same instant, while 1767323045 is read as seconds.
    auto instant = flexibleDate(Json("2026-01-02T03:04:05.678Z"));
    EXPECT_DOUBLE_EQ(flexibleDate(Json(std::to_string(1767323045678LL))).timeIntervalSince1970(),
                     instant.timeIntervalSince1970());
    EXPECT_EQ(flexibleDate(Json("2026-01-02T03:04:05Z")), flexibleDate(Json("1767323045")));
    // Still read as seconds, which marks the lower side of the change to milliseconds.
    EXPECT_EQ(flexibleDate(Json("1000000000000")).timeIntervalSince1970(), 1e12);
    // The leading space alone makes the first one unreadable; digits are not trimmed.
    for (const char* bad : {" 1767323045", "yesterday"}) {
        try {
            flexibleDate(Json(bad));
            FAIL() << bad;
        } catch (const velto::rt::DecodingError& e) {
            EXPECT_EQ(e.detail, std::string("Cannot decode date from: ") + bad);
        }
    }
    // The same digits as a JSON number are refused; the date has to be a string.
    EXPECT_THROW(flexibleDate(Json(1767323045)), velto::rt::DecodingError);
}

// plan, quota and prefs are not members of the user model, which makes them the three entries of
// plugin data expected below.
const char* userJson =
    R"({"id":"u","email":"e@x","name":"N","image":null,"emailVerified":true,
        "createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z",
        "plan":"pro","quota":null,"prefs":{"a":1}})";

TEST(Models, UsersKeepExtraMembersAsPluginData) {
    auto user = SessionUser::fromJson(Json::parse(userJson));
    EXPECT_EQ(user.image, std::nullopt);
    ASSERT_EQ(user.pluginData.size(), 3u);
    // A null in an extra member is kept as a value, whereas the null image counts as absent and is
    // not written back.
    EXPECT_TRUE(user.pluginData.at("quota").value.isNull());
    EXPECT_FALSE(user.toJson().contains("image"));
    EXPECT_EQ(user.toJson()["plan"], "pro");
    auto bad = Json::parse(userJson);
    bad["emailVerified"] = "yes";
    EXPECT_THROW(User::fromJson(bad), velto::rt::DecodingError);
    // The wrapper turns the failure that User throws into an empty value, the same as it gives for
    // null.
    EXPECT_EQ(PluginOptional<User>::fromJson(bad).value, std::nullopt);
    EXPECT_EQ(PluginOptional<User>::fromJson(Json(nullptr)).value, std::nullopt);
}

TEST(Models, ResourcesKeepUnknownMembersAsMetadata) {
    // extra is not part of the sign-out reply, so it lands in the metadata, and encoding merges
    // the two into the original object.
    auto reply = Json::parse(R"({"success":true,"extra":{"k":[1]}})");
    auto resource = APIResource<SignOutResponse, EmptyContext>::decode(reply);
    EXPECT_TRUE(resource.data.success);
    ASSERT_EQ(resource.context.meta.size(), 1u);
    EXPECT_EQ(resource.context.meta.at("extra").toJson(), Json::parse(R"({"k":[1]})"));
    EXPECT_EQ(resource.encode(), reply);

    // A reply that is an array has no members to keep, so its metadata is empty.
    auto list = APIResource<std::vector<Account>, EmptyContext>::decode(Json::array());
    EXPECT_TRUE(list.data.empty());
    EXPECT_TRUE(list.context.meta.empty());
    // success is required: an object without it fails instead of counting as false.
    EXPECT_THROW((APIResource<SignOutResponse, EmptyContext>::decode(Json::parse("{}"))),
                 velto::rt::DecodingError);
    // An optional member sent as null is metadata, as the payload does not write it back.
    auto social = APIResource<SignInSocialResponse, EmptyContext>::decode(
        Json::parse(R"({"redirect":false,"url":null})"));
    EXPECT_TRUE(social.context.meta.at("url").value.isNull());
}

TEST(Models, RequestsLeaveAbsentOptionalsOut) {
    EXPECT_EQ((SignUpEmailRequest{"e", "p", "n"}.toJson()),
              Json::parse(R"({"email":"e","password":"p","name":"n"})"));
    SignInSocialRequest apple{"apple"};
    apple.idToken = SignInSocialRequest::IDToken{"tok"};
    EXPECT_EQ(apple.toJson(), Json::parse(R"({"provider":"apple","idToken":{"token":"tok"}})"));
    LinkSocialRequest link{"github"};
    // An empty list is present, so it is written as []; leaving scopes unset would omit the
    // member.
    link.scopes = std::vector<std::string>{};
    EXPECT_EQ(link.toJson(), Json::parse(R"({"provider":"github","scopes":[]})"));
    // With nothing set the result is still an object, not null.
    EXPECT_EQ(UpdateUserRequest{}.toJson(), Json::object());
    EXPECT_THROW(Account::fromJson(Json::parse(
                     R"({"id":"a","provider":"x","accountId":"b","userId":"c","scopes":[],
                         "createdAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})")),
                 velto::rt::DecodingError);
}

TEST(OAuthValues, StatesSchemesAndBase64) {
    auto a = OAuthHandler::generateState();
    auto b = OAuthHandler::generateState();
    EXPECT_NE(a, b);
    // 43 characters is what 32 bytes take in base64 without padding: 256 bits at 6 a character,
    // rounded up.
    EXPECT_EQ(a.size(), 43u);
    EXPECT_EQ(
        a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // The first three bytes are "+//+" in ordinary base64 and "-__-" in the URL form, so they
    // exercise both characters in which the alphabets differ.
    std::string bytes = "\xfb\xff\xfe any bytes";
    EXPECT_EQ(OAuthHandler::base64URLDecoded(OAuthHandler::base64URLEncoded(bytes)), bytes);
    // Characters outside the alphabet give no result at all, not an empty or partial string.
    EXPECT_EQ(OAuthHandler::base64URLDecoded("!!"), std::nullopt);
    // callbackScheme takes "://" off, while normalizedScheme adds it only where it is missing, so
    // normalising twice changes nothing.
    EXPECT_EQ(OAuthHandler::callbackScheme("velto://"), "velto");
    EXPECT_EQ(OAuthHandler::normalizedScheme("velto"), "velto://");
    EXPECT_EQ(OAuthHandler::normalizedScheme("velto://"), "velto://");
    try {
        OAuthHandler::callbackScheme(std::nullopt);
        // Without this the test would pass if a missing callback URL raised no error.
        FAIL();
    } catch (const BetterAuthLibraryError& e) {
        EXPECT_EQ(e.message, "Failed to create scheme from the callbackURL, received nil");
    }
}

}  // namespace
}  // namespace betterauth
