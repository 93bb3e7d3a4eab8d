/*
 * Runs the authentication client against a local HTTP server with a scripted account service, and
 * checks what the caller, the cookie store and the cached session each end up with. A sign-in
 * stores its cookie and then sets off a session request on a task, so tests note the request count
 * first and wait for it to grow and the session to settle. Time comes from a test clock that moves
 * only when a test advances it, while waits for network work use real time. Browser sign-ins go
 * through a replaceable function that receives the opened address and may hand a callback back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "BetterAuth/BetterAuthClient.h"
#include "BetterAuth/OAuthHandler.h"
#include "devserver/AuthServer.h"
#include "devserver/TestServer.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "platform/net/URLSession.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/Task.h"
#include "runtime/Uuid.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TricklingReply.h"

namespace betterauth {
namespace {

using velto::devserver::AuthServer;
using velto::devserver::TestServer;
using velto::platform::URL;

// Stands in for the user's browser: loads the address and hands the redirect to the
// application's scheme over as the desktop would.
std::string followToCallback(const std::string& address) {
    auto configuration = velto::platform::URLSessionConfiguration::ephemeral();
    // With no redirects followed, the redirect reply itself comes back and its Location can be
    // read; the application's scheme is nothing an HTTP session could load.
    configuration.httpMaximumRedirects = 0;
    velto::platform::URLSession browser(configuration);
    auto reply = browser.data(velto::platform::URLRequest(*URL::parse(address)));
    return reply.response.value("Location").value_or("");
}

// Waits (real time, as a safety net) for a condition that a task on the network brings about.
bool eventually(const std::function<bool()>& condition) {
    // 2500 rounds of 2 ms give about 5 s. The check after the loop covers a condition that comes
    // true during the last sleep.
    for (int i = 0; i < 2500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Gives each test its own server, keychain, clock and client. The members are initialised in the
// order declared, and makeClient reads the ones above `client`, so `client` has to stay last.
class ClientTest : public testing::Test {
protected:
    void TearDown() override {
        // A refresh still out needs the server, which is destroyed after this returns, so it is
        // let finish before the client goes. The client may be null here, since a test can reset
        // it itself.
        if (client) eventually([&] { return !client->session().isPending(); });
        client.reset();
        velto::rt::waitForTasksToRest();
    }
    // Waits until a session refresh after `before` requests has ended.
    void waitForRefresh(std::size_t before) {
        // The count shows that a new request arrived and the pending flag that its answer has been
        // dealt with; either alone could hold too early. A failed assertion here leaves only this
        // helper, and the test goes on.
        ASSERT_TRUE(eventually(
            [&] { return auth.sessionRequestCount() > before && !client->session().isPending(); }));
    }

    // The first option is the polling interval in seconds and the second the shortest gap between
    // focus refreshes, as the polling test shows with 300 and 5.0.
    std::shared_ptr<BetterAuthClient> makeClient(SessionOptions options = {0, 5.0, true, false}) {
        BetterAuthClient::Environment environment;
        environment.keychain = keychain;
        environment.clock = clock;
        // The lambda holds its own shared pointer to the flag, so a test can switch the network
        // off after the client is made.
        environment.isOnline = [online = online] { return online->load(); };
        environment.oauth.clock = clock;
        environment.oauth.timeout = velto::rt::seconds(120);
        // Runs inside the sign-in call: the address is recorded, then `browser` may deliver the
        // callback before this returns. With `browser` unset nothing answers, and the sign-in
        // waits until its time-out or cancellation.
        environment.oauth.openURL = [this](const std::string& address) {
            opened.push_back(address);
            if (browser) browser(address);
        };
        return BetterAuthClient::make(*URL::parse(server.baseURL()), "velto", service,
                                      CookieStorage::defaultCookiePrefixes(), options, {}, nullptr,
                                      environment);
    }
    void signInWithEmail() {
        auth.addUser("ada@example.com", "correct horse", "Ada");
        // Read before the sign-in, because the refresh it sets off may reach the server before the
        // call returns.
        auto before = auth.sessionRequestCount();
        client->signIn().email({"ada@example.com", "correct horse"});
        waitForRefresh(before);
    }
    // The "state" item of the address a browser sign-in opened.
    static std::string stateOf(const std::string& address) {
        for (const auto& item : URL::parse(address)->queryItems())
            if (item.name == "state") return item.value.value_or("");
        return {};
    }
    // A browser sign-in whose callback (as `browser` hands it over) has no cookie to take: it
    // fails as such and stores none.
    void expectNoCookieTaken() {
        SignInSocialRequest request{"google"};
        request.callbackURL = "velto://auth-callback";
        try {
            // The caller must have set a `browser` that delivers a callback; without one this call
            // would wait on a test clock that nothing here advances.
            client->signIn().social(request);
            ADD_FAILURE() << "expected an error";
        } catch (const BetterAuthLibraryError& e) {
            EXPECT_EQ(e.message, "Failed to extract session cookie from callback URL");
        }
        EXPECT_EQ(client->cookieString(), std::nullopt);
    }
    std::size_t requestsTo(const std::string& path) {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/api/auth" + path;
        return n;
    }

    TestServer server;
    // Holds on to `server` and so must be declared after it.
    AuthServer auth{server};
    std::shared_ptr<velto::platform::Keychain> keychain =
        std::make_shared<velto::platform::InMemoryKeychain>();
    std::shared_ptr<velto::rt::TestClock> clock = std::make_shared<velto::rt::TestClock>();
    std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(true);
    // A fresh id for each fixture keeps entries in a shared keyring apart from those of other
    // tests and runs.
    std::string service = "velto.tests." + velto::rt::Uuid::random().uuidString();
    std::vector<std::string> opened;
    std::function<void(const std::string&)> browser;
    std::shared_ptr<BetterAuthClient> client = makeClient();
};

// A server that answers a byte now and then never lets the transfer's idle limit fire: a
// sign-in, a sign-out or a session fetch still ends at its limit, in the transfer's error, where
// the account page and its buttons would have waited for as long as the server kept it up. The
// routes answered in time work as before.
TEST(TricklingAuthServer, EachRequestEndsAtItsLimit) {
    // One client call with the route it uses, so that the same checks run for each kind of
    // request.
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        std::function<void(BetterAuthClient&)> call;
    };
    const Case cases[] = {
        {"sign-in", "POST", "/api/auth/sign-in/email",
         [](BetterAuthClient& c) { c.signIn().email({"ada@example.com", "correct horse"}); }},
        {"sign-out", "POST", "/api/auth/sign-out", [](BetterAuthClient& c) { c.signOut(); }},
        {"session", "GET", "/api/auth/get-session", [](BetterAuthClient& c) { c.getSession(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestServer server;
        auto clock = std::make_shared<velto::rt::TestClock>();
        BetterAuthClient::Environment environment;
        environment.keychain = std::make_shared<velto::platform::InMemoryKeychain>();
        environment.clock = clock;
        environment.isOnline = [] { return true; };
        // The client is made anew for each case, with its own server, keychain and clock, so
        // neither a cookie nor the time advanced carries over to the next.
        auto client = BetterAuthClient::make(
            *URL::parse(server.baseURL()), "velto",
            "velto.tests." + velto::rt::Uuid::random().uuidString(),
            CookieStorage::defaultCookiePrefixes(), {0, 5.0, true, false}, {}, nullptr, environment);
        server.route(c.method, c.path, velto::testing::tricklingReply());
        std::string failure;
        // The exception is caught inside the timed call and kept as text, so it can be compared
        // once the helper is done.
        velto::testing::endsAtTimeLimit(server, *clock, HTTPClient::requestTimeLimit, [&] {
            try {
                c.call(*client);
            } catch (const std::exception& e) {
                failure = velto::rt::describe(e);
            }
        });
        EXPECT_EQ(failure, "The request timed out.");

        // Set up only after the trickling reply has been tried, so that the same client now meets
        // a working account service on the same paths.
        AuthServer auth{server};
        auth.addUser("ada@example.com", "correct horse", "Ada");
        EXPECT_NO_THROW(client->signIn().email({"ada@example.com", "correct horse"}));
        EXPECT_TRUE(client->getSession().data);
        EXPECT_NO_THROW(client->signOut());
        // The sign-in and sign-out set off session requests of their own; they have to end before
        // this round's server is destroyed.
        EXPECT_TRUE(eventually([&] { return !client->session().isPending(); }));
    }
    velto::rt::waitForTasksToRest();
}

TEST_F(ClientTest, EmailSignInStoresTheCookieAndTheSessionFollows) {
    signInWithEmail();
    auto session = client->session().data();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->user.email, "ada@example.com");
    // "plan" is not a field of the user type; it is looked up by name among the extra data.
    EXPECT_EQ(session->user.pluginData.at("plan").value.stringValue(), "pro");
    EXPECT_EQ(client->cookieString(), "better-auth.session_token=" + *auth.lastSessionToken());
    // The first request is the sign-in, as the session is asked for only after its reply.
    auto request = server.requests().front();
    EXPECT_EQ(request.path, "/api/auth/sign-in/email");
    EXPECT_EQ(request.header("Origin"), server.baseURL());
    EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(ClientTest, ServerErrorsReachTheCallerAndSendNoSignal) {
    auth.addUser("ada@example.com", "correct horse", "Ada");
    try {
        client->signIn().email({"ada@example.com", "wrong"});
        FAIL() << "expected an error";
    } catch (const BetterAuthApiError& e) {
        EXPECT_EQ(e.code, "INVALID_EMAIL_OR_PASSWORD");
        EXPECT_EQ(e.status, 401);
    }
    // A refresh sent by mistake would run on a task, so the count of zero proves something only
    // once all tasks are at rest.
    velto::rt::waitForTasksToRest();
    EXPECT_EQ(auth.sessionRequestCount(), 0u);
    EXPECT_EQ(client->cookieString(), std::nullopt);
}

TEST_F(ClientTest, SignUpThenSignOutClearsCookiesAndSession) {
    client->signUp().email({"new@example.com", "pw", "New"});
    // 0 is the count before the sign-up, whose refresh is the first session request. The
    // sign-out's refresh is the second, hence the wait for more than 1 below.
    waitForRefresh(0);
    ASSERT_TRUE(client->session().data());
    client->signOut();
    waitForRefresh(1);
    EXPECT_EQ(client->session().data(), std::nullopt);
    EXPECT_EQ(client->cookieString(), std::nullopt);
    // Checks the server's side as well: the session has ended there and is not merely forgotten by
    // the client.
    EXPECT_EQ(auth.liveSessionCount(), 0u);
}

TEST_F(ClientTest, SocialSignInWithAnIdentityTokenNeedsNoBrowser) {
    SignInSocialRequest request{"apple"};
    // With an identity token the provider's page is not needed: the reply carries no redirect, and
    // the session follows as after an e-mail sign-in.
    request.idToken = SignInSocialRequest::IDToken{"identity-token"};
    auto reply = client->signIn().social(request);
    waitForRefresh(0);
    EXPECT_TRUE(opened.empty());
    EXPECT_FALSE(reply.data.redirect);
    ASSERT_TRUE(client->session().data());
    // The address is made up of the provider and the token, which shows that both reached the
    // server.
    EXPECT_EQ(client->session().data()->user.email, "apple-identity-token@example.com");
}

TEST_F(ClientTest, BrowserSignInGoesThroughTheProxyAndKeepsTheCallbackCookie) {
    // The callback is delivered while the address is still being opened, so the sign-in must
    // already be registered as waiting by then. The expectation that handleCallback returns true
    // depends on that order.
    browser = [](const std::string& address) {
        auto callback = followToCallback(address);
        EXPECT_EQ(callback.rfind("velto://auth-callback?", 0), 0u) << callback;
        EXPECT_TRUE(OAuthHandler::handleCallback(callback));
    };
    SignInSocialRequest request{"github"};
    request.callbackURL = "velto://auth-callback";
    auto reply = client->signIn().social(request);
    waitForRefresh(0);
    EXPECT_TRUE(reply.data.redirect);
    ASSERT_EQ(opened.size(), 1u);
    auto proxy = URL::parse(opened[0]);
    ASSERT_TRUE(proxy);
    // The opened address is the server's proxy page, not the provider's. It carries the provider's
    // address from the reply as its first item and the state as its second.
    EXPECT_EQ(proxy->path(), "/api/auth/expo-authorization-proxy");
    auto items = proxy->queryItems();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "authorizationURL");
    EXPECT_EQ(items[0].value, *reply.data.url);
    EXPECT_EQ(items[1].name, "state");
    // The cookie came in the callback's query and not in an HTTP reply to this client, yet it ends
    // up stored in the same form.
    EXPECT_EQ(client->cookieString(), "better-auth.session_token=" + *auth.lastSessionToken());
    ASSERT_TRUE(client->session().data());
    EXPECT_EQ(client->session().data()->user.email, "github-browser@example.com");
}

TEST_F(ClientTest, OnlyTheAwaitedCallbackEndsTheBrowserSignIn) {
    // Links on the scheme that are not this sign-in's callback are not taken: the sign-in waits
    // on, and the real callback that follows still signs in.
    struct Forged {
        // A label for failure messages and a function that builds the link from the real state, so
        // that a link can be wrong in one respect alone.
        const char* name;
        std::function<std::string(const std::string& state)> callback;
    };
    const Forged forged[] = {
        {"no state",
         [](const std::string&) {
             return std::string("velto://auth-callback?cookie=better-auth.session_token%3Dforged");
         }},
        {"other state",
         [](const std::string&) {
             return std::string(
                 "velto://auth-callback?cookie=better-auth.session_token%3Dforged&state=guess");
         }},
        {"other host",
         [](const std::string& state) {
             // Carries the right state, so only the host tells it apart from the awaited callback.
             return "velto://start-session?cookie=better-auth.session_token%3Dforged&state=" +
                    state;
         }},
        {"no query", [](const std::string&) { return std::string("velto://auth-callback"); }},
    };
    browser = [&](const std::string& address) {
        std::string state;
        for (const auto& item : URL::parse(address)->queryItems())
            if (item.name == "state") state = *item.value;
        // The real callback is fetched first but held back until each forged link has been
        // refused, so it also proves that the refusals did not use up the wait.
        auto callback = followToCallback(address);
        for (const auto& f : forged) {
            EXPECT_FALSE(OAuthHandler::handleCallback(f.callback(state))) << f.name;
            EXPECT_TRUE(OAuthHandler::isWaiting("velto")) << f.name;
        }
        EXPECT_TRUE(OAuthHandler::handleCallback(callback));
    };
    SignInSocialRequest request{"google"};
    request.callbackURL = "velto://auth-callback";
    client->signIn().social(request);
    waitForRefresh(0);
    EXPECT_EQ(client->cookieString(), "better-auth.session_token=" + *auth.lastSessionToken());
    EXPECT_FALSE(OAuthHandler::isWaiting("velto"));
    // The sign-in is over, so even a link with the right scheme and host finds no one waiting.
    EXPECT_FALSE(OAuthHandler::handleCallback("velto://auth-callback?cookie=x&state=y"));
}

TEST_F(ClientTest, TheAwaitedCallbackWithoutACookieEndsTheSignInWithAnError) {
    // An empty cookie stores nothing: taking it would end the sign-in as a success that signed
    // no one in.
    for (std::string cookieItem :
         {"", "&cookie", "&cookie=", "&cookie=%20%20", "&cookie=&cookie=x"}) {
        SCOPED_TRACE(cookieItem);
        browser = [&](const std::string& address) {
            // The state is right and the scheme and host differ from the callback URL in letter
            // case only, so the link is taken. The error then comes from the cookie, not from a
            // callback that failed to match.
            EXPECT_TRUE(OAuthHandler::handleCallback(
                "VELTO://Auth-Callback?state=" + stateOf(address) + cookieItem));
        };
        expectNoCookieTaken();
        EXPECT_FALSE(OAuthHandler::isWaiting("velto"));
    }
}

// A callback carrying more than a browser keeps of one site (a cookie over 4096 bytes with its
// attributes, or more than 50 cookies) is no session the server set: the sign-in fails and the
// keyring stays as it was, where all of it went there before. A real callback after it is kept
// there as usual.
TEST_F(ClientTest, ACallbackCookieBeyondWhatABrowserKeepsIsRefusedAndNothingIsStored) {
    if (!std::getenv("VELTO_TEST_KEYRING_DIR"))
        GTEST_SKIP() << "no private keyring (run under scripts/test-env)";
    // The client from the fixture's construction uses the in-memory keychain, so it is made again
    // once the real one is in place.
    keychain = velto::platform::Keychain::secretService();
    client = makeClient();
    // The service and key the client stores under, so the test can read the keyring itself and not
    // rely on the client's view of it.
    const velto::platform::KeychainItemKey stored{service, CookieStorage::keychainKey,
                                                  std::nullopt};
    const std::string name = "better-auth.session_token=";
    std::string many;
    // Builds "c0=v; Path=/, c1=v; Path=/" and so on up to c50, which is 51 cookies, one more than
    // the 50 allowed.
    for (int i = 0; i < 51; ++i) many += (i ? ", c" : "c") + std::to_string(i) + "=v; Path=/";
    // The middle case is one byte over the limit: the name with its "=" takes 26 bytes and ";
    // Path=/" takes 8, so 4097 - 26 - 8 = 4063 letters fill the rest.
    const struct {
        const char* what;
        std::string cookie;
    } cases[] = {
        {"a cookie of 1 MB", name + std::string(std::size_t{1} << 20, 'a')},
        {"a cookie of 4097 bytes", name + std::string(4097 - name.size() - 8, 'a') + "; Path=/"},
        {"51 cookies", many},
    };
    // Encodes just the characters of these cookies that need it here: "=", "," and the space. It
    // is no general query encoder.
    const auto queryValue = [](const std::string& text) {
        std::string out;
        for (char ch : text)
            out += ch == '=' ? "%3D" : ch == ',' ? "%2C" : ch == ' ' ? "%20" : std::string(1, ch);
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        browser = [&](const std::string& address) {
            const auto callback = "velto://auth-callback?state=" + stateOf(address) +
                                  "&cookie=" + queryValue(c.cookie);
            // The link is the awaited callback and is taken as such; the refusal comes afterwards,
            // as the error the sign-in throws.
            EXPECT_TRUE(OAuthHandler::handleCallback(callback));
        };
        expectNoCookieTaken();
        EXPECT_EQ(keychain->read(stored), std::nullopt);
    }

    browser = [](const std::string& address) {
        EXPECT_TRUE(OAuthHandler::handleCallback(followToCallback(address)));
    };
    SignInSocialRequest request{"google"};
    request.callbackURL = "velto://auth-callback";
    client->signIn().social(request);
    waitForRefresh(0);
    const auto kept = keychain->read(stored);
    // The entry is removed before the assertions, so a failing one does not leave it in the
    // keyring.
    keychain->remove(stored);
    ASSERT_TRUE(kept);
    EXPECT_NE(kept->find(*auth.lastSessionToken()), std::string::npos);
    EXPECT_EQ(client->cookieString(), name + *auth.lastSessionToken());
}

TEST_F(ClientTest, BrowserSignInEndsOnTimeOutAndOnCancellation) {
    SignInSocialRequest request{"google"};
    request.callbackURL = "velto://auth-callback";
    // The task refers to the local `request`, so the test has to wait for its end, as value()
    // does, before that goes out of scope. `browser` is unset, so no callback arrives.
    auto task = velto::rt::Task::detached([&] { client->signIn().social(request); });
    for (int i = 0; i < 500 && !OAuthHandler::isWaiting("velto"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // safety net for the server
    // The clock may move only once the sign-in is waiting; advanced sooner, the time would pass
    // before the wait had begun.
    ASSERT_TRUE(OAuthHandler::isWaiting("velto"));
    // One second more than the 120 s that makeClient sets as the time-out.
    clock->advance(velto::rt::seconds(121));
    try {
        task.value();
        FAIL() << "expected a time-out";
    } catch (const BetterAuthLibraryError& e) {
        EXPECT_EQ(e.message, "Browser sign-in timed out");
    }

    auto cancelled = velto::rt::Task::detached([&] { client->signIn().social(request); });
    for (int i = 0; i < 500 && !OAuthHandler::isWaiting("velto"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancelled.cancel();
    // Cancelling surfaces as the task's own cancellation error, not as the library error that a
    // time-out gives. The wait is given up too, so the scheme is free for a later sign-in.
    EXPECT_THROW(cancelled.value(), velto::rt::CancellationError);
    EXPECT_FALSE(OAuthHandler::isWaiting("velto"));
    EXPECT_EQ(client->cookieString(), std::nullopt);
}

TEST_F(ClientTest, BrowserSignInWithoutCallbackURLOpensNothing) {
    try {
        // Only the provider is given. Without a callback URL there is no scheme to wait on, so the
        // call fails before any address is opened.
        client->signIn().social({"github"});
        FAIL();
    } catch (const BetterAuthLibraryError& e) {
        EXPECT_EQ(e.message, "Failed to create scheme from the callbackURL, received nil");
    }
    EXPECT_TRUE(opened.empty());
}

// One session request at a time, and a refresh asked for while one is out is not lost: here the
// sign-in's, asked for once its cookie is stored. The answer out, given for the cookies before
// it, is set aside and the session asked for once more.
TEST_F(ClientTest, ARefreshAskedForWhileOneIsOutAsksAgainWhenItEnds) {
    auth.addUser("ada@example.com", "correct horse", "Ada");
    auth.stallSessionRoute(true);
    auto first = velto::rt::Task::detached([&] { client->session().refresh(); });
    // Waits until the first request has reached the server, so it surely went out before the
    // sign-in stored a cookie.
    ASSERT_TRUE(eventually([&] { return auth.sessionRequestCount() == 1; }));
    EXPECT_TRUE(client->session().isPending());
    client->signIn().email({"ada@example.com", "correct horse"});
    client->session().refresh();  // returns at once
    // Still one request: the second refresh has only been noted, and it did not wait for the
    // stalled one.
    EXPECT_EQ(auth.sessionRequestCount(), 1u);
    // The stall is lifted for later requests before the held one is released; in the other order
    // the repeated request could be held in its turn.
    auth.stallSessionRoute(false);
    server.releaseStall();
    // The first refresh also carries out the repeat, so after the join the session is already the
    // one for the new cookie.
    first.join();
    ASSERT_TRUE(client->session().data()) << "the answer for no cookie stood";
    EXPECT_EQ(client->session().data()->user.email, "ada@example.com");
    EXPECT_EQ(client->session().error(), std::nullopt);
    EXPECT_TRUE(eventually([&] { return !client->session().isPending(); }));
}

// The session set directly (as a sign-out does) while a refresh is out: the answer, given for
// the cookies before, does not bring the session back, and nothing is asked again.
TEST_F(ClientTest, ARefreshOutWhenTheSessionIsSetDirectlyIsSetAside) {
    signInWithEmail();
    const auto before = auth.sessionRequestCount();
    auth.stallSessionRoute(true);
    auto poll = velto::rt::Task::detached([&] { client->session().refresh(); });
    // The refresh has to be out before the session is set below, or there would be no late answer
    // to set aside.
    ASSERT_TRUE(eventually([&] { return auth.sessionRequestCount() == before + 1; }));
    client->session().updateSession(std::nullopt);
    auth.stallSessionRoute(false);
    server.releaseStall();
    poll.join();
    EXPECT_EQ(client->session().data(), std::nullopt);
    EXPECT_FALSE(client->session().isPending());
    // Unlike a refresh asked for meanwhile, setting the session directly calls for no second
    // request, so the count stays at the one that was stalled.
    EXPECT_EQ(auth.sessionRequestCount(), before + 1);
}

TEST_F(ClientTest, OnlyUnauthorisedOrForbiddenRepliesClearTheSession) {
    // A status forced on the session route and whether the cached session outlives it.
    struct Case {
        int status;
        bool keeps;
    };
    for (auto c : {Case{401, false}, Case{403, false}, Case{500, true}, Case{404, true}}) {
        // Each case starts from a new client and a new sign-in, since a 401 or 403 before it has
        // cleared the session.
        client = makeClient();
        auth.forceSessionStatus(std::nullopt);
        signInWithEmail();
        ASSERT_TRUE(client->session().data());
        auth.forceSessionStatus(c.status);
        client->session().refresh();
        // refresh() does its request on the calling thread when no other is out, so the outcome
        // can be read at once.
        EXPECT_EQ(client->session().data().has_value(), c.keeps) << c.status;
        auto error = client->session().error();
        ASSERT_TRUE(error && error->asApiError()) << c.status;
        EXPECT_EQ(error->asApiError()->status, c.status);
        auth.forceSessionStatus(std::nullopt);
        if (c.keeps) {
            // A good answer after the failure clears the error as well, so a passing server fault
            // leaves no trace.
            client->session().refresh();
            EXPECT_EQ(client->session().error(), std::nullopt);
        }
    }
}

TEST_F(ClientTest, RepliesThatRedirectAreRefusedAndNothingGoesElsewhere) {
    // Another server on this host (the cookie jar picks cookies by host, not port) that would
    // hand out its own user's session.
    TestServer elsewhere;
    // Takes any method and path and answers with a body that would serve as a session reply and as
    // a sign-in reply, so a followed redirect would show up as the wrong user.
    elsewhere.route("", "*", velto::devserver::Response::json(R"({
        "session": {"id": "s2", "token": "t2", "userId": "u2", "expiresAt": "2099-01-01T00:00:00Z",
                    "createdAt": "2020-01-01T00:00:00Z", "updatedAt": "2020-01-01T00:00:00Z"},
        "user": {"id": "u2", "email": "mallory@example.com", "name": "Mallory",
                 "emailVerified": true, "createdAt": "2020-01-01T00:00:00Z",
                 "updatedAt": "2020-01-01T00:00:00Z"},
        "token": "t2", "redirect": false})"));
    signInWithEmail();
    // Kept from the good sign-in, to be compared after each refused reply.
    const auto cookie = client->cookieString();
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    for (auto c : {Case{"GET", "/get-session", 307}, Case{"GET", "/get-session", 302},
                   Case{"POST", "/sign-in/email", 307}, Case{"POST", "/sign-in/email", 308},
                   Case{"POST", "/sign-in/email", 303}}) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.status));
        const std::string path = std::string("/api/auth") + c.path;
        // Replaces the account service's answer on this path. The path is the same on the other
        // server, so following the redirect would reach a route that answers.
        server.route(c.method, path,
                     velto::devserver::Response::redirect(elsewhere.url(path), c.status));
        if (std::string(c.method) == "GET") {
            client->session().refresh();
        } else {
            // A sign-in reports the refusal to its caller, while the refresh above throws nothing;
            // in both cases the session and cookie stay as they were.
            EXPECT_THROW(client->signIn().email({"ada@example.com", "correct horse"}),
                         BetterAuthLibraryError);
        }
        ASSERT_TRUE(client->session().data());
        EXPECT_EQ(client->session().data()->user.email, "ada@example.com");
        EXPECT_EQ(client->cookieString(), cookie);
    }
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(ClientTest, NoRefreshWhileOffline) {
    signInWithEmail();
    auto before = auth.sessionRequestCount();
    *online = false;
    client->session().refresh();
    // The refresh is skipped, not put off, and being offline is no reason to drop the session
    // already held.
    EXPECT_EQ(auth.sessionRequestCount(), before);
    EXPECT_TRUE(client->session().data());
}

TEST_F(ClientTest, PollsWhileSignedInAndRateLimitsFocusRefreshes) {
    // Set up before the client is made, because the line about polling is logged while it is being
    // made.
    velto::testing::LogCapture logs;
    // The log names the times as they read ("5 min", "3 s").
    auto logged = [&](const std::string& line) { return logs.count(line); };
    client = makeClient({300, 5.0, true, false});
    EXPECT_EQ(logged("Starting session polling with interval: 5 min"), 1);
    clock->advance(velto::rt::seconds(300));
    EXPECT_EQ(auth.sessionRequestCount(), 0u);  // no session: the poll skips
    signInWithEmail();
    auto afterSignIn = auth.sessionRequestCount();
    // The gap is measured from the refresh that followed the sign-in: 3 s is under the limit of 5
    // s, so no request goes out.
    clock->advance(velto::rt::seconds(3));
    client->session().refreshOnFocus();
    EXPECT_EQ(auth.sessionRequestCount(), afterSignIn);
    EXPECT_EQ(logged("Rate limiting focus refresh: 3 s < 5 s"), 1);
    // Now 3 + 2 = 5 s have passed. The limit itself is enough, as only a shorter gap is held back.
    clock->advance(velto::rt::seconds(2));
    client->session().refreshOnFocus();
    EXPECT_EQ(auth.sessionRequestCount(), afterSignIn + 1);
    // One more interval, from 305 s to 605 s on the clock, brings one poll. Its request runs on a
    // task, so it is waited for before the exact count is checked.
    clock->advance(velto::rt::seconds(300));
    waitForRefresh(afterSignIn + 1);
    EXPECT_EQ(auth.sessionRequestCount(), afterSignIn + 2);
}

TEST_F(ClientTest, SessionLogsCarryNoTokenOrCookie) {
    std::vector<std::string> messages;
    // Lets debug messages through as well, so the check covers the most talkative setting. The
    // level is shared by the whole process and is put back below.
    velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::debug);
    {
        velto::rt::ScopedLogSink sink(
            [&](const velto::rt::Logger::Record& r) { messages.push_back(r.message); });
        signInWithEmail();
        client->session().refresh();
    }
    velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::info);
    auto token = *auth.lastSessionToken();
    // Without this the loop would pass when nothing had been logged at all.
    ASSERT_FALSE(messages.empty());
    for (const auto& m : messages) EXPECT_EQ(m.find(token), std::string::npos) << m;
}

// Leaves a mark on both sides of a request: the action's name in a header that the server can see,
// and an entry in the reply's context that the caller can see.
class HeaderPlugin final : public Pluggable {
public:
    void processRequest(const MiddlewareAction& action, HTTPRequestContext& context) override {
        context.headers["X-Plugin"] = action.name;
    }
    void processResponse(const MiddlewareAction&, HTTPResponseContext& context) override {
        context.meta["seenBy"] = AnyCodable::fromLiteral("plugin");
    }
};

class HeaderPluginFactory final : public PluginFactory {
public:
    // The registry tells plugins apart by this id, so a second factory with the same one adds
    // nothing.
    std::string pluginID() const override { return "header"; }
    std::shared_ptr<Pluggable> create(BetterAuthClient&) const override {
        return std::make_shared<HeaderPlugin>();
    }
};

TEST_F(ClientTest, PluginsSeeOnlyRequestsWithAnAction) {
    client = BetterAuthClient::make(
        *URL::parse(server.baseURL()), "velto", service, CookieStorage::defaultCookiePrefixes(),
        {0, 5.0, true, false},
        {std::make_shared<HeaderPluginFactory>(), std::make_shared<HeaderPluginFactory>()}, nullptr,
        {keychain, clock, [] { return true; }, {}});
    // The factory was passed twice, yet one plugin is registered.
    EXPECT_EQ(client->pluginRegistry()->plugins().size(), 1u);
    auth.addUser("ada@example.com", "correct horse", "Ada");
    auto reply = client->signIn().email({"ada@example.com", "correct horse"});
    ASSERT_TRUE(reply.data);
    EXPECT_EQ(reply.context.meta.at("seenBy").value.stringValue(), "plugin");
    // This call has no action name, so the plugin is passed over and the header is missing from
    // its request.
    client->listAccounts();
    auto requests = server.requests();
    EXPECT_EQ(requests.front().header("X-Plugin"), "signIn.email");
    EXPECT_EQ(requests.back().header("X-Plugin"), std::nullopt);
}

TEST_F(ClientTest, SubObjectsFailOnceTheClientIsGone) {
    // Made from the client but does not keep it alive: after the reset below the call finds it
    // gone and throws before any request is sent.
    auto signIn = std::make_shared<BetterAuthClient::SignIn>(client);
    client.reset();
    try {
        signIn->email({"a@b", "c"});
        FAIL();
    } catch (const BetterAuthLibraryError& e) {
        EXPECT_EQ(e.message, "Client deallocated");
    }
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(ClientTest, LinkedAccountsAndSessionsList) {
    signInWithEmail();
    auto accounts = client->listAccounts().data;
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].provider, "credential");
    EXPECT_EQ(client->listSessions().data.size(), 1u);
    // The second option turns into the disableRefresh query item, which the server's last request
    // shows.
    auto query = client->getSession(GetSessionOptions{std::nullopt, true});
    EXPECT_TRUE(query.data);
    EXPECT_EQ(server.lastRequest()->query, "disableRefresh=true");
}

// The cookie survives a restart of the client through the real Secret Service.
TEST_F(ClientTest, CookiesSurviveARestartThroughTheKeyring) {
    if (!std::getenv("VELTO_TEST_KEYRING_DIR"))
        GTEST_SKIP() << "no private keyring (run under scripts/test-env)";
    keychain = velto::platform::Keychain::secretService();
    client = makeClient();
    signInWithEmail();
    auto cookie = client->cookieString();
    ASSERT_TRUE(cookie);
    // The first client is destroyed before the second is made, so the cookie can only have come
    // from the keyring.
    client.reset();

    client = makeClient();
    EXPECT_EQ(client->cookieString(), cookie);
    // Only the cookie is kept between runs. The session itself is empty until a refresh asks the
    // server for it with that cookie.
    EXPECT_FALSE(client->session().data());
    client->session().refresh();
    ASSERT_TRUE(client->session().data());
    EXPECT_EQ(client->session().data()->user.email, "ada@example.com");
    // The service name is new for each test, so no later run would overwrite or remove this entry.
    keychain->remove({service, CookieStorage::keychainKey, std::nullopt});
}

}  // namespace
}  // namespace betterauth
