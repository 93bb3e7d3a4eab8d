#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>

#include "BetterAuth/OAuthHandler.h"
#include "Velto/App/AppDelegate.h"
#include "Velto/Features/App/AppFeature.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "VeltoCore/AppDomain/SharedGateways.h"
#include "devserver/AuthServer.h"
#include "devserver/TestServer.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "platform/net/URLSession.h"
#include "runtime/Task.h"
#include "runtime/TestStore.h"

namespace velto {
namespace {

using devserver::AuthServer;
using devserver::TestServer;
using platform::URL;

// The browser: loads the sign-in address and returns where it sends the user back to.
std::string followToCallback(const std::string& address) {
    auto configuration = platform::URLSessionConfiguration::ephemeral();
    configuration.httpMaximumRedirects = 0;
    platform::URLSession browser(configuration);
    auto reply = browser.data(platform::URLRequest(*URL::parse(address)));
    return reply.response.value("Location").value_or("");
}

// Changes the first match only and returns the text untouched when there is none: "state="
// replaced by "state=x" turns state=abc into state=xabc.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A browser sign-in against the local authentication server whose callback comes back the way a
// desktop hands links to the running application: the delegate, the root feature, the account
// layer.
class SignInLinkTest : public ::testing::Test {
protected:
    SignInLinkTest() {
        server.route("GET", "/api/models", devserver::Response::json("[]"));
        AuthManagerEnvironment environment;
        auto base = *URL::parse(server.baseURL());
        environment.endpoints = [base] { return client::VeltoAPIEndpoints(base); };
        environment.authEnvironment.keychain = std::make_shared<platform::InMemoryKeychain>();
        environment.authEnvironment.clock = clock;
        environment.authEnvironment.isOnline = [] { return true; };
        environment.authEnvironment.oauth.clock = clock;
        // The sign-in runs on its own task while the test polls for the result, hence the lock.
        // The local callback hides the member of the same name, so the assignment needs this->.
        environment.authEnvironment.oauth.openURL = [this](const std::string& address) {
            auto callback = followToCallback(address);
            std::lock_guard lock(mutex);
            this->callback = callback;
        };
        environment.startNetworkMonitor = false;
        environment.printLine = [](const std::string&) {};
        manager = std::make_unique<AuthManager>(environment);

        store = std::make_unique<rt::TestStore<AppFeature>>(
            AppFeature::State{}, [this](rt::DependencyValues& d) {
                // The accessor dereferences manager when called, not here, so the manager has to
                // outlive the store.
                d.set<AuthClient>(
                    AuthClient::forManager([this]() -> AuthManager& { return *manager; }));
                d.set<core::RuntimeSessionGateway>(core::RuntimeSessionGateway::inert());
            });
        store->exhaustivity = rt::Exhaustivity::off;
        delegate = std::make_unique<AppDelegate>(
            [this](AppFeature::Action a) { store->send(std::move(a)); },
            AppDelegate::Options{.globalInput = false, .out = &out});
    }
    // Lets a pending session settle first, then takes things down from user to used: the
    // delegate's callback sends to the store, and the store's auth client reaches into the
    // manager. The last wait comes before the members go, because the task and the openURL hook
    // hold this.
    ~SignInLinkTest() override {
        store->executor().runUntil([&] { return !manager->authClient().session().isPending(); },
                                   std::chrono::seconds(10));
        delegate.reset();
        store.reset();
        manager.reset();
        rt::waitForTasksToRest();
    }

    // Opens a link as the desktop would and waits until the application has dealt with it.
    void open(const std::string& link) {
        delegate->openURLs({link});
        store->executor().runUntil([&] { return !store->hasEffectsInFlight(); }, store->timeout);
    }
    // Waits for both conditions, since the address can be known before the handler is waiting, and
    // a link opened in between would have no sign-in to answer. On a timeout the result may be
    // empty, which the caller's prefix check catches.
    std::string awaitedCallback() {
        store->executor().runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return !callback.empty() && betterauth::OAuthHandler::isWaiting("velto");
            },
            std::chrono::seconds(10));
        std::lock_guard lock(mutex);
        return callback;
    }

    // Declared before auth, which is built on it and so is destroyed first.
    TestServer server;
    AuthServer auth{server};
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::mutex mutex;
    std::string callback;
    std::ostringstream out;
    std::unique_ptr<AuthManager> manager;
    std::unique_ptr<rt::TestStore<AppFeature>> store;
    std::unique_ptr<AppDelegate> delegate;
};

TEST_F(SignInLinkTest, OnlyTheAwaitedCallbackSignsInAndTheLogShowsNoSecrets) {
    // Detached because signInWithSocial finishes only after this test has opened the callback.
    auto signIn = rt::Task::detached([this] { manager->signInWithSocial("github"); });
    const auto real = awaitedCallback();
    ASSERT_EQ(real.rfind("velto://auth-callback?", 0), 0u) << real;
    // Without a state in the link, the first forgery below would be identical to the real one.
    ASSERT_NE(real.find("state="), std::string::npos);

    // In turn: the right address with an altered state, a session cookie with no state, and the
    // genuine query under another host. None may sign in or use up the wait, or the real link
    // after them would fail.
    const std::string forged[] = {
        replaced(real, "state=", "state=x"),
        "velto://auth-callback?cookie=better-auth.session_token%3Dforged",
        replaced(real, "auth-callback", "open-settings"),
    };
    for (const auto& link : forged) {
        SCOPED_TRACE(link);
        open(link);
        EXPECT_TRUE(betterauth::OAuthHandler::isWaiting("velto"));
        EXPECT_FALSE(manager->isAuthenticated());
    }

    open(real);
    const bool ended =
        store->executor().runUntil([&] { return signIn.isFinished(); }, std::chrono::seconds(10));
    if (!ended) signIn.cancel();  // a callback that never arrives fails the test, not hangs it
    ASSERT_TRUE(ended);
    signIn.value();
    EXPECT_TRUE(store->executor().runUntil([&] { return manager->isAuthenticated(); },
                                           std::chrono::seconds(10)));
    EXPECT_EQ(manager->userEmail(), "github-browser@example.com");
    EXPECT_FALSE(betterauth::OAuthHandler::isWaiting("velto"));

    // One line per link in the order opened, three forged and then the real one, each cut before
    // its query, where the state and cookie are.
    EXPECT_EQ(out.str(),
              "🔗 Deep link received: velto://auth-callback\n"
              "🔗 Deep link received: velto://auth-callback\n"
              "🔗 Deep link received: velto://open-settings\n"
              "🔗 Deep link received: velto://auth-callback\n");
}

TEST_F(SignInLinkTest, HugeLinksWithNoSignInWaitingAreRefusedAndLoggedShort) {
    // 1 << 20 is 1,048,576 characters, and the path is repeated as the state, so each link is over
    // two million long.
    const std::string path(1 << 20, 'p');
    const std::string query = "?cookie=better-auth.session_token%3Dforged&state=" + path;
    for (const auto& host : {"auth-callback", "open-settings"}) {
        SCOPED_TRACE(host);
        // Empties the log of the previous host's line, so the checks below see this link's alone.
        out.str("");
        open("velto://" + std::string(host) + "/" + path + query);
        EXPECT_FALSE(manager->isAuthenticated());
        EXPECT_FALSE(manager->getCookieString());
        const auto line = out.str();
        EXPECT_EQ(line.rfind("🔗 Deep link received: velto://" + std::string(host) + "/ppp", 0), 0u);
        EXPECT_LT(line.size(), 400u);
        EXPECT_EQ(line.find("forged"), std::string::npos);
    }
}

}  // namespace
}  // namespace velto
