#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "BetterAuth/OAuthHandler.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "Velto/Services/Auth/DeviceIdentifier.h"
#include "Velto/Services/Auth/KeychainManager.h"
#include "Velto/Services/Modes/ModesServices.h"
#include "devserver/ModesServer.h"
#include "devserver/AuthServer.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "platform/net/URLSession.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "runtime/Uuid.h"
#include "tests/Velto/Services/Modes/ModesTestSupport.h"
#include "tests/support/StoppedKeyring.h"

namespace velto {
namespace {

using devserver::AuthServer;
using devserver::TestServer;
using platform::InMemoryKeychain;
using platform::URL;

// Waits (real time, as a safety net) for what a task on the network brings about: a browser
// sign-in is several requests, which on two loaded cores under the sanitizers once went past 5 s.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// The user's browser: loads the address and hands the redirect to the application's scheme
// over as the desktop's URL handler would.
void browse(const std::string& address) {
    auto configuration = platform::URLSessionConfiguration::ephemeral();
    configuration.httpMaximumRedirects = 0;
    platform::URLSession browser(configuration);
    auto reply = browser.data(platform::URLRequest(*URL::parse(address)));
    AuthManager::handleOpenURL(reply.response.value("Location").value_or(""));
}

class AccountTest : public ::testing::Test {
protected:
    AccountTest() {
        server.route("GET", "/api/models", devserver::Response::json("[]"));
        manager = makeManager();
    }
    void TearDown() override {
        if (manager) eventually([&] { return !manager->authClient().session().isPending(); });
        manager.reset();
        rt::waitForTasksToRest();
    }

    std::unique_ptr<AuthManager> makeManager() {
        AuthManagerEnvironment environment;
        environment.bundleIdentifier = bundleIdentifier;
        auto base = *URL::parse(server.baseURL());
        environment.endpoints = [base] { return client::VeltoAPIEndpoints(base); };
        environment.authEnvironment.keychain = keychainInUse;
        environment.authEnvironment.clock = clock;
        environment.authEnvironment.isOnline = [] { return true; };
        environment.authEnvironment.oauth.clock = clock;
        environment.authEnvironment.oauth.openURL = [this](const std::string& address) {
            if (browser) browser(address);
        };
        environment.setCrashReportingUser = [this](const std::optional<CrashReportingUser>& u) {
            std::lock_guard lock(recordMutex);
            crashUsers.push_back(u);
        };
        environment.startNetworkMonitor = false;
        environment.printLine = [this](const std::string& line) {
            std::lock_guard lock(recordMutex);
            printed.push_back(line);
        };
        return std::make_unique<AuthManager>(environment);
    }
    void signInWithGitHub() {
        manager->signInWithSocial("github");
        ASSERT_TRUE(eventually(
            [&] { return manager->isAuthenticated() && !manager->linkedAccounts().empty(); }));
    }
    std::optional<CrashReportingUser> lastCrashUser() {
        std::lock_guard lock(recordMutex);
        return crashUsers.empty() ? std::nullopt : crashUsers.back();
    }

    TestServer server;
    AuthServer auth{server};
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    // The keychain and bundle identifier (whose ".auth" service holds the cookies) of the next
    // manager.
    std::shared_ptr<platform::Keychain> keychainInUse = keychain;
    std::string bundleIdentifier = "app.velto.Velto";
    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    std::function<void(const std::string&)> browser = browse;
    std::mutex recordMutex;
    std::vector<std::optional<CrashReportingUser>> crashUsers;
    std::vector<std::string> printed;
    std::unique_ptr<AuthManager> manager;
};

TEST_F(AccountTest, LaunchWithoutASession) {
    manager->initialize();
    EXPECT_TRUE(manager->isInitialized());
    EXPECT_FALSE(manager->isLoading());
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_EQ(manager->getCookieString(), std::nullopt);
    try {
        manager->authenticatedClient();
        FAIL();
    } catch (const AuthError& e) {
        EXPECT_EQ(e.description(), "Please sign in to use cloud features.");
    }
}

TEST_F(AccountTest, BrowserSignInSignsInAndAuthenticatesTheServerClient) {
    signInWithGitHub();
    EXPECT_FALSE(manager->isLoading());
    EXPECT_EQ(manager->error(), std::nullopt);
    EXPECT_EQ(manager->userEmail(), "github-browser@example.com");
    EXPECT_EQ(manager->primaryProvider(), "github");
    auto crash = lastCrashUser();
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->email, "github-browser@example.com");
    {
        std::lock_guard lock(recordMutex);
        EXPECT_EQ(printed.back(), "📋 Fetched 1 linked accounts: [\"github\"]");
    }
    auto cookie = manager->getCookieString();
    ASSERT_TRUE(cookie);
    EXPECT_EQ(*cookie, std::string(AuthServer::sessionCookieName) + "=" + *auth.lastSessionToken());

    auto api = manager->authenticatedClient();
    EXPECT_EQ(api, manager->authenticatedClient());
    api->models_list(client::Operations::Models_list::Input{});
    EXPECT_EQ(server.lastRequest()->path, "/api/models");
    EXPECT_EQ(server.lastRequest()->header("Cookie"), cookie);
}

TEST_F(AccountTest, ALaterLaunchRestoresTheSessionFromTheKeychain) {
    signInWithGitHub();
    manager.reset();
    manager = makeManager();
    manager->initialize();
    EXPECT_TRUE(manager->isAuthenticated());
    EXPECT_TRUE(manager->isInitialized());
    EXPECT_TRUE(manager->authenticatedClient());
}

// A keychain that cannot be read at launch signs nobody out: the server is not asked with no
// cookies, and the stored session comes back once the keychain answers.
TEST_F(AccountTest, AnUnreadableKeychainAtLaunchKeepsTheSessionForWhenItAnswers) {
    signInWithGitHub();
    manager.reset();
    keychain->failReads(platform::KeychainStatus::authFailed);
    manager = makeManager();
    const auto asked = auth.sessionRequestCount();
    manager->initialize();
    EXPECT_TRUE(manager->isInitialized());
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_EQ(auth.sessionRequestCount(), asked);

    keychain->failReads(std::nullopt);
    manager->initialize();
    EXPECT_TRUE(manager->isAuthenticated());
    EXPECT_EQ(manager->userEmail(), "github-browser@example.com");
}

// The launch with the keyring daemon stopped (a hung one that owns its bus name): the manager
// made on the main thread on first use, as a file transcription's cookie lookup makes it, holds
// no later main-thread event; the stored session is restored once the keyring answers.
TEST_F(AccountTest, ALaunchWithAStoppedKeyringHoldsNoMainThreadEvent) {
    using namespace std::chrono_literals;
    const auto daemon = testing::StoppedKeyring::daemonPid();
    if (!daemon) GTEST_SKIP() << "no private keyring (run under scripts/test-env)";
    keychainInUse = platform::Keychain::secretService();
    bundleIdentifier = "velto.tests." + rt::Uuid::random().uuidString();
    manager = makeManager();
    signInWithGitHub();
    const auto cookie = manager->getCookieString();
    manager.reset();
    rt::waitForTasksToRest();
    {
        rt::ManualMainExecutor main;  // this thread is the main thread
        rt::ScopedMainExecutor scoped(main);
        testing::StoppedKeyring keyring(daemon, 3s);
        std::optional<std::string> looked = "not looked up";
        std::optional<bool> tickedWhileStopped;
        main.post([&] {
            manager = makeManager();
            looked = manager->getCookieString();
        });
        main.post([&] { tickedWhileStopped = keyring.stopped(); });
        main.drain();
        EXPECT_EQ(looked, std::nullopt);
        EXPECT_EQ(tickedWhileStopped, true) << "the main thread waited for the keyring";
        keyring.resume();
        rt::Task::detached([&] { manager->initialize(); }).join();
        // The restored session's linked-accounts load asks this executor whether it runs on
        // the main thread; it has to end before the executor goes.
        EXPECT_TRUE(main.settle());
    }
    EXPECT_TRUE(manager->isAuthenticated());
    EXPECT_EQ(manager->getCookieString(), cookie);
    keychainInUse->remove(
        {bundleIdentifier + ".auth", betterauth::CookieStorage::keychainKey, std::nullopt});
}

TEST_F(AccountTest, SignInWithAppleGoesThroughTheBrowser) {
    std::vector<std::string> opened;
    browser = [&](const std::string& address) {
        opened.push_back(address);
        browse(address);
    };
    manager->signInWithApple();
    ASSERT_TRUE(eventually([&] { return manager->isAuthenticated(); }));
    EXPECT_EQ(manager->userEmail(), "apple-browser@example.com");
    ASSERT_EQ(opened.size(), 1u);
    auto body = nlohmann::json::parse(server.requests().front().body);
    EXPECT_EQ(body, nlohmann::json::parse(
                        R"({"provider":"apple","callbackURL":"velto://auth-callback"})"));
}

TEST_F(AccountTest, SignInFailuresAreShownAndThrown) {
    EXPECT_THROW(manager->signInWithSocial("myspace"), betterauth::BetterAuthApiError);
    EXPECT_EQ(manager->error(),
              AuthError::networkError("Use a different sign-in method or contact support."));
    EXPECT_FALSE(manager->isLoading());

    // A forged callback is not taken; the sign-in waits until it times out.
    browser = [this](const std::string&) {
        EXPECT_FALSE(AuthManager::handleOpenURL(
            "velto://auth-callback?cookie=better-auth.session_token%3Dx"));
        clock->advance(rt::seconds(600));
    };
    EXPECT_THROW(manager->signInWithSocial("google"), betterauth::BetterAuthLibraryError);
    EXPECT_EQ(manager->error(),
              AuthError::networkError("BetterAuthLibraryError: Browser sign-in timed out"));
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_EQ(manager->authClient().cookieString(), std::nullopt);
}

// A sign-in left in the browser is replaced by the next one, whose wait the older one's end
// does not cut short; given up, the newest ends the loading without an error.
// Signing in as someone else with no sign-out between: the session store publishes the other
// user's session while one is signed in. That is another account, not a refresh of this one.
TEST_F(AccountTest, SigningInAsSomeoneElseWithoutASignOutIsANewAccount) {
    signInWithGitHub();
    const auto first = manager->authenticatedClient();
    manager->signInWithSocial("google");
    ASSERT_TRUE(eventually([&] { return manager->userEmail() == "google-browser@example.com"; }));
    // The syncs tell accounts apart by the client each sign-in hands out.
    EXPECT_NE(manager->authenticatedClient().get(), first.get());
    EXPECT_TRUE(eventually([&] { return manager->primaryProvider() == "google"; }));
    const auto accounts = manager->linkedAccounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].provider, "google");
    const auto crash = lastCrashUser();
    ASSERT_TRUE(crash);
    EXPECT_EQ(crash->email, "google-browser@example.com");
}

// The cookie jar is shared: a run still holding the client of a session that ended (someone
// else signed in, or their cookie just arrived and the session has not changed yet) never sends
// the next session's cookie with it; the client handed out now does.
TEST_F(AccountTest, AFormerSessionsClientNeverSendsTheNextSessionsCookie) {
    signInWithGitHub();
    const auto first = manager->authenticatedClient();
    const auto models = [](const std::shared_ptr<const client::Client>& api) {
        api->models_list(client::Operations::Models_list::Input{});
    };
    const auto sentModels = [&] {
        std::size_t count = 0;
        for (const auto& request : server.requests()) count += request.path == "/api/models";
        return count;
    };
    models(first);
    ASSERT_EQ(sentModels(), 1u);

    // The next sign-in's cookie is in the jar before its session is.
    manager->authClient().cookieStorage()->storeSetCookieHeader(
        std::string(AuthServer::sessionCookieName) + "=arrived-first; Path=/",
        *URL::parse(server.baseURL()));
    EXPECT_THROW(models(first), std::exception);
    EXPECT_EQ(sentModels(), 1u);

    manager->signInWithSocial("google");
    ASSERT_TRUE(eventually([&] { return manager->primaryProvider() == "google"; }));
    EXPECT_THROW(models(first), std::exception);
    EXPECT_EQ(sentModels(), 1u);

    const auto second = manager->authenticatedClient();
    models(second);
    ASSERT_EQ(sentModels(), 2u);
    EXPECT_EQ(server.lastRequest()->header("Cookie"), manager->getCookieString());

    // The same account signing in anew gets a new cookie, and a client that sends it.
    const auto token = auth.lastSessionToken();
    manager->signInWithSocial("google");
    ASSERT_TRUE(eventually([&] {
        return auth.lastSessionToken() != token && manager->getCookieString() &&
               manager->getCookieString()->find(*auth.lastSessionToken()) != std::string::npos;
    }));
    ASSERT_TRUE(eventually([&] { return manager->authenticatedClient() != second; }));
    models(manager->authenticatedClient());
    ASSERT_EQ(sentModels(), 3u);
    EXPECT_EQ(server.lastRequest()->header("Cookie"), manager->getCookieString());
}

// The vocabulary sync on this account manager, its store on a real file and its run on a task of
// its own, as the application runs it.
class AccountSyncTest : public AccountTest {
protected:
    AccountSyncTest() {
        ModesServices::Options o;
        o.executor = &store.executor;
        o.isConnected = [this] { return online.load(); };
        o.addConnectionObserver = [](std::function<void()>) { return std::shared_ptr<void>(); };
        o.authenticatedClient = [this]() -> std::shared_ptr<const client::APIProtocol> {
            return manager->authenticatedClient();
        };
        o.accountId = [this] { return manager->accountId(); };
        o.defaults = platform::UserDefaults::inMemory();
        services = std::make_shared<ModesServices>(container, o);
    }
    void TearDown() override {
        services.reset();
        EXPECT_TRUE(store.executor.settle());
        AccountTest::TearDown();
    }
    bool listAsked() const {
        for (const auto& r : server.requests())
            if (r.method == "GET" && r.path == "/api/vocabulary") return true;
        return false;
    }

    // Runs `work` on a task of its own while this thread serves as the main thread.
    void runOnTask(std::function<void()> work) {
        auto running = rt::Task::detached(std::move(work));
        ASSERT_TRUE(store.executor.runUntil([&] { return running.isFinished(); }));
        running.join();
    }
    std::vector<devserver::RecordedRequest> posts(const std::string& path) const {
        std::vector<devserver::RecordedRequest> out;
        for (const auto& r : server.requests())
            if (r.method == "POST" && r.path == path) out.push_back(r);
        return out;
    }

    testing::ModesStore store;
    platform::persistence::ModelContainer container = store.open();
    devserver::ModesServer modes{server};
    std::atomic<bool> online = true;
    std::shared_ptr<ModesServices> services;
};

// Custom modes and vocabulary: how a change is made (its item's id as the server names it), how
// the queue is drained, and where the server keeps the item.
struct QueuedKind {
    const char* name;
    std::string route;
    std::function<std::string(ModesServices&, const std::string&)> change;
    std::function<void(ModesServices&)> drain;
    std::function<std::size_t(ModesServices&)> queued;
    std::function<bool(const devserver::ModesServer&, const std::string&)> onServer;
    friend void PrintTo(const QueuedKind& kind, std::ostream* os) { *os << kind.name; }
};

const QueuedKind queuedKinds[] = {
    {"Vocabulary", "/api/vocabulary",
     [](ModesServices& s, const std::string& text) {
         return s.vocabulary()->addEntry(text, std::nullopt)->id().uuidString();
     },
     [](ModesServices& s) { s.vocabularySync().processPendingOperations(); },
     [](ModesServices& s) { return s.vocabularyQueue()->count(); },
     [](const devserver::ModesServer& m, const std::string& id) {
         return m.entry(id).has_value();
     }},
    {"CustomModes", "/api/modes",
     [](ModesServices& s, const std::string& text) {
         return s.customModes()
             ->createMode(text, "Rewrite", "star", std::nullopt, std::nullopt, {})
             ->id()
             .uuidString();
     },
     [](ModesServices& s) { s.customModeSync().processPendingOperations(); },
     [](ModesServices& s) { return s.customModeQueue()->count(); },
     [](const devserver::ModesServer& m, const std::string& id) {
         return m.mode(id).has_value();
     }},
};

class AccountQueueTest : public AccountSyncTest,
                         public ::testing::WithParamInterface<QueuedKind> {};

// A change made offline under one account, who then signs out: the next person to sign in does
// not get it in their server account; it waits until its own account signs in again.
TEST_P(AccountQueueTest, AChangeIsSentOnlyUnderTheAccountItWasMadeUnder) {
    const auto& kind = GetParam();
    signInWithGitHub();
    online = false;
    const auto id = kind.change(*services, "github's own");
    manager->signOut();
    manager->signInWithSocial("google");
    ASSERT_TRUE(eventually([&] { return manager->userEmail() == "google-browser@example.com"; }));
    online = true;
    runOnTask([&] { kind.drain(*services); });
    EXPECT_TRUE(posts(kind.route).empty()) << "sent under the other account";
    EXPECT_FALSE(kind.onServer(modes, id));
    EXPECT_EQ(kind.queued(*services), 1u);

    manager->signOut();
    signInWithGitHub();
    runOnTask([&] { kind.drain(*services); });
    const auto sent = posts(kind.route);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Cookie"), manager->getCookieString());
    EXPECT_TRUE(kind.onServer(modes, id));
    EXPECT_EQ(kind.queued(*services), 0u);
}

// The person signs in as someone else while a run is sending the first account's changes: the
// change on its way is the first account's; the rest are kept for that account.
TEST_P(AccountQueueTest, ARunStopsSendingWhenSomeoneElseSignsIn) {
    const auto& kind = GetParam();
    signInWithGitHub();
    const auto githubCookie = manager->getCookieString();
    online = false;
    kind.change(*services, "first");
    kind.change(*services, "second");
    online = true;
    modes.stallNext("POST", kind.route);
    auto running = rt::Task::detached([&] { kind.drain(*services); });
    ASSERT_TRUE(store.executor.runUntil([&] { return posts(kind.route).size() == 1; }));
    manager->signInWithSocial("google");
    ASSERT_TRUE(eventually([&] { return manager->userEmail() == "google-browser@example.com"; }));
    server.releaseStall();
    ASSERT_TRUE(store.executor.runUntil([&] { return running.isFinished(); }));
    running.join();

    const auto sent = posts(kind.route);
    ASSERT_EQ(sent.size(), 1u) << "sent under the other account";
    EXPECT_EQ(sent[0].header("Cookie"), githubCookie);
    EXPECT_EQ(kind.queued(*services), 1u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, AccountQueueTest, ::testing::ValuesIn(queuedKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The first account's list is answered after the person signed in as someone else: it is not
// taken into the store the new account now sees.
TEST_F(AccountSyncTest, AListAnsweredAfterSigningInAsSomeoneElseIsNotApplied) {
    signInWithGitHub();
    modes.putEntry({{"id", rt::Uuid::random().uuidString()}, {"input", "github's"}});
    modes.stallNext("GET", "/api/vocabulary");
    auto running =
        rt::Task::detached([this] { services->vocabularySync().processPendingOperations(); });
    ASSERT_TRUE(store.executor.runUntil([&] { return listAsked(); }));
    manager->signInWithSocial("google");
    ASSERT_TRUE(eventually([&] { return manager->userEmail() == "google-browser@example.com"; }));
    server.releaseStall();
    ASSERT_TRUE(store.executor.runUntil([&] { return running.isFinished(); }));
    running.join();

    EXPECT_TRUE(services->vocabulary()->fetchEntries().empty());
    EXPECT_EQ(services->vocabularySync().syncState(), ModesSyncState::idle());
    EXPECT_EQ(services->vocabularySync().lastSyncDate(), std::nullopt);
}

// The linked accounts of a session answered after it ended, by a sign-out (true) or a sign-in
// as someone else (false): the reply is not the present account's and is not applied.
class FormerSessionTest : public AccountTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FormerSessionTest, LinkedAccountsAnsweredAfterTheSessionEndedAreNotApplied) {
    const bool signsOut = GetParam();
    signInWithGitHub();
    const auto lists = [&] {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/api/auth/list-accounts";
        return n;
    };
    ASSERT_EQ(lists(), 1u);
    auth.stallNextAccountLists();
    auto fetch = rt::Task::detached([this] { manager->fetchLinkedAccounts(); });
    ASSERT_TRUE(eventually([&] { return lists() == 2; }));
    if (signsOut) {
        manager->signOut();
    } else {
        manager->signInWithSocial("google");
        ASSERT_TRUE(eventually([&] { return manager->primaryProvider() == "google"; }));
    }
    server.releaseStall();
    fetch.join();

    const auto accounts = manager->linkedAccounts();
    if (signsOut) {
        EXPECT_TRUE(accounts.empty());
        EXPECT_EQ(manager->primaryProvider(), std::nullopt);
    } else {
        ASSERT_EQ(accounts.size(), 1u);
        EXPECT_EQ(accounts[0].provider, "google");
    }
}

INSTANTIATE_TEST_SUITE_P(Ending, FormerSessionTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "SignOut" : "SignInAsSomeoneElse";
});

TEST_F(AccountTest, AReplacedSignInLeavesTheNewOneWaitingAndAGivenUpOneNoError) {
    std::atomic<int> opened = 0;
    browser = [&](const std::string&) { ++opened; };  // the user never answers
    auto attempt = [&] {
        return rt::Task::detached([&] {
            try {
                manager->signInWithSocial("github");
            } catch (...) {
            }
        });
    };
    auto first = attempt();
    ASSERT_TRUE(eventually([&] { return opened == 1; }));
    auto second = attempt();
    ASSERT_TRUE(eventually([&] { return opened == 2; }));
    first.join();  // replaced
    EXPECT_TRUE(manager->isLoading());
    EXPECT_EQ(manager->error(), std::nullopt);

    second.cancel();
    second.join();
    EXPECT_FALSE(manager->isLoading());
    EXPECT_EQ(manager->error(), std::nullopt);
    EXPECT_FALSE(manager->isAuthenticated());
}

TEST(AuthManagerErrors, ServerErrorsMapToAccountErrors) {
    using E = betterauth::BetterAuthApiError;
    struct Case {
        E error;
        AuthError expected;
    };
    const Case cases[] = {
        {E("USER_NOT_FOUND", "m", 404, {}), AuthError(AuthError::Kind::invalidCredentials)},
        {E("INVALID_EMAIL_OR_PASSWORD", {}, 401, {}),
         AuthError(AuthError::Kind::invalidCredentials)},
        {E("CREDENTIAL_ACCOUNT_NOT_FOUND", {}, {}, {}),
         AuthError(AuthError::Kind::invalidCredentials)},
        {E("SESSION_EXPIRED", {}, 401, {}), AuthError(AuthError::Kind::sessionExpired)},
        {E("TOO_MANY_REQUESTS", "slow down", 429, {}),
         AuthError::networkError("Please wait a few minutes before trying again.")},
        {E("SOMETHING_NEW", "Server says no", 409, {}), AuthError::networkError("Server says no")},
        {E({}, {}, 503, {}), AuthError::networkError("Unknown error")},
    };
    for (const auto& c : cases) EXPECT_EQ(AuthManager::mapError(c.error), c.expected);
    EXPECT_EQ(AuthError::networkError("x").description(), "Network error: x");
    EXPECT_EQ(AuthError(AuthError::Kind::sessionExpired).description(),
              "Your session has expired. Please sign in again.");
}

TEST_F(AccountTest, SignOutEndsTheLocalSessionEvenWhenTheServerIsGone) {
    signInWithGitHub();
    server.stop();
    manager->signOut();
    EXPECT_FALSE(manager->isAuthenticated());
    EXPECT_TRUE(manager->linkedAccounts().empty());
    EXPECT_EQ(manager->getCookieString(), std::nullopt);
    EXPECT_EQ(manager->authClient().cookieString(), std::nullopt);
    EXPECT_EQ(lastCrashUser(), std::nullopt);
    EXPECT_EQ(manager->userEmail(), std::nullopt);
    EXPECT_THROW(manager->authenticatedClient(), AuthError);
    // Nothing of the session is left in the keychain either.
    auto persisted =
        keychain->read({"app.velto.Velto.auth", "better-auth.persistent-cookies", std::nullopt});
    ASSERT_TRUE(persisted);
    EXPECT_EQ(*persisted, "[]");
}

TEST_F(AccountTest, ARejectedSessionResetsTheAccount) {
    signInWithGitHub();
    auth.forceSessionStatus(401);
    // A refresh the sign-in set off may still run (and may have had its answer before the
    // status changed); one asked for meanwhile returns at once, so ask until one is answered.
    EXPECT_TRUE(eventually([&] {
        manager->authClient().session().refresh();
        return !manager->isAuthenticated();
    }));
    EXPECT_TRUE(manager->linkedAccounts().empty());
    EXPECT_EQ(lastCrashUser(), std::nullopt);
    EXPECT_THROW(manager->authenticatedClient(), AuthError);
}

TEST_F(AccountTest, TheLiveStreamStartsWithThePresentStateAndFollowsChanges) {
    auto client = AuthClient::forManager([this]() -> AuthManager& { return *manager; });
    auto stream = client.observeAuthState();
    auto first = stream.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, AuthState::initial());
    EXPECT_EQ(client.getCurrentState(), AuthState::initial());

    client.signInWithGitHub();
    std::optional<AuthState> signedIn;
    while (auto next = stream.next()) {
        if (next->isAuthenticated && next->primaryProvider) {
            signedIn = next;
            break;
        }
    }
    ASSERT_TRUE(signedIn);
    EXPECT_EQ(signedIn->userEmail, "github-browser@example.com");
    EXPECT_EQ(signedIn->primaryProvider, "github");
    EXPECT_EQ(client.getCookieString(), manager->getCookieString());
}

TEST(AuthClientValues, TestValueDoesNothingAndPreviewIsSignedIn) {
    auto test = AuthClient::testValue();
    EXPECT_EQ(test.observeAuthState().next(), std::nullopt);
    EXPECT_EQ(test.getCurrentState(), AuthState::initial());
    EXPECT_EQ(test.getCookieString(), std::nullopt);
    EXPECT_NO_THROW(test.signInWithGitHub());

    auto preview = AuthClient::previewValue();
    ::testing::internal::CaptureStdout();
    preview.signInWithGoogle();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "🔐 [Preview] Sign in with Google\n");
    EXPECT_EQ(preview.getCookieString(), "preview_session=zq7k2m");
    auto state = preview.observeAuthState().next();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->isAuthenticated);
    EXPECT_EQ(state->userName, "Preview User");
}

TEST(AppURLScheme, FollowsTheBuildFlavour) {
    EXPECT_EQ(appURLScheme("app.velto.Velto"), "velto");
    EXPECT_EQ(appURLScheme("app.velto.Velto.debug"), "velto-debug");
    EXPECT_EQ(appURLScheme("app.velto.Velto.nightly"), "velto-nightly");
    EXPECT_EQ(appURLScheme(""), "velto");
}

class DeviceIdentifierTest : public ::testing::Test {
protected:
    DeviceIdentifier make() {
        return DeviceIdentifier(KeychainManager(DeviceIdentifier::serviceName, keychain),
                                [this](const std::string& line) { lines.push_back(line); });
    }
    platform::KeychainItemKey item{DeviceIdentifier::serviceName, "device_id", std::nullopt};
    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    std::vector<std::string> lines;
};

TEST_F(DeviceIdentifierTest, MadeOnceAndThenKept) {
    auto identifier = make();
    auto id = identifier.deviceId();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(rt::Uuid::parse(id));
    EXPECT_EQ(id, rt::Uuid::parse(id)->uuidString());  // upper case
    EXPECT_EQ(make().deviceId(), id);
    EXPECT_EQ(keychain->writeCount(), 1u);
    EXPECT_EQ(keychain->accessibility(item), platform::KeychainAccessibility::afterFirstUnlock);
}

TEST_F(DeviceIdentifierTest, StoredTextIsReturnedAsItIsAndUnreadableDataIsReplaced) {
    keychain->write(item, "not-a-uuid", platform::KeychainAccessibility::afterFirstUnlock);
    EXPECT_EQ(make().deviceId(), "not-a-uuid");
    keychain->write(item, "\xff\xfe", platform::KeychainAccessibility::afterFirstUnlock);
    auto replaced = make().deviceId();
    EXPECT_EQ(replaced.size(), 36u);
    EXPECT_EQ(keychain->read(item), replaced);
}

TEST_F(DeviceIdentifierTest, AReadErrorNeverReplacesTheStoredIdentifier) {
    keychain->write(item, "STORED-ID", platform::KeychainAccessibility::afterFirstUnlock);
    keychain->failReads(platform::KeychainStatus::authFailed);
    auto identifier = make();
    auto first = identifier.deviceId();
    EXPECT_NE(first, "STORED-ID");
    EXPECT_EQ(identifier.deviceId(), first);  // one identifier for this process
    keychain->failReads(std::nullopt);
    EXPECT_EQ(keychain->read(item), "STORED-ID");
    EXPECT_EQ(identifier.deviceId(), "STORED-ID");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "[DeviceIdentifier] Failed to read device ID from Keychain: "
              "unexpectedStatus(-25293)");
}

TEST_F(DeviceIdentifierTest, AKeychainThatRefusesWritesGivesAFreshIdentifierEachTime) {
    keychain->failWrites(platform::KeychainStatus::notAvailable);
    auto identifier = make();
    EXPECT_NE(identifier.deviceId(), identifier.deviceId());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[DeviceIdentifier] Failed to save device ID to Keychain: "
              "unexpectedStatus(-25291)");
}

TEST(KeychainManagerSecretService, TheIdentifierSurvivesInTheKeyring) {
    if (!std::getenv("VELTO_TEST_KEYRING_DIR"))
        GTEST_SKIP() << "no private keyring (run under scripts/test-env)";
    std::string service = "velto.tests." + rt::Uuid::random().uuidString();
    auto keychain = platform::Keychain::secretService();
    auto id = DeviceIdentifier(KeychainManager(service, keychain)).deviceId();
    EXPECT_EQ(DeviceIdentifier(KeychainManager(service, keychain)).deviceId(), id);
    KeychainManager manager(service, keychain);
    manager.save("replaced", KeychainManager::Key::deviceId);
    EXPECT_EQ(manager.load(KeychainManager::Key::deviceId), "replaced");
    try {
        manager.load(KeychainManager::Key::sessionCookie);
        FAIL();
    } catch (const KeychainManager::KeychainError& e) {
        EXPECT_EQ(e.kind, KeychainManager::KeychainError::Kind::itemNotFound);
    }
    keychain->remove({service, "device_id", std::nullopt});
}

}  // namespace
}  // namespace velto
