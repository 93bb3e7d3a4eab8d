// History sync against the test server: upload of what the server has not got, the list merged,
// the failures the user sees, and the scheduler's debounce and period on the test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "HistoryTestSupport.h"
#include "Velto/History/HistorySyncClient.h"
#include "Velto/History/HistorySyncScheduler.h"
#include "Velto/History/HistorySyncService.h"
#include "devserver/ReferenceServer.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Json.h"
#include "runtime/Task.h"
#include "tests/support/SettingsOnASmallDisk.h"

using namespace velto;
using namespace velto::testing;
using core::HistorySortOrder;
using devserver::Response;
using K = TranscriptionHistoryItem::Keys;
using State = HistorySyncState;

namespace {

// Builds the body of a GET /api/history reply from pairs of an id and a time in milliseconds. The
// other fields are the same for each item, and there is no text among them, as the server is never
// sent any.
std::string serverList(const std::vector<std::pair<rt::Uuid, double>>& items) {
    rt::Json list = rt::Json::array();
    for (auto& [id, ms] : items)
        list.push_back({{"id", id.uuidString()},
                        {"timestamp", ms},
                        {"duration", 3.0},
                        {"modelId", "cloud/nova-3"},
                        {"modelName", "Nova 3"},
                        {"provider", "deepgram"},
                        {"runtime", "cloud"}});
    return rt::json::dump(list);
}

}  // namespace

// Runs a real sync service and API client over HTTP against a test server in the same process,
// with the store, the wall time and the request clock in the test's hands. A test saves rows, sets
// the server's routes, runs a sync on its own thread or a task, and then looks at the state, the
// rows and the requests received.
class HistorySyncTest : public ::testing::Test {
protected:
    HistorySyncTest() {
        auto base = *platform::URL::parse(server.baseURL());
        api = std::make_shared<client::Client>(base);
        useDefaults(defaults);
    }
    // A service of its own keeping its last sync date in `store`.
    void useDefaults(std::shared_ptr<platform::UserDefaults> store) {
        HistorySyncService::Options o;
        // The account is looked up again at each call, under the lock, so a test can sign out or
        // swap `api` while a sync is running without building a new service. Throwing is how a
        // missing account is reported.
        o.authenticatedClient = [this]() -> std::shared_ptr<const client::APIProtocol> {
            std::lock_guard lock(accountMutex);
            if (!signedIn) throw std::runtime_error("not signed in");
            return api;
        };
        o.defaults = std::move(store);
        // Reads the fixture's time at each call, so a test may set f.now after the service was
        // built.
        o.now = [this] { return f.now; };
        o.clock = requestClock;
        // The old subscription is dropped before the assignment below destroys the service it came
        // from.
        stateSubscription = {};
        service = std::make_unique<HistorySyncService>(*f.manager, o);
        stateSubscription =
            service->observeSyncState([this](const State& s) { states.push_back(s); });
    }
    // Matches method and path exactly and counts what the server has noted since the last
    // clearRequests, so a test that loops over cases clears first if it wants a count per case.
    std::size_t requestsTo(const std::string& method, const std::string& path) {
        std::size_t n = 0;
        for (auto& r : server.requests())
            if (r.method == method && r.path == path) ++n;
        return n;
    }
    // Saves a row the server has not got, then sets its model id in a second write. The id decides
    // whether the row may be sent: the default one is uploaded, while no id, or "whisper-large" in
    // a test below, leaves the row out of the request.
    HistoryItemPtr unsynced(const std::string& text,
                            std::optional<std::string> modelId = "local/parakeet-tdt-0.6b-v2") {
        auto r = request(text);
        auto row = f.manager->saveTranscription(r);
        row->set(K::modelId, modelId);
        f.manager->updateItem(row);
        return row;
    }

    // Declared before the service, and so destroyed after it: the service is built over *f.manager
    // and its options call back into this fixture.
    HistoryFixture f;
    devserver::TestServer server;
    std::shared_ptr<client::Client> api;
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::inMemory();
    // Times the service's requests.
    std::shared_ptr<rt::TestClock> requestClock = std::make_shared<rt::TestClock>();
    // The account, as the server's handlers change it while a request is answered.
    std::mutex accountMutex;
    bool signedIn = true;
    std::unique_ptr<HistorySyncService> service;
    std::vector<State> states;
    // Last, so that it is destroyed first, while the service and the `states` its callback appends
    // to still exist.
    rt::Subscription stateSubscription;
};

TEST_F(HistorySyncTest, FullSyncUploadsMetadataOnlyMarksAcceptedRowsAndMergesTheList) {
    auto good = unsynced("private words");
    auto bad = unsynced("no model", std::nullopt);
    auto remote = rt::Uuid::random();
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":1})"));
    server.route("GET", "/api/history", Response::json(serverList({{remote, 5'000}})));
    f.now = rt::Date::fromTimeIntervalSince1970(7'000);

    service->performFullSync();
    // One row uploaded and one other item listed make 2; the row without a model counts neither as
    // sent nor as failed.
    EXPECT_EQ(service->syncState(), State::success(2));
    auto uploads = server.requests();
    ASSERT_EQ(requestsTo("POST", "/api/history/sync"), 1u);
    // The upload goes out before the list is asked for, so the first request is the POST.
    auto body = rt::json::parse(uploads[0].body);
    ASSERT_EQ(body["items"].size(), 1u);
    EXPECT_EQ(body["items"][0]["id"], good->id().uuidString());
    // Searches the raw body, so the text would be found under whatever key it had been sent.
    EXPECT_EQ(uploads[0].body.find("private words"), std::string::npos);
    EXPECT_TRUE(f.manager->fetchItem(good->id())->isSynced());
    EXPECT_FALSE(f.manager->fetchItem(bad->id())->isSynced());
    // The list carries no text, so a row that comes from the server gets the placeholder.
    EXPECT_EQ(f.manager->fetchItem(remote)->text(), TranscriptionHistoryItem::placeholderText);
    // The row without a model stays pending, though the sync ended in success.
    EXPECT_EQ(service->pendingCount(), 1u);
    EXPECT_EQ(service->lastSyncDate()->timeIntervalSince1970(), 7'000);
    // The date is stored as a plain double of seconds since 1970.
    EXPECT_EQ(std::get<double>(*defaults->object(HistorySyncService::lastSyncDateKey)), 7'000);
    // Subscribing records nothing by itself: the first state noted is the start of the sync.
    EXPECT_EQ(states.front(), State::syncing(0.0));
}

// The last sync date is a note for the settings page: a settings file that cannot take it (a
// full disk) leaves a sync that went through a success, its items marked synced.
TEST_F(HistorySyncTest, ASyncWhoseDateCannotBeStoredStillSucceeds) {
    SettingsOnASmallDisk disk;
    // Where the small disk cannot be mounted the test is skipped with the reason, not failed.
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    useDefaults(disk.settings);
    auto item = unsynced("kept words");
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":1})"));
    server.route("GET", "/api/history", Response::json(serverList({})));
    f.now = rt::Date::fromTimeIntervalSince1970(7'000);
    // Filled only after the service was built over these settings, so what meets the full disk is
    // the write of the date during the sync.
    disk.fill();
    // Both ways of syncing note a date, so both are run against the full disk. The upload gets a
    // new item because the full sync has already marked the first one.
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "a full sync" : "an upload");
        if (!full) item = unsynced("more words");
        // The cast gives both branches of the conditional the type void, since uploadUnsyncedItems
        // returns a value.
        EXPECT_NO_THROW(full ? service->performFullSync() : (void)service->uploadUnsyncedItems());
        EXPECT_EQ(service->syncState(), State::success(1));
        EXPECT_TRUE(f.manager->fetchItem(item->id())->isSynced());
        EXPECT_EQ(service->lastSyncDate()->timeIntervalSince1970(), 7'000);
    }
    EXPECT_TRUE(disk.emptiedAndWhole());
}

// The reference server keeps what it is sent and lists it back: an uploaded item is counted
// once, not once going up and again coming down.
TEST_F(HistorySyncTest, AFullSyncCountsEachItemOnceThoughItsUploadComesBackInTheList) {
    devserver::ReferenceServer reference;
    reference.start();
    // The service built by the fixture picks this client up, since it asks for `api` at each
    // request.
    api = std::make_shared<client::Client>(*platform::URL::parse(reference.url()));
    for (const char* text : {"one", "two", "three"}) unsynced(text);

    service->performFullSync();
    EXPECT_EQ(reference.syncedHistory().size(), 3u);
    // Three ids went up and the same three came back: 3, where adding the two counts would give 6.
    EXPECT_EQ(service->syncState(), State::success(3));

    unsynced("four");
    service->performFullSync();
    // One upload and a list of four that includes it: 4 different ids, not 5.
    EXPECT_EQ(service->syncState(), State::success(4));
    service->performFullSync();  // nothing left to upload
    EXPECT_EQ(service->syncState(), State::success(4));
    EXPECT_EQ(service->pendingCount(), 0u);
}

// The limit is tested on both sides: 253'402'300'799'999 ms is the last millisecond of the year
// 9999 in UTC, and one more begins the year 10000. The far value, 1e300, is also beyond what a
// 64-bit integer can hold.
TEST_F(HistorySyncTest, ListedItemsWithTimesBeyondTheYear9999AreRefused) {
    const auto lastOf9999 = rt::Uuid::random(), year10000 = rt::Uuid::random(),
               farOff = rt::Uuid::random();
    server.route("GET", "/api/history",
                 Response::json(serverList({{lastOf9999, 253'402'300'799'999.0},
                                            {year10000, 253'402'300'800'000.0},
                                            {farOff, 1e300}})));
    service->performFullSync();
    // The count is of what the server listed, so the two items refused below are in it and the
    // sync is no error.
    EXPECT_EQ(service->syncState(), State::success(3));  // the listed count
    ASSERT_TRUE(f.manager->fetchItem(lastOf9999));
    EXPECT_EQ(f.manager->fetchItem(lastOf9999)->timestamp().timeIntervalSince1970(),
              253'402'300'799.999);
    EXPECT_FALSE(f.manager->fetchItem(year10000));
    EXPECT_FALSE(f.manager->fetchItem(farOff));
}

TEST_F(HistorySyncTest, AReplyThatTookFewerItemsThanSentMarksNone) {
    auto a = unsynced("a");
    auto b = unsynced("b");
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":1})"));
    server.route("GET", "/api/history", Response::json("[]"));
    service->performFullSync();
    // Two were sent and the reply counts 1, so 2 - 1 = 1 failed. The reply does not say which one
    // was taken, so neither row is marked and both stay pending for the next sync.
    EXPECT_EQ(service->syncState(), State::error("Synced 1 items, 1 failed"));
    EXPECT_FALSE(f.manager->fetchItem(a->id())->isSynced());
    EXPECT_FALSE(f.manager->fetchItem(b->id())->isSynced());
    EXPECT_EQ(service->pendingCount(), 2u);
}

// Each case breaks one step of a full sync, and the test checks both the sentence shown and
// whether the uploaded row keeps its mark. A failure after the upload does not undo it: with the
// list at 500 the row stays synced.
TEST_F(HistorySyncTest, FailuresEndInTheUsersText) {
    struct Case {
        const char* what;
        int uploadStatus, listStatus;
        bool signedIn;
        std::string expected;
        bool uploadedMarked;
        // The default lets a case leave the reply out; only the last one needs a body of its own.
        const char* uploadReply = R"({"success":true,"count":1})";
    } cases[] = {
        {"upload refused", 401, 200, true, "Sign in required to sync", false},
        {"list fails", 200, 500, true, "Server error (500)", true},
        {"no account", 200, 200, false, "Sign in required to sync", false},
        // A reply that says it failed is a failure, whatever it counts.
        {"not accepted", 200, 200, true, "The server did not accept the sync", false,
         R"({"success":false,"count":1})"},
    };
    for (auto& c : cases) {
        auto row = unsynced(c.what);
        server.clearRequests();
        server.route("POST", "/api/history/sync", Response::json(c.uploadReply, c.uploadStatus));
        server.route("GET", "/api/history", Response::json("[]", c.listStatus));
        signedIn = c.signedIn;
        service->performFullSync();
        EXPECT_EQ(service->syncState(), State::error(c.expected)) << c.what;
        EXPECT_EQ(f.manager->fetchItem(row->id())->isSynced(), c.uploadedMarked) << c.what;
        // An upload refused for want of an account ends the sync there, and the list is not asked
        // for.
        if (c.uploadStatus == 401) EXPECT_EQ(requestsTo("GET", "/api/history"), 0u) << c.what;
        // Marks the row by hand where the case left it unsynced. Otherwise the next case would
        // send two rows against a reply that counts 1, and end in "Synced 1 items, 1 failed"
        // instead of its own text.
        f.manager->markItemsSynced({row->id()});
    }
}

// A reply that is not the server's (a proxy's HTML page, a body cut off, a connection dropped)
// ends the sync in a sentence, not in the client's diagnostics; what was uploaded stays synced.
TEST_F(HistorySyncTest, ABrokenReplyEndsInASentence) {
    using devserver::Exchange;
    struct Case {
        const char* what;
        // Answers the list request only; the upload before it goes through in each of these cases.
        std::function<void(Exchange&)> reply;
        std::string expected;
    } cases[] = {
        {"HTML page",
         [](Exchange& x) {
             // Sent with status 200, so it is the body and its type, not the status, that make it
             // unreadable.
             x.respond(Response::text("<html><body>Bad gateway</body></html>")
                           .header("Content-Type", "text/html"));
         },
         "The server's reply could not be read."},
        {"HTML labelled JSON", [](Exchange& x) { x.respond(Response::json("<html></html>")); },
         "The server's reply could not be read."},
        {"an object for a list", [](Exchange& x) { x.respond(Response::json(R"({"items":[]})")); },
         "The server's reply could not be read."},
        {"body cut off",
         [](Exchange& x) {
             // Announces 1000 bytes, sends 7 and drops the connection, so the client knows the
             // body is incomplete. That is reported as a lost connection, not as a reply that
             // could not be read.
             x.sendHead(200, {{"Content-Type", "application/json"}}, 1000);
             x.sendBody(R"([{"id":)");
             x.dropConnection();
         },
         "The network connection was lost."},
        {"connection dropped", [](Exchange& x) { x.dropConnection(); },
         "The network connection was lost."},
    };
    // One route serves all the cases: each upload is marked synced, so the next case again sends
    // one row and the count of 1 fits.
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":1})"));
    for (auto& c : cases) {
        auto row = unsynced(c.what);
        server.route("GET", "/api/history", c.reply);
        service->performFullSync();
        EXPECT_EQ(service->syncState(), State::error(c.expected)) << c.what;
        EXPECT_TRUE(f.manager->fetchItem(row->id())->isSynced()) << c.what;
    }
    // The upload's own reply.
    auto row = unsynced("upload");
    server.route("POST", "/api/history/sync", Response::json("<html></html>"));
    service->performFullSync();
    EXPECT_EQ(service->syncState(), State::error("The server's reply could not be read."));
    // Without a readable reply nothing shows that the server took the row, so it stays unsynced
    // and is sent again.
    EXPECT_FALSE(f.manager->fetchItem(row->id())->isSynced());
}

// A server that answers a byte now and then never lets the transport's idle limit fire: each
// request of the sync still ends at its own limit, and the sync in the transfer's error rather
// than "Syncing" for as long as the server keeps it up.
TEST_F(HistorySyncTest, ARequestTheServerKeepsTricklingEndsTheSyncAtItsLimit) {
    struct Case {
        const char* what;
        const char* method;
        const char* path;
        // The upload is a sync's first request and the list its second, so these are 0 and 1. The
        // number also serves below as the count of list requests expected.
        std::size_t requestsBefore;  // sent before the trickling one
        bool uploadedMarked;
    } cases[] = {
        {"upload", "POST", "/api/history/sync", 0, false},
        {"list", "GET", "/api/history", 1, true},
    };
    for (auto& c : cases) {
        auto row = unsynced(c.what);
        server.clearRequests();
        server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":1})"));
        server.route("GET", "/api/history", Response::json("[]"));
        // Replaces one of the two plain routes above, so only the request under test trickles. It
        // promises 1000 bytes and sends one before each stall, which keeps the reply unfinished.
        server.route(c.method, c.path, [](devserver::Exchange& x) {
            x.sendHead(200, {{"Content-Type", "application/json"}}, 1000);
            x.sendBody("[");
            x.stall();
            x.sendBody(" ");
            x.stall();
        });
        // The sync blocks until its request ends, so it runs on a task while this thread moves the
        // clock and releases the stalls.
        auto sync = rt::Task::spawn([&] { service->performFullSync(); });
        // The clock must not move before the trickling request is out, or the time would pass
        // before its limit had begun to run.
        ASSERT_TRUE(server.waitForRequests(c.requestsBefore + 1)) << c.what;
        requestClock->advance(HistorySyncService::requestTimeLimit / 2);
        server.releaseStall();  // a further byte: the reply is still moving
        // Half the limit, then the other half less a second: one second short in all, so the sync
        // must still be waiting. The last second then completes the limit. Had the byte sent in
        // between restarted it, the request would have half a limit left to run.
        requestClock->advance(HistorySyncService::requestTimeLimit / 2 - rt::seconds(1));
        EXPECT_FALSE(sync.isFinished()) << c.what;
        requestClock->advance(rt::seconds(1));
        // Bounded, so that a sync still waiting fails the test rather than hanging it.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!sync.isFinished() && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        if (!sync.isFinished()) {
            ADD_FAILURE() << c.what << ": the sync still waits for the trickling reply";
            // Frees the handler so that the reply can end and the join below returns.
            server.releaseAllStalls();
            sync.join();
            return;
        }
        server.releaseStall();  // the handler's second stall, its connection gone
        EXPECT_EQ(service->syncState(), State::error("The request timed out.")) << c.what;
        EXPECT_EQ(f.manager->fetchItem(row->id())->isSynced(), c.uploadedMarked) << c.what;
        // With the upload timed out the list was never asked for (0); with the list timed out it
        // was asked for once (1), so there is no second try.
        EXPECT_EQ(requestsTo("GET", "/api/history"), c.requestsBefore) << c.what;
        // As above, the row of the upload case is still unsynced and would spoil the next case's
        // count of 1.
        f.manager->markItemsSynced({row->id()});
    }
}

// The account ends while the server's list is on its way (signed out, or another account
// signed in since): the list is the former account's and is not merged into what the signed-in
// user sees.
TEST_F(HistorySyncTest, AListThatArrivesAfterTheAccountEndedIsNotMerged) {
    struct Case {
        const char* what;
        bool anotherAccount;
    } cases[] = {{"signed out", false}, {"another account signed in", true}};
    for (auto& c : cases) {
        const auto formerAccounts = rt::Uuid::random();
        auto row = unsynced(c.what);
        // The first case signed out. No sync is running here, so the flag is set without the lock.
        signedIn = true;
        server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":1})"));
        // The account changes inside the handler, after the request was sent and before its reply,
        // and on the server's side of the exchange, hence the lock. The references it captures
        // hold because performFullSync returns within the same turn of the loop.
        server.route("GET", "/api/history", [&](devserver::Exchange& x) {
            {
                std::lock_guard lock(accountMutex);
                // The new account has the same server address; only the client object is another,
                // and that alone must be enough for the service to drop the list.
                if (c.anotherAccount)
                    api = std::make_shared<client::Client>(*platform::URL::parse(server.baseURL()));
                else
                    signedIn = false;
            }
            x.respond(Response::json(serverList({{formerAccounts, 5'000}})));
        });
        service->performFullSync();
        EXPECT_FALSE(f.manager->fetchItem(formerAccounts)) << c.what;
        // Another account signed in ends in the same message as none at all, since the run
        // belonged to the former one.
        EXPECT_EQ(service->syncState(), State::error("Sign in required to sync")) << c.what;
        // What the server took before the account ended stays taken.
        EXPECT_TRUE(f.manager->fetchItem(row->id())->isSynced()) << c.what;
    }
}

// The changes come at 0, 0.5 and 1.0 s and the loop leaves the clock at 1.5 s. A further 1.4 s
// makes 2.9 s, which is 1.9 s after the last change, and 0.1 s more makes the two seconds. Timers
// that were not replaced would have fired at 2.0 and 2.5 s, before the check for 0 requests.
TEST_F(HistorySyncTest, DebouncedUploadRunsOnceTwoSecondsAfterTheLastChange) {
    // Drives the scheduler's timers alone; the limits on requests run on the fixture's
    // requestClock. The upload has ended by the time advance returns, so the checks need no
    // waiting.
    auto clock = std::make_shared<rt::TestClock>();
    HistorySyncScheduler scheduler(*service, {clock, nullptr});
    unsynced("a");
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":1})"));
    for (int i = 0; i < 3; ++i) {
        scheduler.scheduleDebouncedSync();
        clock->advance(rt::seconds(0.5));
    }
    clock->advance(rt::seconds(1.4));
    EXPECT_EQ(requestsTo("POST", "/api/history/sync"), 0u);
    clock->advance(rt::seconds(0.1));
    EXPECT_EQ(requestsTo("POST", "/api/history/sync"), 1u);
    // A debounced run only uploads; it does not fetch the list.
    EXPECT_EQ(requestsTo("GET", "/api/history"), 0u);
    EXPECT_EQ(service->syncState(), State::success(1));
}

// A debounced upload the server took nothing of (it failed, or none of the entries found may be
// sent) leaves no run in progress behind: the next full sync runs.
TEST_F(HistorySyncTest, ADebouncedUploadThatSentNothingReturnsToIdleSoTheNextFullSyncRuns) {
    struct Case {
        const char* what;
        std::optional<std::string> modelId;
        // With an empty list the count is of uploads alone: 1 for the row the failed upload left
        // behind, 0 where the row may not be sent.
        State afterFullSync;  // the list is empty
        bool synced;
    } cases[] = {
        {"the server failed", "local/parakeet-tdt-0.6b-v2", State::success(1), true},
        {"no entry may be sent", "whisper-large", State::success(0), false},
    };
    for (const auto& c : cases) {
        auto clock = std::make_shared<rt::TestClock>();
        HistorySyncScheduler scheduler(*service, {clock, nullptr});
        auto row = unsynced("a", c.modelId);
        // Reached in the first case only; in the second no entry may be sent, so there is nothing
        // to post.
        server.route("POST", "/api/history/sync", Response::json("{}", 503));
        scheduler.scheduleDebouncedSync();
        clock->advance(rt::seconds(2));
        // A default State is the idle one: a failed debounced upload shows the user no error.
        EXPECT_EQ(service->syncState(), State{}) << c.what;

        server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":1})"));
        server.route("GET", "/api/history", Response::json("[]"));
        // Runs a full sync before it returns. Had the debounced run still counted as in progress,
        // this one would be skipped and the state below would stay idle.
        scheduler.triggerManualSync();
        EXPECT_EQ(service->syncState(), c.afterFullSync) << c.what;
        EXPECT_EQ(f.manager->fetchItem(row->id())->isSynced(), c.synced) << c.what;
    }
}

TEST_F(HistorySyncTest, PeriodicFullSyncRunsEveryIntervalAfterTheFirst) {
    auto clock = std::make_shared<rt::TestClock>();
    HistorySyncScheduler scheduler(*service, {clock, nullptr});
    server.route("GET", "/api/history", Response::json("[]"));
    scheduler.startPeriodicSync();
    // The second call must not shorten the interval: at 60 seconds, requests would already have
    // gone out by the check at 899.
    scheduler.startPeriodicSync(60);  // only logs
    clock->advance(rt::seconds(899));
    // Starting runs no sync by itself; the first comes a whole interval later, at 900 s, and the
    // next at 1800 s.
    EXPECT_EQ(requestsTo("GET", "/api/history"), 0u);
    clock->advance(rt::seconds(1));
    EXPECT_EQ(requestsTo("GET", "/api/history"), 1u);
    clock->advance(rt::seconds(900));
    EXPECT_EQ(requestsTo("GET", "/api/history"), 2u);
}

TEST_F(HistorySyncTest, TheClientFollowsTheStateAndSyncsOnRequest) {
    auto clock = std::make_shared<rt::TestClock>();
    HistorySyncScheduler scheduler(*service, {clock, nullptr});
    auto client =
        HistorySyncClient::forService([this]() -> HistorySyncService& { return *service; },
                                      [&]() -> HistorySyncScheduler& { return scheduler; });
    server.route("GET", "/api/history", Response::json(serverList({{rt::Uuid::random(), 1'000}})));
    // Observed before the sync starts. syncNow runs to its end on this thread, and the stream
    // keeps the states passed through until they are read below.
    auto stream = client.observeSyncState();
    client.syncNow();
    std::vector<State> seen;
    for (int i = 0; i < 6; ++i) seen.push_back(*stream.next());
    // The stream begins with the first change, not with the idle state it was opened in. Nothing
    // was uploaded, so the final count of 1 is the listed item.
    EXPECT_EQ(seen,
              (std::vector<State>{State::syncing(0.0), State::syncing(0.1), State::syncing(0.5),
                                  State::syncing(0.8), State::syncing(1.0), State::success(1)}));
    EXPECT_EQ(client.getSyncState(), State::success(1));
    EXPECT_EQ(client.getPendingCount(), 0);
    EXPECT_TRUE(client.getLastSyncDate());
    // The preview's stream ends at once, so a view that follows it is not left waiting.
    EXPECT_TRUE(HistorySyncClient::previewValue().observeSyncState().next() == std::nullopt);
}
