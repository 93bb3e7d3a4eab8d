/*
 * Tests the services that talk to the backend, the network monitor, the crash spool and the small
 * settings helpers. The HTTP tests give a service an environment whose base URL points at a local
 * test server, let it make a request, then compare both the reply it returns and the request the
 * server saw. Time limits are driven by a test clock advanced by hand, with real time used just to
 * bound the waiting. The remaining tests feed text, routes or stored values straight to a function
 * or an in-memory store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "Velto/System/AIEditingService.h"
#include "Velto/System/ChangelogService.h"
#include "Velto/System/KeyboardShortcuts.h"
#include "Velto/System/NetworkMonitor.h"
#include "Velto/System/RoutingTablePathSource.h"
#include "Velto/System/SentryClient.h"
#include "Velto/System/UpdateManager.h"
#include "Velto/System/UserDefaultsClient.h"
#include "devserver/TestServer.h"
#include "platform/crash/CrashReporter.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Issue.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TricklingReply.h"

namespace velto {
namespace {

using devserver::Response;
using devserver::TestServer;

// ---- AI editing against the test server ----

class AIEditing : public ::testing::Test {
protected:
    TestServer server;
    // Read through the closure below, so a test can change or clear it between requests.
    std::optional<std::string> cookie = "better-auth.session_token=abc";
    AIEditingService service{AIEditingService::Environment{
        std::make_shared<platform::URLSession>(),
        [this] { return *platform::URL::parse(server.baseURL()); },
        [this] { return cookie; },
    }};

    // Sends a fixed text and exposes the three arguments the tests vary; the other optional ones
    // stay empty.
    AIEditingService::EditResponse edit(
        const std::optional<ContextDetectionService::DeepContext>& context = std::nullopt,
        const std::optional<std::vector<core::VocabularyEntryData>>& vocabulary = std::nullopt,
        const std::optional<std::string>& mode = std::nullopt) {
        return service.editText("hello world", context, vocabulary, mode, std::nullopt,
                                std::nullopt, std::nullopt);
    }
    // Needs a request to have reached the server already, since the last one is dereferenced.
    rt::Json sentBody() { return rt::json::parse(server.lastRequest()->body); }
};

// A 200 reply is passed on even when it says success is false and carries an error: no fallback
// replaces it. The null duration becomes an empty optional and the unknown key is ignored.
TEST_F(AIEditing, SendsTheRequestAndReturnsTheReplyAsDecoded) {
    server.route("POST", "/api/edit",
                 Response::json(R"({"text":"Hello, world.","originalText":"hello world",)"
                                R"("success":false,"wasEdited":true,"provider":"p1",)"
                                R"("durationMs":null,"error":"partial","extra":1})"));
    ContextDetectionService::DeepContext context;
    context.bundleId = "org.gnome.Terminal";
    context.mode = core::ContextMode::code;
    // Three kinds of entry: one with a replacement, one without, and one switched off.
    core::VocabularyEntryData kept;
    kept.input = "velto";
    kept.replacement = "Velto";
    core::VocabularyEntryData bare;
    bare.input = "kubectl";
    core::VocabularyEntryData off;
    off.input = "x";
    off.isEnabled = false;

    // The disabled entry sits in the middle, so the check below also shows that the others keep
    // their order once it is dropped.
    auto reply = edit(context, std::vector{kept, off, bare});
    EXPECT_EQ(reply, (AIEditingService::EditResponse{"Hello, world.", "hello world", false, true,
                                                     "p1", std::nullopt, "partial"}));
    auto request = *server.lastRequest();
    EXPECT_EQ(request.header("Cookie"), cookie);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    // Compared as text, so key order counts, and so does leaving out a key that has no value, as
    // for the entry without a replacement.
    EXPECT_EQ(
        request.body,
        R"({"text":"hello world","context":{"appBundleId":"org.gnome.Terminal","mode":"code"},)"
        R"("vocabulary":[{"input":"velto","replacement":"Velto"},{"input":"kubectl"}]})");
}

// Covers what goes into the body when parts are missing. An absent argument leaves its key out,
// while a list whose entries are all disabled is still sent, as an empty array.
TEST_F(AIEditing, ContextAndVocabularyRules) {
    server.route("POST", "/api/edit",
                 Response::json(R"({"text":"a","originalText":"a","success":true,)"
                                R"("wasEdited":false,"provider":"p"})"));
    core::VocabularyEntryData off;
    off.input = "x";
    off.isEnabled = false;
    // With no detected context, the mode argument alone is enough to produce a context object.
    edit(std::nullopt, std::vector{off}, "auto");
    EXPECT_EQ(sentBody()["context"], (rt::Json{{"mode", "auto"}}));
    EXPECT_EQ(sentBody()["vocabulary"], rt::Json::array());

    ContextDetectionService::DeepContext context;
    context.mode = core::ContextMode::code;
    // The explicit mode wins over the detected one: code is detected, "email" is sent. The context
    // has no bundle id, so that key is absent too.
    edit(context, std::nullopt, "email");
    EXPECT_EQ(sentBody()["context"], (rt::Json{{"mode", "email"}}));

    // Signed out and with no optional arguments: the request is still sent, without a Cookie
    // header.
    cookie.reset();
    edit();
    EXPECT_FALSE(sentBody().contains("context"));
    EXPECT_FALSE(sentBody().contains("vocabulary"));
    EXPECT_FALSE(server.lastRequest()->header("Cookie"));
}

// Only 200 counts as success, so 201 is a failure like 503. Statuses 400 and 401 have their own
// wording, the others here carry their number. The input comes back as both the text and the
// original text, so the caller still has something to insert.
TEST_F(AIEditing, EveryFailureEndsInTheFallbackWithItsReason) {
    struct Case {
        Response response;
        std::string error;
    };
    const Case cases[] = {
        {Response::json("{}", 400), "Invalid request to AI editing service"},
        {Response::json("{}", 401), "Sign in required for AI editing"},
        {Response::json("{}", 201), "AI editing service error (HTTP 201)"},
        {Response::json("{}", 503), "AI editing service error (HTTP 503)"},
    };
    for (const auto& c : cases) {
        server.route("POST", "/api/edit", c.response);
        EXPECT_EQ(edit(),
                  (AIEditingService::EditResponse{"hello world", "hello world", false, false,
                                                  "fallback", std::nullopt, c.error}));
    }
    // A 200 reply without "provider" fails to decode; the decoder's text is the reason.
    server.route(
        "POST", "/api/edit",
        Response::json(R"({"text":"a","originalText":"a","success":true,"wasEdited":true})"));
    auto reply = edit();
    EXPECT_EQ(reply.provider, "fallback");
    EXPECT_EQ(reply.text, "hello world");
    ASSERT_TRUE(reply.error);
    // Just the missing key's name is looked for, so the decoder may word the rest as it likes.
    EXPECT_NE(reply.error->find("provider"), std::string::npos) << *reply.error;
}

// Three failures without any HTTP status: a connection dropped before a reply, plain HTTP to a
// host other than the local one, and text that is not valid UTF-8. Each gives the input back under
// the fallback provider.
TEST_F(AIEditing, TransportFailureAndPlainHttpToAnotherHostFallBack) {
    server.route("POST", "/api/edit", [](devserver::Exchange& e) { e.dropConnection(); });
    auto dropped = edit();
    EXPECT_EQ(dropped.provider, "fallback");
    EXPECT_TRUE(dropped.error && !dropped.error->empty());

    auto before = server.requestCount();
    AIEditingService remote{{std::make_shared<platform::URLSession>(),
                             [] { return *platform::URL::parse("http://api.example.com"); },
                             [] { return std::optional<std::string>("secret=1"); }}};
    auto reply = remote.editText("t", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt);
    EXPECT_EQ(reply.provider, "fallback");
    EXPECT_EQ(reply.text, "t");
    EXPECT_EQ(server.requestCount(), before);

    // Text that cannot be encoded is not sent; the input comes back as it was.
    auto bad = service.editText("\xff", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt);
    EXPECT_EQ(bad.text, "\xff");
    EXPECT_EQ(bad.provider, "fallback");
    // This service does point at the test server, so an unchanged count shows that the text was
    // refused before sending.
    EXPECT_EQ(server.requestCount(), before);
}

// A reply that keeps trickling in never lets the connection go idle: the edit still ends in the
// fallback once its minute is up, so the dictation gets its text back.
TEST(AIEditingTimeout, AReplyThatKeepsTricklingEndsInTheFallbackAfterAMinute) {
    TestServer server;
    // Drives the session's timers: request time passes only when the test advances it, so the
    // minute costs no real waiting.
    auto clock = std::make_shared<rt::TestClock>();
    auto configuration = platform::URLSessionConfiguration::ephemeral();
    configuration.clock = clock;
    AIEditingService service{{std::make_shared<platform::URLSession>(configuration),
                              [&] { return *platform::URL::parse(server.baseURL()); },
                              [] { return std::optional<std::string>("s=1"); }}};
    // More than loopback's socket buffers hold: once written, most of it has been read.
    constexpr std::size_t bulk = 32u << 20;
    // Shared with the handler, which runs on the server's side and signals when the bulk has been
    // written.
    auto bulkSent = std::make_shared<std::promise<void>>();
    server.route("POST", "/api/edit", [bulkSent](devserver::Exchange& ex) {
        // Announces 64 MiB, but only one byte and then 32 MiB are sent, so the reply stays
        // incomplete however long the client reads.
        ex.sendHead(200, {{"Content-Type", "application/json"}}, 2 * bulk);
        ex.sendBody(" ");
        ex.stall();
        ex.sendBody(std::string(bulk, ' '));
        bulkSent->set_value();
        ex.stall();
    });
    // editText blocks until it has an answer, so it runs on a task while this thread moves the
    // clock.
    auto edit = rt::Task::spawn([&] {
        return service.editText("hello world", std::nullopt, std::nullopt, "chat", std::nullopt,
                                std::nullopt, std::nullopt);
    });
    // The clock may move only after the request is under way; time advanced earlier would not
    // count against it.
    ASSERT_TRUE(server.waitForRequests(1));
    clock->advance(rt::seconds(30));
    server.releaseStall();
    // Waits until the bulk is out before advancing again, so that the body has moved at the 30 s
    // mark and the idle time starts afresh there.
    ASSERT_EQ(bulkSent->get_future().wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
    clock->advance(rt::seconds(35));  // 65 s since the start, 35 s since the body last moved
    // Bounded, so that an edit still waiting fails the test rather than hanging it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!edit.isFinished() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    if (!edit.isFinished()) {
        // The order matters on this path: cancel, let the stalled handler go on, then join,
        // because the task refers to locals that end with this function.
        ADD_FAILURE() << "the edit still waits for the trickling reply";
        edit.cancel();
        server.releaseAllStalls();
        edit.join();
        return;
    }
    auto reply = edit.value();
    EXPECT_EQ(reply.provider, "fallback");
    EXPECT_EQ(reply.text, "hello world");
    EXPECT_EQ(reply.error, std::optional<std::string>("The request timed out."));
}

// ---- network monitor ----

class NetworkMonitorTransitions : public ::testing::Test {
protected:
    // Made without a source, so the tests feed it paths by hand through apply.
    std::shared_ptr<NetworkMonitor> monitor = NetworkMonitor::make(nullptr);
    static NetworkMonitor::Path path(bool ok, bool wifi = false, bool wired = false) {
        // The third member stays false: these tests use Wi-Fi and wired paths, not cellular ones.
        return {ok, wifi, false, wired};
    }
};

TEST_F(NetworkMonitorTransitions, CallbacksRunOncePerReturnOfAUsablePath) {
    int calls = 0;
    auto token = monitor->addConnectionObserver([&] { ++calls; });
    monitor->apply(path(true, false, true));
    EXPECT_TRUE(monitor->isConnected());
    EXPECT_EQ(monitor->connectionType(), NetworkMonitor::ConnectionType::wiredEthernet);
    // A new monitor already counts as connected, so a usable first path is no return and calls
    // nobody.
    EXPECT_EQ(calls, 0);

    monitor->apply(path(false));
    EXPECT_FALSE(monitor->isConnected());
    EXPECT_EQ(calls, 0);
    // With both kinds in use, Wi-Fi is the one reported. The call comes from the step from
    // unusable to usable.
    monitor->apply(path(true, true, true));
    EXPECT_EQ(monitor->connectionType(), NetworkMonitor::ConnectionType::wifi);
    EXPECT_EQ(calls, 1);
    monitor->apply(path(true, false, true));  // type change only
    EXPECT_EQ(calls, 1);
}

TEST(NetworkMonitorLog, ItLogsUnderTheRunningBuildsApplicationId) {
    // The standard domain is shared by the whole process, so it is put back afterwards for the
    // tests that follow.
    const auto previous = platform::UserDefaults::standardDomain();
    platform::UserDefaults::setStandardDomain("app.velto.Velto.debug");
    std::vector<rt::Logger::Record> records;
    {
        // Filtered by category, since the sink may see records from other loggers as well.
        rt::ScopedLogSink sink([&](const rt::Logger::Record& r) {
            if (r.category == "NetworkMonitor") records.push_back(r);
        });
        auto monitor = NetworkMonitor::make(nullptr);
        monitor->apply({false, false, false, false});
        monitor->apply({true, false, false, true});
    }
    platform::UserDefaults::setStandardDomain(previous);
    // One record for losing the network and one for its return.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) EXPECT_EQ(record.subsystem, "app.velto.Velto.debug");
}

TEST_F(NetworkMonitorTransitions, ReleasedTokensEndTheirRegistration) {
    int first = 0, second = 0;
    // The registration lasts as long as the token, so the caller has to keep it.
    auto a = monitor->addConnectionObserver([&] { ++first; });
    auto b = monitor->addConnectionObserver([&] { ++second; });
    // The new observer is registered before the assignment releases the old token. Ending the old
    // registration must leave the new one in place, which the final count of 1 shows: 0 would mean
    // both were gone, 2 that both were called.
    b = monitor->addConnectionObserver([&] { ++second; });  // replaces the earlier one
    a.reset();
    monitor->apply(path(false));
    monitor->apply(path(true));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// The source keeps the callback it is given, so the test can deliver a path from another thread at
// a chosen moment.
TEST_F(NetworkMonitorTransitions, UpdatesFromTheSourceThreadArriveOnTheMainExecutor) {
    struct Source final : NetworkMonitor::PathSource {
        std::function<void(const NetworkMonitor::Path&)> deliver;
        void start(std::function<void(const NetworkMonitor::Path&)> fn) override { deliver = fn; }
        void cancel() override {}
    };
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor scope(main);
    auto source = std::make_shared<Source>();
    auto live = NetworkMonitor::make(source);
    std::thread([&] { source->deliver(path(false)); }).join();
    // The thread has been joined, so the update has been delivered, yet the state changes only
    // when the main executor runs its queue.
    EXPECT_TRUE(live->isConnected());
    main.drain();
    EXPECT_FALSE(live->isConnected());
}

TEST(RoutingTable, DefaultRoutesDecideUsabilityAndInterfaceKinds) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    const std::string v4 = header +
                           "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                           "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n";
    // Replaces the lookup of the interface's kind, so the result does not depend on the machine
    // running the test.
    auto kind = [](const std::string& name) {
        if (name == "wlan0") return RoutingTablePathSource::InterfaceKind::wifi;
        if (name.starts_with("eth")) return RoutingTablePathSource::InterfaceKind::wiredEthernet;
        return RoutingTablePathSource::InterfaceKind::other;
    };
    auto p = RoutingTablePathSource::pathFromRoutes(v4, "", kind);
    EXPECT_TRUE(p.satisfied);
    EXPECT_TRUE(p.usesWifi);
    EXPECT_FALSE(p.usesWiredEthernet);

    // A table with nothing but its header line has no default route and is therefore unusable.
    auto none = RoutingTablePathSource::pathFromRoutes(header, "", kind);
    EXPECT_FALSE(none.satisfied);

    // Two IPv6 rows for ::/0. The first goes through the gateway fe80::1 on eth1 with flags 3, up
    // and gateway; the second is on lo with the up bit clear.
    const std::string v6 =
        std::string(32, '0') + " 00 " + std::string(32, '0') + " 00 " +
        "fe800000000000000000000000000001 00000400 00000001 00000000 00000003 eth1\n" +
        std::string(32, '0') + " 00 " + std::string(32, '0') + " 00 " + std::string(32, '0') +
        " ffffffff 00000001 00000000 00200200 lo\n";
    // The IPv4 table is empty here, so an IPv6 default route is enough by itself.
    auto six = RoutingTablePathSource::pathFromRoutes(header, v6, kind);
    EXPECT_TRUE(six.satisfied);
    EXPECT_TRUE(six.usesWiredEthernet);
}

// ---- crash reports ----

TEST(SentryMessages, ExtrasAreSortedKeyValueItemsInTheText) {
    // Given as reason, then model, and written in key order.
    EXPECT_EQ(SentryClient::eventText("stream.stall", {{"reason", "timeout"}, {"model", "local"}}),
              "stream.stall model=local reason=timeout");
    EXPECT_EQ(SentryClient::eventText("app_launch", {}), "app_launch");
    // Values are written as they are, without quotes, so text with spaces or an equals sign cannot
    // be split back into pairs reliably.
    EXPECT_EQ(SentryClient::eventText("m", {{"k", "a b=c"}}), "m k=a b=c");
}

TEST(CrashSpool, EventsCarryBreadcrumbsExtrasAndPrivateAttachments) {
    auto folder =
        std::filesystem::temp_directory_path() / ("velto-crash-" + rt::Uuid::random().uuidString());
    platform::CrashReporter reporter(folder);
    // Five more than are kept: the oldest go first, so crumbs 0 to 4 are dropped and "crumb 5"
    // heads the list.
    for (int i = 0; i < 105; ++i)
        reporter.addBreadcrumb({platform::CrashReporter::Level::info,
                                "recording",
                                "crumb " + std::to_string(i),
                                {{"k", "v"}},
                                rt::Date()});
    platform::CrashReporter::Scope scope;
    // The name tries to climb out of the folder; the check on the parent path below requires the
    // stored file to lie directly inside it.
    scope.attachments.push_back({"{\"a\":1}", "../streaming-diagnostics.json", "application/json"});
    // The same key twice: the later value is the one written.
    scope.extras = {{"reason", "first"}, {"reason", "second"}};
    reporter.captureMessage("streaming.diagnostics.attachment", scope);

    std::ifstream in(reporter.eventsFile());
    std::string line;
    // Each event is one line of JSON, so a single line holds the whole report.
    ASSERT_TRUE(std::getline(in, line));
    auto event = rt::json::parse(line);
    EXPECT_EQ(event["message"], "streaming.diagnostics.attachment");
    EXPECT_EQ(event["extras"]["reason"], "second");
    ASSERT_EQ(event["breadcrumbs"].size(), platform::CrashReporter::breadcrumbLimit);
    EXPECT_EQ(event["breadcrumbs"][0]["message"], "crumb 5");
    auto file = folder / event["attachments"][0]["path"].get<std::string>();
    EXPECT_EQ(file.parent_path(), folder);
    // Read and write for the owner and nothing for anyone else, as an attachment may hold private
    // data.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove_all(folder);
}

// ---- changelog ----

TEST(ChangelogDates, MonthLabelInAFixedLocaleAndTimeZone) {
    // Locale and time zone are passed in, so the labels do not depend on the machine's settings.
    // Dates with and without fractional seconds are understood, and text that is no such date is
    // shown unchanged.
    core::CalendarEnvironment english{"en_US", "UTC"};
    EXPECT_EQ(ChangelogService::monthLabel("2025-03-14T09:30:00.123Z", english), "Mar 2025");
    EXPECT_EQ(ChangelogService::monthLabel("2025-03-14T09:30:00Z", english), "Mar 2025");
    EXPECT_EQ(ChangelogService::monthLabel("March 14, 2025", english), "March 14, 2025");
    // The instant falls in the previous month west of UTC.
    EXPECT_EQ(ChangelogService::monthLabel("2025-04-01T02:00:00Z",
                                           core::CalendarEnvironment{"en_US", "America/New_York"}),
              "Mar 2025");
    // The month name follows the locale, here with a letter outside ASCII.
    EXPECT_EQ(ChangelogService::monthLabel("2025-03-14T09:30:00Z",
                                           core::CalendarEnvironment{"de_DE", "Europe/Berlin"}),
              "März 2025");
}

class Changelog : public ::testing::Test {
protected:
    TestServer server;
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    // Services made from this share the one preference store, so a second service sees what the
    // first cached. The clock stands still at a fixed instant.
    ChangelogService::Environment environment() {
        return {std::make_shared<platform::URLSession>(),
                [this] { return *platform::URL::parse(server.baseURL()); }, defaults,
                core::CalendarEnvironment{"en_US", "UTC"},
                [] { return rt::Date::fromTimeIntervalSince1970(1.7e9); }};
    }
};

// Follows the list through three replies: a good one fills the entries and the cache, a 404 sets
// the error but keeps the entries, and an empty list, being a valid answer, clears both the
// entries and the error.
TEST_F(Changelog, FetchReplacesEntriesAndCacheAndFailuresKeepThem) {
    server.route("GET", "/api/releases/changelog",
                 Response::json(R"([{"version":"2.1","title":"Faster","releaseNotes":"Speed",)"
                                R"("pubDate":"2025-03-14T09:30:00Z"},)"
                                R"({"version":"2.0","title":"New","releaseNotes":null,)"
                                R"("pubDate":"soon"}])"));
    {
        // Scoped so that this service is gone before the next is made, which can then get its
        // entries only from the store.
        ChangelogService service(environment());
        EXPECT_TRUE(service.entries().empty());
        service.fetchChangelog();
        EXPECT_FALSE(service.isLoading());
        EXPECT_FALSE(service.error());
        // Null release notes become an empty string, and the date "soon", which cannot be read as
        // one, is used as the label itself.
        EXPECT_EQ(service.entries(), (std::vector<ChangelogEntry>{{"Mar 2025", "Faster", "Speed"},
                                                                  {"soon", "New", ""}}));
        EXPECT_EQ(server.lastRequest()->header("Accept"), "application/json");
        EXPECT_FALSE(server.lastRequest()->header("Cookie"));
    }
    EXPECT_TRUE(defaults->contains(ChangelogService::cacheTimestampKey));

    server.route("GET", "/api/releases/changelog", Response::json("{}", 404));
    ChangelogService reopened(environment());
    ASSERT_EQ(reopened.entries().size(), 2u);  // from the cache
    reopened.fetchChangelog();
    EXPECT_EQ(reopened.error(), "Failed to fetch changelog (HTTP 404)");
    EXPECT_EQ(reopened.entries().size(), 2u);

    server.route("GET", "/api/releases/changelog", Response::json("[]"));
    reopened.fetchChangelog();
    EXPECT_TRUE(reopened.entries().empty());
    EXPECT_FALSE(reopened.error());
    // The empty list is written to the cache too; otherwise the old entries would come back at the
    // next launch.
    auto cached = defaults->data(ChangelogService::cacheKey);
    ASSERT_TRUE(cached);
    EXPECT_EQ(std::string(cached->begin(), cached->end()), "[]");
}

// An unreadable cache counts as no cache: the constructor still succeeds and starts with no
// entries.
TEST_F(Changelog, CorruptCacheStartsEmpty) {
    std::string junk = "{not json";
    defaults->set(ChangelogService::cacheKey, rt::Bytes(junk.begin(), junk.end()));
    ChangelogService service(environment());
    EXPECT_TRUE(service.entries().empty());
}

// ---- requests that a server keeps trickling ----

// A server that answers a byte now and then never lets the transfer's idle limit fire: the
// update check and the changelog fetch still end at their own limits, in the transfer's error,
// and leave the wait the user sees ("Check for Updates" disabled, the changelog loading). A reply
// that comes in time is unaffected and leaves no timer behind.
TEST(TricklingServer, TheUpdateCheckAndTheChangelogFetchEndAtTheirLimits) {
    // Gives both services one shape, so the loop below can treat them alike.
    struct Client {
        std::function<void()> request;
        std::function<bool()> waiting;              // what the user sees waiting on it
        std::function<std::string()> failure;       // the error shown or logged; "" on success
    };
    struct Case {
        const char* what;
        const char* path;
        const char* normalReply;
        rt::Duration limit;
        std::function<Client(TestServer&, std::shared_ptr<rt::TestClock>)> make;
    };
    // The update check's error is visible to this test only through its log line, so the log is
    // captured; the changelog exposes its error directly.
    testing::LogCapture logs;
    // Held outside the loop because the client closures refer to these variables. Making a new
    // client replaces the service of the previous round.
    std::shared_ptr<UpdateManager> updates;
    std::shared_ptr<ChangelogService> changelog;
    auto url = [](TestServer& server) {
        return [&server] { return *platform::URL::parse(server.baseURL()); };
    };
    const Case cases[] = {
        {"update check", "/api/releases/latest",
         R"({"version":"1.0.0","fileName":"f","fileUrl":"u","pubDate":"p"})",
         UpdateManager::requestTimeLimit,
         [&](TestServer& server, std::shared_ptr<rt::TestClock> clock) {
             UpdateManager::Environment e;
             e.session = std::make_shared<platform::URLSession>();
             e.apiServerURL = url(server);
             e.currentVersion = "1.0.0";
             e.clock = std::move(clock);
             updates = std::make_shared<UpdateManager>(std::move(e));
             return Client{
                 [&] { updates->checkForUpdates(); },
                 [&] { return !updates->canCheckForUpdates(); },
                 [&] {
                     // Takes the newest matching line and cuts the prefix off, leaving the bare
                     // error; with no such line the result is empty, which stands for success.
                     const std::string prefix = "Update check failed: ";
                     auto failed = logs.startingWith(prefix, "UpdateManager");
                     return failed.empty() ? "" : failed.back().substr(prefix.size());
                 },
             };
         }},
        {"changelog fetch", "/api/releases/changelog", "[]", ChangelogService::requestTimeLimit,
         [&](TestServer& server, std::shared_ptr<rt::TestClock> clock) {
             ChangelogService::Environment e;
             e.session = std::make_shared<platform::URLSession>();
             e.apiServerURL = url(server);
             e.defaults = std::make_shared<rt::InMemoryPreferenceStore>();
             e.calendar = core::CalendarEnvironment{"en_US", "UTC"};
             e.now = [] { return rt::Date::fromTimeIntervalSince1970(1.7e9); };
             e.clock = std::move(clock);
             changelog = std::make_shared<ChangelogService>(std::move(e));
             return Client{
                 [&] { changelog->fetchChangelog(); },
                 [&] { return changelog->isLoading(); },
                 [&] { return changelog->error().value_or(""); },
             };
         }},
    };
    // Each service goes through two rounds: a reply that trickles until the limit, then a normal
    // one on a fresh server and clock.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        TestServer server;
        auto clock = std::make_shared<rt::TestClock>();
        auto client = c.make(server, clock);
        server.route("GET", c.path, testing::tricklingReply());
        // The error and the waiting state are checked only if the helper reports that the request
        // ended at its limit.
        if (testing::endsAtTimeLimit(server, *clock, c.limit, client.request)) {
            EXPECT_EQ(client.failure(), "The request timed out.") << c.what;
            EXPECT_FALSE(client.waiting()) << c.what;
        }

        TestServer answering;
        clock = std::make_shared<rt::TestClock>();
        client = c.make(answering, clock);
        answering.route("GET", c.path, Response::json(c.normalReply));
        // Drops the failure logged in the first round, which would otherwise be read again as the
        // result of this one.
        logs.clear();
        client.request();
        EXPECT_EQ(client.failure(), "") << c.what;
        EXPECT_EQ(answering.requestCount(), 1u) << c.what;
        // The time limit's timer has to be cancelled when the reply arrives, so none may be left
        // on the clock.
        EXPECT_EQ(clock->pendingCount(), 0u) << c.what << ": a timer outlived its request";
    }
}

// ---- shortcut mode, names, URL scheme, defaults client ----

TEST(ShortcutModes, OnlyExactRawValuesAndMissingReadsAsToggle) {
    // Reading a raw value is strict: case and spacing must match exactly.
    EXPECT_EQ(rt::fromRawValue<core::ShortcutMode>("Push to Talk"), core::ShortcutMode::pushToTalk);
    for (const char* text : {"pushToTalk", "toggle", "push to talk", "TOGGLE"})
        EXPECT_FALSE(rt::fromRawValue<core::ShortcutMode>(text)) << text;

    rt::InMemoryPreferenceStore defaults;
    // Nothing has been stored yet, and the mode is toggle.
    EXPECT_EQ(shortcutMode(defaults), core::ShortcutMode::toggle);
    struct Row {
        const char* stored;
        core::ShortcutMode mode;
    };
    // The stored setting is read a little more loosely than the raw value: "pushToTalk" is
    // accepted here as well, though the strict reading above rejects it. Other spellings, such as
    // "push to talk" in lower case, fall back to toggle, as does empty text.
    for (auto row : {Row{"toggle", core::ShortcutMode::toggle},
                     Row{"Toggle", core::ShortcutMode::toggle},
                     Row{"Push to Talk", core::ShortcutMode::pushToTalk},
                     Row{"pushToTalk", core::ShortcutMode::pushToTalk},
                     Row{"push to talk", core::ShortcutMode::toggle},
                     Row{"", core::ShortcutMode::toggle}}) {
        defaults.set(shortcutModeKey, std::string(row.stored));
        EXPECT_EQ(shortcutMode(defaults), row.mode) << row.stored;
    }
}

TEST(ShortcutNames, DefaultsAndStoredChoices) {
    auto defaults = std::make_shared<rt::InMemoryPreferenceStore>();
    auto toggle = KeyboardShortcuts::getShortcut(KeyboardShortcuts::toggleRecording(), defaults);
    ASSERT_TRUE(toggle);
    EXPECT_EQ(toggle->text(), "control+option+space");
    // The second shortcut has no default, so it is absent until the user chooses one.
    EXPECT_FALSE(KeyboardShortcuts::getShortcut(KeyboardShortcuts::secondaryToggle(), defaults));

    // "Ctrl" is accepted as another spelling of control, and the parsed shortcut must come back
    // from the store unchanged.
    KeyboardShortcuts::setShortcut(KeyboardShortcuts::secondaryToggle(),
                                   KeyboardShortcut::parse("Ctrl+Shift+F5"), defaults);
    EXPECT_EQ(KeyboardShortcuts::getShortcut(KeyboardShortcuts::secondaryToggle(), defaults),
              (KeyboardShortcut{"F5", KeyboardShortcut::control | KeyboardShortcut::shift}));
    // Storing no shortcut differs from never having stored one: it is remembered as a choice, so
    // the default does not come back.
    KeyboardShortcuts::setShortcut(KeyboardShortcuts::toggleRecording(), std::nullopt, defaults);
    EXPECT_FALSE(KeyboardShortcuts::getShortcut(KeyboardShortcuts::toggleRecording(), defaults));
    // An unknown modifier and a missing key each make the whole text invalid.
    EXPECT_FALSE(KeyboardShortcut::parse("hyper+x"));
    EXPECT_FALSE(KeyboardShortcut::parse("control+"));
}

// The identifier must match in full and in case. The debug and nightly builds have schemes of
// their own; everything else here, a missing identifier included, gets the plain one.
TEST(URLSchemes, ExactBundleIdentifiers) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "velto"},
        {"app.velto.Velto", "velto"},
        {"app.velto.Velto.debug", "velto-debug"},
        {"app.velto.Velto.nightly", "velto-nightly"},
        {"app.velto.Velto.debug2", "velto"},
        {"APP.velto.Velto.debug", "velto"},
        {"org.other.debug", "velto"},
    };
    for (const auto& [id, scheme] : cases)
        EXPECT_EQ(AppURLScheme::forBundleIdentifier(id), scheme) << id.value_or("<none>");
}

TEST(UserDefaultsClientValues, TestValueReportsUnimplemented) {
    std::vector<std::string> issues;
    // Collects reported issues so the test can compare them: the test value reports the name of
    // the call that was not set up, which lets a test notice a dependency it forgot to supply.
    rt::ScopedIssueReporter reporter([&](const std::string& message, const std::source_location&) {
        issues.push_back(message);
    });
    UserDefaultsClient::testValue().removeObject("k");
    EXPECT_EQ(issues, std::vector<std::string>{"Unimplemented: 'UserDefaultsClient.removeObject'"});
}

}  // namespace
}  // namespace velto
