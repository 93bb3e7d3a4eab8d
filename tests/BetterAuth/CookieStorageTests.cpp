/*
 * Drives a cookie jar through its life: cookies come in from Set-Cookie text or ready-made, are
 * merged, filtered for a request, expired by the clock and saved as a JSON list under one keychain
 * key. A jar built later over the same storage reads that list back, which is how the tests look
 * at persistence and restarts. The first fixture uses an in-memory keychain that can be told to
 * fail, with a clock the test moves by hand. The second uses the secret service keyring with its
 * daemon stopped, and checks that the main thread does not wait for it and that changes made
 * meanwhile win over the late load.
 */
#include <gtest/gtest.h>

#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/Errors.h"
#include "platform/keychain/InMemoryKeychain.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "runtime/Uuid.h"
#include "tests/support/StoppedKeyring.h"

namespace betterauth {
namespace {

using velto::platform::InMemoryKeychain;
using velto::platform::URL;

// The stores of one test share only the storage and the clock, so whatever a second store knows of
// the first has passed through the keychain. gtest builds a new fixture for each test, so nothing
// carries over between tests.
class CookieStorageTest : public testing::Test {
protected:
    // Each call builds a separate jar; calling it again within a test stands for a restart of the
    // program.
    std::shared_ptr<CookieStorage> makeStore() {
        return std::make_shared<CookieStorage>(storage, CookieStorage::defaultCookiePrefixes(),
                                               clock);
    }
    // Without expiresIn the cookie has no expiry date. The dereference at the end relies on make
    // accepting the properties, so pass a usable name, domain and path.
    HTTPCookie cookie(std::string name, std::string path = "/", bool secure = false,
                      std::optional<double> expiresIn = std::nullopt,
                      std::string domain = "127.0.0.1") {
        HTTPCookie::Properties p;
        p.name = std::move(name);
        p.value = "v";
        p.domain = std::move(domain);
        p.path = std::move(path);
        p.isSecure = secure;
        // Counted in seconds from the test clock, not the system's, so that clock->advance decides
        // when the cookie expires.
        if (expiresIn) p.expiresDate = clock->wallNow() + *expiresIn;
        return *HTTPCookie::make(p);
    }
    // Reads the saved text past the jar, or nullopt if there is none; callers that dereference it
    // need a save to have happened first.
    std::optional<std::string> persisted() { return storage->get(CookieStorage::keychainKey); }

    std::shared_ptr<InMemoryKeychain> keychain = std::make_shared<InMemoryKeychain>();
    // Must stay below keychain: members are initialised in declaration order, and this one takes
    // that pointer.
    std::shared_ptr<KeychainStorage> storage =
        std::make_shared<KeychainStorage>("velto.tests", std::nullopt, keychain);
    std::shared_ptr<velto::rt::TestClock> clock = std::make_shared<velto::rt::TestClock>();
};

TEST_F(CookieStorageTest, EmptyStoreHasNoCookiesAndNoHeader) {
    auto store = makeStore();
    EXPECT_TRUE(store->cookies().empty());
    EXPECT_EQ(store->getCookieHeader(), std::nullopt);
    EXPECT_EQ(store->getSessionCookie(), std::nullopt);
}

TEST_F(CookieStorageTest, HeaderAndSessionCookieUsePrefixesAndSkipExpiredCookies) {
    auto store = makeStore();
    // Has none of the default prefixes, so it stays out of the header expected below.
    store->setCookie(cookie("other"));
    store->setCookie(cookie("better-auth.session_token"));
    store->setCookie(cookie("better-auth.state", "/", false, 60));
    EXPECT_EQ(store->getCookieHeader(), "better-auth.session_token=v; better-auth.state=v");
    EXPECT_EQ(store->getSessionCookie()->name(), "better-auth.session_token");
    // Lives 10 seconds and better-auth.state 60, so advancing by 61 passes both. The plain session
    // token has no expiry and is then the one the header and getSessionCookie give.
    store->setCookie(cookie("__Secure-better-auth.session_token", "/", true, 10));
    clock->advance(velto::rt::seconds(61));
    EXPECT_EQ(store->getCookieHeader(), "better-auth.session_token=v");
    EXPECT_EQ(store->getSessionCookie()->name(), "better-auth.session_token");
}

TEST_F(CookieStorageTest, MergeReplacesByNameDomainAndPathAndDeleteIgnoresPath) {
    auto store = makeStore();
    store->setCookie(cookie("better-auth.a", "/"));
    store->setCookie(cookie("better-auth.a", "/api"));
    store->setCookie(cookie("better-auth.b"));
    // Equal in name, domain and path to the first cookie, so it replaces that one and goes to the
    // end: /api, then better-auth.b, then "/" makes three, not four.
    store->setCookie(cookie("better-auth.a", "/"));
    auto all = store->cookies();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.back().name(), "better-auth.a");
    EXPECT_EQ(all.back().path(), "/");
    // No cookie was stored under /other, yet both better-auth.a cookies go, and better-auth.b is
    // the one left.
    store->deleteCookie(cookie("better-auth.a", "/other"));
    ASSERT_EQ(store->cookies().size(), 1u);
    // Empties the jar even of a cookie that has no expiry date.
    store->removeCookies(velto::rt::Date());
    EXPECT_TRUE(store->cookies().empty());
}

TEST_F(CookieStorageTest, CookiesGoOnlyWhereTheyBelong) {
    auto store = makeStore();
    store->setCookie(cookie("better-auth.plain", "/api"));
    store->setCookie(cookie("better-auth.secure", "/", true));
    store->setCookie(cookie("better-auth.elsewhere", "/", false, std::nullopt, "example.com"));
    auto names = [&](const char* u) {
        std::vector<std::string> out;
        for (const auto& c : store->cookies(*URL::parse(u))) out.push_back(c.name());
        return out;
    };
    // The port plays no part in the match. The secure cookie is held back because the URL is plain
    // http, and the third belongs to another domain.
    EXPECT_EQ(names("http://127.0.0.1:8080/api/auth"),
              std::vector<std::string>{"better-auth.plain"});
    // The plain cookie was set for /api, which does not cover /other.
    EXPECT_EQ(names("http://127.0.0.1:8080/other"), std::vector<std::string>{});
    EXPECT_EQ(names("https://example.com/"), std::vector<std::string>{"better-auth.elsewhere"});
    // Never over plain http to another machine, whatever the cookie says.
    EXPECT_EQ(names("http://example.com/"), std::vector<std::string>{});
}

TEST_F(CookieStorageTest, PersistsEveryChangeAndRestoresLiveCookies) {
    {
        auto store = makeStore();
        // Two cookies joined by a comma in one header. Neither names a domain, so they take the
        // host of the URL, which is checked after the restore.
        store->storeSetCookieHeader(
            "better-auth.session_token=tok; Path=/; HttpOnly; SameSite=Lax, "
            "better-auth.short=s; Max-Age=30",
            *URL::parse("http://127.0.0.1:9000/api/auth"));
        EXPECT_EQ(store->getCookieHeader(), "better-auth.session_token=tok; better-auth.short=s");
    }
    // One second past the 30 of better-auth.short, so the next store finds it expired while
    // loading.
    clock->advance(velto::rt::seconds(31));
    auto restored = makeStore();
    ASSERT_EQ(restored->cookies().size(), 1u);
    auto c = restored->cookies()[0];
    EXPECT_EQ(c.domain(), "127.0.0.1");
    EXPECT_EQ(c.sameSitePolicy(), "Lax");
    EXPECT_TRUE(c.isHTTPOnly());
    // The expired cookie was dropped from the keychain too.
    auto list = Json::parse(*persisted());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "better-auth.session_token");
    EXPECT_EQ(list[0]["sameSitePolicy"], "Lax");
}

TEST_F(CookieStorageTest, ACookieThatIsNotUtf8IsRefusedAloneAndLaterSavesGoOn) {
    std::vector<std::string> messages;
    // Gathers the jar's log lines for as long as sink is in scope. It writes into messages, which
    // is therefore declared before it and outlives it.
    velto::rt::ScopedLogSink sink([&](const velto::rt::Logger::Record& r) {
        if (r.category == "CookieStorage") messages.push_back(r.message);
    });
    auto store = makeStore();
    const auto host = *URL::parse("http://127.0.0.1:9000/api/auth");
    // The bytes 0xff and 0xfe occur in no UTF-8 text, and JSON text has to be UTF-8. If the jar
    // took this cookie, saving the list would fail for the good cookie beside it as well.
    store->storeSetCookieHeader("better-auth.state=\xff\xfe; Path=/, better-auth.session_token=one",
                                host);
    // A rotated token reaches the keychain too.
    store->storeSetCookieHeader("better-auth.session_token=two", host);
    EXPECT_EQ(store->getCookieHeader(), "better-auth.session_token=two");
    auto list = Json::parse(*persisted());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["value"], "two");
    EXPECT_EQ(makeStore()->getCookieHeader(), "better-auth.session_token=two");
    // A single message for two saves: the refused cookie was not kept, so the second save does not
    // meet it again.
    EXPECT_EQ(messages, std::vector<std::string>{"Refused a cookie whose text is not UTF-8"});
}

TEST_F(CookieStorageTest, APlainHttpReplyLeavesASecureCookieOfTheSameNameAlone) {
    auto store = makeStore();
    // Becomes a secure cookie of auth.velto.example with the path "/", the same name, domain and
    // path as the two attempts below. Without the rule under test each of them would replace it.
    store->storeSetCookieHeader("better-auth.session_token=real; Secure",
                                *URL::parse("https://auth.velto.example/api/auth"));
    // Both ways a reply over plain http reaches the jar.
    store->storeCookies(
        {cookie("better-auth.session_token", "/", false, std::nullopt, "auth.velto.example")},
        URL::parse("http://auth.velto.example/api/auth"));
    store->storeSetCookieHeader("better-auth.session_token=attacker",
                                *URL::parse("http://auth.velto.example/"));
    auto sent = store->cookies(*URL::parse("https://auth.velto.example/api/auth/get-session"));
    // One cookie, so the plain http ones were not stored beside the secure one either.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value(), "real");

    // The secure site itself renews it.
    store->storeSetCookieHeader("better-auth.session_token=renewed; Secure",
                                *URL::parse("https://auth.velto.example/"));
    EXPECT_EQ(store->getCookieHeader(), "better-auth.session_token=renewed");
}

TEST_F(CookieStorageTest, UnreadablePersistedListStartsEmptyAndLogsWithoutSecrets) {
    // Well-formed JSON, but a record the jar cannot load, so the whole list is given up rather
    // than loaded in part.
    storage->set(CookieStorage::keychainKey,
                 R"([{"name":"better-auth.session_token","value":"SECRET","domain":"h","path":"/",
                     "isHTTPOnly":true}])");
    std::vector<std::string> messages;
    velto::rt::ScopedLogSink sink([&](const velto::rt::Logger::Record& r) {
        if (r.category == "CookieStorage") messages.push_back(r.message);
    });
    auto store = makeStore();
    EXPECT_TRUE(store->cookies().empty());
    // Comparing the whole message also shows that the stored value is not in it.
    EXPECT_EQ(messages, std::vector<std::string>{"Failed to load cookies"});
    EXPECT_NE(persisted()->find("SECRET"), std::string::npos);  // left untouched
}

TEST_F(CookieStorageTest, AKeychainThatRefusesWritesKeepsCookiesInMemory) {
    // Only writes are refused; setCookie does not pass the failure on, and the cookie still shows
    // up in the header.
    keychain->failWrites(velto::platform::KeychainStatus::notAvailable);
    auto store = makeStore();
    store->setCookie(cookie("better-auth.session_token"));
    EXPECT_EQ(store->getCookieHeader(), "better-auth.session_token=v");
    // Needed beside the try block below, which would pass silently if set threw nothing.
    EXPECT_THROW(storage->set("k", "v"), KeychainError);
    try {
        storage->set("k", "v");
    } catch (const KeychainError& e) {
        EXPECT_EQ(e.description(),
                  "Failed to save to keychain: -25291 (No keychain is available.)");
    }
}

// A keychain that cannot be read is not an empty one: what it holds is not written over, and the
// changes made meanwhile join it once it can be read.
TEST_F(CookieStorageTest, AnUnreadableKeychainIsNeverWrittenOver) {
    // Saved by a temporary store while the keychain still works, so there is something that could
    // be lost.
    makeStore()->setCookie(cookie("better-auth.session_token"));
    // Set before the next store is made, so that its load fails and it starts without knowing the
    // session token.
    keychain->failReads(velto::platform::KeychainStatus::authFailed);
    auto store = makeStore();
    store->setCookie(cookie("better-auth.state"));
    EXPECT_EQ(store->getCookieHeader(), "better-auth.state=v");
    // Lets reads succeed again, as persisted() goes through the same keychain.
    keychain->failReads(std::nullopt);
    auto names = [&] {
        std::vector<std::string> out;
        for (const auto& record : Json::parse(*persisted())) out.push_back(record["name"]);
        return out;
    };
    // better-auth.state lives in memory alone at this point; saving it would have replaced a list
    // the jar had not seen.
    EXPECT_EQ(names(), std::vector<std::string>{"better-auth.session_token"});

    // The next change reads the keychain again.
    store->setCookie(cookie("better-auth.other"));
    // Stored cookies come first, then the change held back during the failure, then the new one.
    EXPECT_EQ(store->getCookieHeader(),
              "better-auth.session_token=v; better-auth.state=v; better-auth.other=v");
    EXPECT_EQ(names(), (std::vector<std::string>{"better-auth.session_token", "better-auth.state",
                                                 "better-auth.other"}));
}

// The jar over the private keyring of scripts/test-env, made and changed on the main thread
// while the keyring daemon is stopped, as a hung one that still owns its bus name.
class StoppedKeyringCookieTest : public testing::Test {
protected:
    void SetUp() override {
        daemon = velto::testing::StoppedKeyring::daemonPid();
        if (!daemon) GTEST_SKIP() << "no private keyring (run under scripts/test-env)";
    }
    // gtest calls this after a skip in SetUp too, hence the check of daemon. Tasks are waited for
    // first, since a save still under way could put the item back after its removal.
    void TearDown() override {
        velto::rt::waitForTasksToRest();
        if (daemon) keychain->remove({service, CookieStorage::keychainKey, std::nullopt});
    }
    std::shared_ptr<CookieStorage> makeStore() {
        return std::make_shared<CookieStorage>(storage, CookieStorage::defaultCookiePrefixes(),
                                               clock);
    }

    pid_t daemon = 0;
    // A random name keeps runs in the same keyring apart, and TearDown removes the item under it.
    std::string service = "velto.tests." + velto::rt::Uuid::random().uuidString();
    std::shared_ptr<velto::platform::Keychain> keychain =
        velto::platform::Keychain::secretService();
    // Takes service and keychain, so it has to be declared after both.
    std::shared_ptr<KeychainStorage> storage =
        std::make_shared<KeychainStorage>(service, std::nullopt, keychain);
    std::shared_ptr<velto::rt::TestClock> clock = std::make_shared<velto::rt::TestClock>();
};

// A sign-in, a sign-out or a removed cookie on the main thread before the stored cookies arrive
// is what the jar holds and persists once they have arrived.
TEST_F(StoppedKeyringCookieTest, MainThreadChangesWaitForNothingAndOutliveTheLateLoad) {
    using namespace std::chrono_literals;
    const auto host = *URL::parse("http://127.0.0.1:9000/api/auth");
    HTTPCookie::Properties token;
    token.name = "better-auth.session_token";
    token.value = "old";
    token.domain = "127.0.0.1";
    token.path = "/";
    // whileStopped is the header before the stored cookies arrive and after the one once they
    // have; nullopt means no header. For the sign-in, memory holds just the new token at first,
    // then better-auth.other=kept joins from the keyring while the stored "old" token gives way to
    // "new".
    struct Case {
        const char* name;
        std::function<void(CookieStorage&)> change;
        std::optional<std::string> whileStopped, after;
    } cases[] = {
        {"sign-in",
         [&](CookieStorage& s) { s.storeSetCookieHeader("better-auth.session_token=new", host); },
         "better-auth.session_token=new", "better-auth.other=kept; better-auth.session_token=new"},
        {"sign-out", [](CookieStorage& s) { s.removeCookies(velto::rt::Date()); }, std::nullopt,
         std::nullopt},
        {"removed cookie", [&](CookieStorage& s) { s.deleteCookie(*HTTPCookie::make(token)); },
         std::nullopt, "better-auth.other=kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeds both cookies anew, as the round before changed what is stored. It runs before the
        // daemon is stopped and before this thread counts as the main one.
        makeStore()->storeSetCookieHeader("better-auth.session_token=old, better-auth.other=kept",
                                          host);
        {
            velto::rt::ManualMainExecutor main;  // this thread is the main thread
            velto::rt::ScopedMainExecutor scoped(main);
            velto::testing::StoppedKeyring keyring(daemon, 3s);
            auto store = makeStore();
            EXPECT_TRUE(keyring.stopped()) << "the main thread waited for the keyring";
            // Two cookies are stored, but the jar answers from memory instead of waiting for them.
            EXPECT_EQ(store->getCookieHeader(), std::nullopt);
            c.change(*store);
            EXPECT_EQ(store->getCookieHeader(), c.whileStopped);
            EXPECT_TRUE(keyring.stopped()) << "the main thread waited for the keyring";
            // Has to come before the detached task, which waits for the keyring while this thread
            // waits for the task.
            keyring.resume();
            // Off the main thread the jar waits for the stored cookies.
            auto header =
                velto::rt::Task::detached([&] { return store->getCookieHeader(); }).value();
            EXPECT_EQ(header, c.after);
        }
        // Lets the jar's pending save finish, so that the fresh store below reads the final list.
        velto::rt::waitForTasksToRest();
        EXPECT_EQ(makeStore()->getCookieHeader(), c.after);
    }
}

}  // namespace
}  // namespace betterauth
