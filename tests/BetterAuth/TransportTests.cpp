/*
 * Follows a typed request over HTTP to a local test server and back, then covers signal delivery
 * and online state. In the client tests the server's routes script the replies, lastRequest shows
 * what was sent, and the jar given to the client carries cookies from one reply to the next
 * request. Signals and route reports may arrive later and on other threads, so those tests count
 * with atomics and poll or wait before they compare.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BetterAuth/Errors.h"
#include "BetterAuth/Events.h"
#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/Models.h"
#include "BetterAuth/OnlineManager.h"
#include "BetterAuth/RouteModels.h"
#include "devserver/TestServer.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "runtime/Clock.h"

namespace betterauth {
namespace {

using velto::devserver::Response;
using velto::devserver::TestServer;
using velto::platform::URL;

// Tries the condition 2500 times with 2 ms between, so it gives up after some 5 seconds, then
// tries once more. The condition runs on the calling thread many times over, so it must be cheap
// and free of side effects.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 2500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

class HTTPClientTest : public testing::Test {
protected:
    HTTPClientTest() {
        auto storage = std::make_shared<KeychainStorage>(
            "velto.tests", std::nullopt, std::make_shared<velto::platform::InMemoryKeychain>());
        cookies = std::make_shared<CookieStorage>(storage, CookieStorage::defaultCookiePrefixes());
        http = std::make_shared<HTTPClient>(*URL::parse(server.url("/api/auth")), nullptr, cookies);
    }
    // Declared first so that it is destroyed last, after the client that talks to it. The
    // constructor body can already ask it for its URL.
    TestServer server;
    std::shared_ptr<CookieStorage> cookies;
    std::shared_ptr<HTTPClient> http;
};

TEST_F(HTTPClientTest, BodiesHeadersAndQueries) {
    // The empty method matches both the POST and the GET requests of this test.
    server.route("", "/api/auth/*", Response::json(R"({"status":true})"));
    http->request<RevokeSessionsResponse, EmptyContext>(BetterAuthRoute::revokeSessions);
    auto post = *server.lastRequest();
    EXPECT_EQ(post.method, "POST");
    // No body was given, yet the POST carries an empty JSON object.
    EXPECT_EQ(post.body, "{}");
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("Origin"), server.baseURL());

    // One member for each rule: a null is left out, a boolean becomes text, a list is joined by
    // commas to "a,2", and the space and "&" in the last come through the URL unharmed.
    auto query = AnyEncodable::dictionary(
        {{"skip", AnyValue()},
         {"flag", AnyValue::boolean(false)},
         {"list", AnyValue::array({AnyValue::string("a"), AnyValue::integer(2)})},
         {"text", AnyValue::string("a b&c")}});
    http->request<UpdateUserResponse, EmptyContext>(std::nullopt, BetterAuthRoute::listSessions,
                                                    std::nullopt, query);
    auto get = *server.lastRequest();
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.body, "");
    EXPECT_EQ(get.header("Content-Type"), "application/json");
    auto items = get.queryItems();
    EXPECT_EQ(items.count("skip"), 0u);
    EXPECT_EQ(items["flag"], "false");
    EXPECT_EQ(items["list"], "a,2");
    EXPECT_EQ(items["text"], "a b&c");

    // A query that is not an object sends none; the request still goes out.
    http->request<UpdateUserResponse, EmptyContext>(
        std::nullopt, BetterAuthRoute::listSessions, std::nullopt,
        AnyEncodable(AnyValue::array({AnyValue::integer(1)})));
    EXPECT_EQ(server.lastRequest()->query, "");
}

TEST_F(HTTPClientTest, StatusesAndErrorBodies) {
    // Statuses below 400 count as success. From 400 on, a JSON object that fits gives an API
    // error, even "{}", which has no code. HTML, plain text or a code of the wrong type, as in
    // {"code":5}, gives a library error that names the status.
    struct Case {
        int status;
        std::string body;
        std::string outcome;  // "ok", "api:<code>", "lib:<message>"
    };
    const Case cases[] = {
        {399, R"({"status":true})", "ok"},
        {400, R"({"code":"INVALID_EMAIL","message":"bad"})", "api:INVALID_EMAIL"},
        {422, "{}", "api:"},
        {400, "<html>oops</html>", "lib:HTTP request failed with status code 400"},
        {503, "down", "lib:HTTP request failed with status code 503"},
        {500, R"({"code":5})", "lib:HTTP request failed with status code 500"},
    };
    for (const auto& c : cases) {
        // Routing the same method and path again puts the new reply in place of the last round's.
        server.route("POST", "/api/auth/update-user", Response::json(c.body, c.status));
        std::string outcome;
        try {
            http->request<UpdateUserResponse, EmptyContext>(BetterAuthRoute::updateUser);
            outcome = "ok";
        } catch (const BetterAuthApiError& e) {
            outcome = "api:" + e.code.value_or("");
            EXPECT_EQ(e.status, c.status);
            // None of these bodies holds a status text, so the client fills it in.
            EXPECT_TRUE(e.statusText);
        } catch (const BetterAuthLibraryError& e) {
            outcome = "lib:" + e.message.value_or("");
        }
        EXPECT_EQ(outcome, c.outcome) << c.status << " " << c.body;
    }
    // An empty body on a success is a decoding failure, not one of the two error types above.
    server.route("POST", "/api/auth/update-user", Response::json(""));
    EXPECT_THROW((http->request<UpdateUserResponse, EmptyContext>(BetterAuthRoute::updateUser)),
                 velto::rt::DecodingError);
}

TEST_F(HTTPClientTest, RepliesSetCookiesThatLaterRequestsCarry) {
    // A handler instead of a fixed reply, so that the response can carry a Set-Cookie header.
    server.route("POST", "/api/auth/sign-in/email", [](velto::devserver::Exchange& ex) {
        ex.respond(Response::json(R"({"status":true})")
                       .header("Set-Cookie", "better-auth.session_token=t1; Path=/; HttpOnly"));
    });
    server.route("GET", "/api/auth/list-sessions", Response::json("[]"));
    http->request<UpdateUserResponse, EmptyContext>(BetterAuthRoute::signInEmail);
    EXPECT_EQ(cookies->getCookieHeader(), "better-auth.session_token=t1");
    http->request<std::vector<SessionData>, EmptyContext>(BetterAuthRoute::listSessions);
    // The test never touches the jar itself: the cookie went in with the first reply and out with
    // this request.
    EXPECT_EQ(server.lastRequest()->header("Cookie"), "better-auth.session_token=t1");
}

TEST(SignalBus, DeliversOnlyListedSignalsSentWhileSubscribed) {
    // Atomic because the handlers may run on another thread than the test.
    std::atomic<int> signIns{0};
    std::atomic<int> others{0};
    std::atomic<int> never{0};
    SignalBus::shared().emit(Signal::signIn);  // before listening: lost
    auto subscription =
        SignalBus::shared().listen({Signal::signIn, Signal::signout}, [&](Signal s) {
            if (s == Signal::signIn)
                ++signIns;
            else
                ++others;
        });
    // An empty list means no signals, not all of them.
    auto empty = SignalBus::shared().listen({}, [&](Signal) { ++never; });
    SignalBus::shared().emit(Signal::signIn);
    // Not on the subscriber's list. Had it been delivered, others would reach 2 instead of the 1
    // awaited below.
    SignalBus::shared().emit(Signal::updateUser);
    SignalBus::shared().emit(Signal::signout);
    ASSERT_TRUE(eventually([&] { return signIns == 1 && others == 1; }));
    subscription.cancel();
    SignalBus::shared().emit(Signal::signIn);
    // Gives a wrongly delivered signal time to arrive; without it the counts could be read too
    // early and pass.
    velto::rt::waitForTasksToRest();
    EXPECT_EQ(signIns.load(), 1);
    EXPECT_EQ(never.load(), 0);
    EXPECT_EQ(MiddlewareAction("signIn.email"), MiddlewareAction::signInEmail);
    // Actions compare by their text, so equal ones must hash alike, and the hash is that of the
    // text.
    EXPECT_EQ(std::hash<MiddlewareAction>{}(MiddlewareAction::signInEmail),
              std::hash<std::string>{}("signIn.email"));
    // What the work throws reaches the caller of emitAfter.
    EXPECT_THROW(
        SignalBus::shared().emitAfter(Signal::signIn, [] { throw std::runtime_error("failed"); }),
        std::runtime_error);
}

// Keeps the callback, so the test itself decides when the path changes, and counts starts and
// cancels.
class ScriptedMonitor final : public PathMonitor {
public:
    void start(std::function<void(bool)> update) override {
        ++starts;
        // The parameter hides the member of the same name, hence this->.
        this->update = std::move(update);
    }
    void cancel() override { ++cancels; }
    std::function<void(bool)> update;
    int starts = 0;
    int cancels = 0;
};

TEST(OnlineManager, FollowsThePathOnceMonitoring) {
    auto monitor = std::make_unique<ScriptedMonitor>();
    // Ownership moves to the manager on the next line; this pointer stays good for as long as
    // online lives.
    auto* scripted = monitor.get();
    OnlineManager online(std::move(monitor));
    // Before a first report the state counts as online.
    EXPECT_TRUE(online.isOnline());
    // Stopping what was not started must not reach the monitor, and of the two starts below only
    // the first does.
    online.stopMonitoring();
    EXPECT_EQ(scripted->cancels, 0);
    online.startMonitoring();
    online.startMonitoring();
    EXPECT_EQ(scripted->starts, 1);
    std::vector<bool> seen;
    // The observer is called at once with the present value, which is the first true in seen; the
    // two updates add false and true.
    auto subscription = online.observe([&](bool value) { seen.push_back(value); });
    // Callable only after startMonitoring, as update is an empty function until then.
    scripted->update(false);
    EXPECT_FALSE(online.isOnline());
    scripted->update(true);
    EXPECT_TRUE(online.isOnline());
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true}));
    online.stopMonitoring();
    EXPECT_EQ(scripted->cancels, 1);
}

TEST(OnlineManager, TheRouteTableMonitorReportsAtOnce) {
    NetlinkPathMonitor monitor;
    std::atomic<int> reports{0};
    std::atomic<bool> last{false};
    // Stores last before it raises reports, so a count above zero means that last holds a real
    // report.
    monitor.start([&](bool satisfied) {
        last = satisfied;
        ++reports;
    });
    ASSERT_TRUE(eventually([&] { return reports > 0; }));
    // Comes before last is compared, and before last and reports, which the callback writes to, go
    // out of scope ahead of the monitor.
    monitor.cancel();
    EXPECT_EQ(last.load(), NetlinkPathMonitor::hasDefaultRoute());
}

}  // namespace
}  // namespace betterauth
