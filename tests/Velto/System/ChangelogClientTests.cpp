// The changelog client over a changelog service talking to the test server: its reads, the
// fetch, and the polling streams on the test clock with the main thread drained by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "Velto/System/ChangelogClient.h"
#include "devserver/TestServer.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SettingsOnASmallDisk.h"

namespace velto {
namespace {

using devserver::Response;
using List = std::vector<ChangelogEntryData>;

// Builds the server's answer with each title used as the version too, so a test can tell entries
// apart by title alone. The fixed pubDate is what the client later shows as "Mar 2025".
std::string releases(const std::vector<std::string>& titles) {
    rt::Json list = rt::Json::array();
    for (auto& t : titles)
        list.push_back({{"version", t},
                        {"title", t},
                        {"releaseNotes", "notes " + t},
                        {"pubDate", "2025-03-14T09:30:00Z"}});
    return rt::json::dump(list);
}

std::vector<std::string> titles(const List& list) {
    std::vector<std::string> out;
    for (auto& e : list) out.push_back(e.title);
    return out;
}

// Wires a client to a service whose base URL is the test server and whose settings live in memory.
// Members are built in the order declared, so the clock exists before the main executor that uses
// it, and the service and client are made last, in the constructor's body.
class ChangelogClientTest : public ::testing::Test {
protected:
    ChangelogClientTest() {
        // The cached form has the keys date, title and description, unlike the server's
        // releaseNotes and pubDate. It is stored before the service is made, so the service finds
        // it from the start.
        std::string cache = R"([{"date":"Jan 2025","title":"cached","description":"old"}])";
        defaults->set(ChangelogService::cacheKey, rt::Bytes(cache.begin(), cache.end()));
        service = std::make_unique<ChangelogService>(ChangelogService::Environment{
            std::make_shared<platform::URLSession>(),
            [this] { return *platform::URL::parse(server.baseURL()); }, defaults,
            core::CalendarEnvironment{"en_US", "UTC"},
            [] { return rt::Date::fromTimeIntervalSince1970(1.7e9); }});
        // The lambda looks up the service on each call instead of holding a reference, so a test
        // can replace the service and keep this client.
        client =
            ChangelogClient::forService([this]() -> ChangelogService& { return *service; }, clock);
    }
    // Runs before the members are destroyed, so work still queued on the main executor finds the
    // service and client alive.
    ~ChangelogClientTest() override { main.settle(); }

    // A fetch as a feature runs it: on a task of its own while the main thread goes on.
    void fetch() {
        auto task = rt::Task::detached([this] { client.fetchChangelog(); });
        // The main executor is drained here until the task ends. A failed ASSERT leaves only this
        // helper, not the calling test, unless the caller checks for fatal failures.
        ASSERT_TRUE(main.runUntil([&] { return task.isFinished(); }));
    }
    // Calling this again replaces the list for the same path, which the tests use to change the
    // server's answer between fetches.
    void serve(const std::vector<std::string>& list) {
        server.route("GET", "/api/releases/changelog", Response::json(releases(list)));
    }

    std::shared_ptr<rt::TestClock> clock = std::make_shared<rt::TestClock>();
    rt::ManualMainExecutor main{clock};
    rt::ScopedMainExecutor scope{main};
    devserver::TestServer server;
    std::shared_ptr<rt::InMemoryPreferenceStore> defaults =
        std::make_shared<rt::InMemoryPreferenceStore>();
    std::unique_ptr<ChangelogService> service;
    ChangelogClient client;
};

TEST_F(ChangelogClientTest, ReadsAndFetchGoThroughTheService) {
    EXPECT_EQ(client.getEntries(), (List{{"Jan 2025", "cached", "old"}}));
    EXPECT_FALSE(client.isLoading());
    serve({"2.1", "2.0"});
    fetch();
    // pubDate 2025-03-14 is shown as month and year under the en_US and UTC calendar given to the
    // service, and releaseNotes becomes the description.
    EXPECT_EQ(client.getEntries(),
              (List{{"Mar 2025", "2.1", "notes 2.1"}, {"Mar 2025", "2.0", "notes 2.0"}}));

    // A failed fetch keeps the entries and reaches no caller.
    server.route("GET", "/api/releases/changelog", Response::json("{}", 500));
    // The macro also catches the ASSERT inside fetch(), so this checks that the task finished
    // despite the 500 answer. The two entries below are those of the earlier fetch.
    EXPECT_NO_FATAL_FAILURE(fetch());
    EXPECT_EQ(client.getEntries().size(), 2u);
    EXPECT_FALSE(client.isLoading());
}

// The cache is the list's copy for the next start: a settings file that cannot take it (a full
// disk) costs that copy, not the list the server gave, which the page shows without an error.
TEST_F(ChangelogClientTest, AListThatCannotBeCachedIsStillFetched) {
    velto::testing::SettingsOnASmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    // Replaces the fixture's service with one that saves to the small disk; the client picks it up
    // on its next call.
    service = std::make_unique<ChangelogService>(ChangelogService::Environment{
        std::make_shared<platform::URLSession>(),
        [this] { return *platform::URL::parse(server.baseURL()); }, disk.settings,
        core::CalendarEnvironment{"en_US", "UTC"},
        [] { return rt::Date::fromTimeIntervalSince1970(1.7e9); }});
    serve({"2.1", "2.0"});
    // Filled only after the service has been made, so the shortage of space falls on the save that
    // follows the fetch. The log capture must also be in place before that fetch.
    disk.fill();
    velto::testing::LogCapture logs;
    fetch();
    EXPECT_EQ(titles(client.getEntries()), (std::vector<std::string>{"2.1", "2.0"}));
    EXPECT_EQ(service->error(), std::nullopt);
    EXPECT_FALSE(client.isLoading());
    EXPECT_TRUE(std::ranges::any_of(logs.messages(), [](const std::string& m) {
        return m.starts_with("Failed to save changelog to cache: ");
    }));
    EXPECT_TRUE(disk.emptiedAndWhole());
}

// The stream polls on the test clock and compares the number of entries, not their content. The
// count goes from 1 (cached) to 2 (a, b), stays 2 (c, d), then becomes 3, so the value after a, b
// is e, f, g.
TEST_F(ChangelogClientTest, EntriesStreamYieldsThePresentListThenEachChangeOfCount) {
    auto stream = client.observeEntries();
    EXPECT_EQ(titles(*stream.next()), std::vector<std::string>{"cached"});

    serve({"a", "b"});
    fetch();
    // Time moves only when the test advances it, so without this step the poller would stay asleep
    // and not see the fetched list.
    clock->advance(rt::seconds(0.5));
    EXPECT_EQ(titles(*stream.next()), (std::vector<std::string>{"a", "b"}));

    // As many entries as before: the stream does not see the change.
    serve({"c", "d"});
    fetch();
    clock->advance(rt::seconds(0.5));
    serve({"e", "f", "g"});
    fetch();
    clock->advance(rt::seconds(0.5));
    EXPECT_EQ(titles(*stream.next()), (std::vector<std::string>{"e", "f", "g"}));
}

TEST_F(ChangelogClientTest, LoadingStreamFollowsAFetchOnAnotherTask) {
    server.route("GET", "/api/releases/changelog", [](devserver::Exchange& e) {
        // Holds the answer back until releaseStall(), which keeps the service loading long enough
        // for a poll to see it.
        e.stall();
        e.respond(Response::json(releases({"x"})));
    });
    auto stream = client.observeLoadingState();
    EXPECT_EQ(stream.next(), false);

    // The fixture's fetch() cannot be used here, as it waits for the task to end and the server is
    // still stalled.
    auto fetch = rt::Task::detached([this] { client.fetchChangelog(); });
    // Waits until loading has really begun; advancing the clock sooner could let the poller read
    // false again and yield nothing new.
    ASSERT_TRUE(main.runUntil([&] { return service->isLoading(); }));
    clock->advance(rt::seconds(0.2));
    EXPECT_EQ(stream.next(), true);

    server.releaseStall();
    // Draining comes before join(), because join() blocks this thread and nothing would then run
    // the work queued for the main executor.
    ASSERT_TRUE(main.runUntil([&] { return !service->isLoading(); }));
    fetch.join();
    clock->advance(rt::seconds(0.2));
    EXPECT_EQ(stream.next(), false);
    EXPECT_EQ(client.getEntries().size(), 1u);
}

TEST_F(ChangelogClientTest, EndingTheStreamStopsThePolling) {
    {
        auto entries = client.observeEntries();
        auto loading = client.observeLoadingState();
        clock->advance(rt::seconds(1));
        EXPECT_EQ(clock->pendingCount(), 2u);  // one sleeping poller each
    }
    // Lets the ended pollers finish. The clock is then moved on by a second, past their sleep: a
    // poller still alive would wake and sleep again, leaving the count above 0.
    main.settle();
    clock->advance(rt::seconds(1));
    EXPECT_EQ(clock->pendingCount(), 0u);
}

TEST(ChangelogValues, PreviewTestAndIdentity) {
    auto preview = ChangelogClient::previewValue();
    EXPECT_EQ(preview.getEntries(),
              (List{{"Jan 2026", "Version 1.5", "New streaming transcription feature"},
                    {"Dec 2025", "Version 1.4", "Added custom modes support"}}));
    EXPECT_FALSE(preview.isLoading());
    // The fixed clients have nothing to follow, so their streams are already over and the first
    // next() comes back empty.
    EXPECT_FALSE(preview.observeEntries().next());
    EXPECT_FALSE(preview.observeLoadingState().next());

    auto test = ChangelogClient::testValue();
    EXPECT_TRUE(test.getEntries().empty());
    EXPECT_FALSE(test.observeEntries().next());

    // The id joins date and title and leaves out the description, so these two entries share the
    // id "Mar 2025-2.1" yet are not equal.
    ChangelogEntryData a{"Mar 2025", "2.1", "one"}, b{"Mar 2025", "2.1", "two"};
    EXPECT_EQ(a.id(), "Mar 2025-2.1");
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace velto
