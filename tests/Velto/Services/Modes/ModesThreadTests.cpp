// The modes services as the application runs them: clients called from feature tasks hop to the
// main thread, and sync runs go on tasks of their own that reach the stores through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Velto/Services/Modes/ModesServices.h"
#include "Velto/Services/Modes/VocabularyClient.h"
#include "devserver/ModesServer.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Task.h"
#include "tests/Velto/Services/Modes/ModesTestSupport.h"

namespace velto {
namespace {

using State = ModesSyncState;

class ThreadTest : public ::testing::Test {
protected:
    testing::ModesStore store;
    platform::persistence::ModelContainer container = store.open();
    devserver::TestServer http;
    devserver::ModesServer server{http};
    std::shared_ptr<client::Client> api =
        std::make_shared<client::Client>(*platform::URL::parse(http.baseURL()));
    rt::ScopedMainExecutor scoped{store.executor};
    std::shared_ptr<ModesServices> services = make();

    ~ThreadTest() override { EXPECT_TRUE(store.executor.settle()); }

    std::shared_ptr<ModesServices> make() {
        ModesServices::Options o;  // runs dispatched to tasks, as in the application
        o.executor = &store.executor;
        o.isConnected = [] { return true; };
        o.addConnectionObserver = [](std::function<void()>) { return std::shared_ptr<void>(); };
        o.authenticatedClient = [this]() -> std::shared_ptr<const client::APIProtocol> {
            return api;
        };
        o.defaults = platform::UserDefaults::inMemory();
        return std::make_shared<ModesServices>(container, o);
    }
    bool vocabularyStateIs(const State& s) { return services->vocabularySync().syncState() == s; }
};

TEST_F(ThreadTest, AnEntryAddedFromAFeatureTaskReachesTheServerAfterTheDebounce) {
    auto client = VocabularyClient::forManager(
        [this] { return services->vocabulary(); }, [this] { return services->vocabularyQueue(); },
        [this] { services->vocabularyScheduler().scheduleDebouncedSync(); });
    auto added = rt::Task::detached([&] { return client.addEntry("kubectl", std::nullopt); });
    ASSERT_TRUE(store.executor.runUntil([&] { return added.isFinished(); }));
    ASSERT_TRUE(added.value());
    store.clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(store.executor.runUntil([&] { return vocabularyStateIs(State::success(1)); }));
    ASSERT_EQ(server.entries().size(), 1u);
    EXPECT_EQ(server.entries()[0]["input"], "kubectl");
    EXPECT_EQ(services->vocabulary()->fetchEntry(added.value()->id)->syncStatus(),
              SyncStatus::synced);
}

// The modes' statuses as the modes page follows them while a run on its own task answers them:
// read on the main thread, whichever thread saved, and up to date once the run is over.
TEST_F(ThreadTest, ModeSyncStatusesFollowARunOnItsOwnTask) {
    auto& modes = *services->customModes();
    const auto mode = modes.createMode("Mail", "Rewrite", "star", std::nullopt, std::nullopt, {});
    std::vector<std::string> seen;
    auto observation = modes.observeSyncStatuses([&](const CustomModeManager::SyncStatuses& s) {
        EXPECT_TRUE(store.executor.isMainThread());
        const auto found = s.find(mode->id());
        seen.push_back(found == s.end() ? "(none)" : found->second);
    });
    auto running = rt::Task::detached([this] {
        services->customModeSync().processPendingOperations();
        services->vocabularySync().processPendingOperations();
    });
    ASSERT_TRUE(store.executor.runUntil([&] { return running.isFinished(); }));
    running.join();
    store.executor.drain();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "pending");
    EXPECT_EQ(seen.back(), "synced");
}

TEST_F(ThreadTest, ARunAskedForWhileAnotherIsSendingIsRefused) {
    services->vocabulary()->addEntry("first", std::nullopt);
    server.stallNext("POST", "/api/vocabulary");
    auto running =
        rt::Task::detached([this] { services->vocabularySync().processPendingOperations(); });
    ASSERT_TRUE(store.executor.runUntil([&] { return http.requestCount() == 1; }));
    services->vocabularySync().processPendingOperations();
    EXPECT_TRUE(vocabularyStateIs(State::processing(1, 1)));
    http.releaseStall();
    ASSERT_TRUE(store.executor.runUntil([&] { return vocabularyStateIs(State::success(1)); }));
    running.join();
    EXPECT_EQ(http.requestCount(), 2u);  // one create, one list
}


// An edit made while the server is still answering the change before it: the answer settles
// that change only, and the edit goes out in the next run instead of being overwritten by the
// refresh with the server's values.
TEST_F(ThreadTest, AnEditMadeWhileItsItemIsBeingSentIsSentNext) {
    auto& vocab = *services->vocabulary();
    auto& modes = *services->customModes();
    auto entry = vocab.addEntry("teh", std::string("the"));
    auto mode = modes.createMode("Mail", "Rewrite", "star", std::nullopt, std::nullopt, {});
    // One run on a task; with `edit`, the first request of `method` to `path` waits for it.
    const auto run = [&](SyncServiceCore& sync, const char* method = "", const char* path = "",
                         const std::function<void()>& edit = {}) {
        if (edit) server.stallNext(method, path);
        const auto before = http.requestCount();
        auto running = rt::Task::detached([&] { sync.processPendingOperations(); });
        if (edit) {
            ASSERT_TRUE(
                store.executor.runUntil([&] { return http.requestCount() == before + 1; }));
            edit();
            http.releaseStall();
        }
        ASSERT_TRUE(store.executor.runUntil([&] { return running.isFinished(); }));
        running.join();
    };

    // A create on its way.
    run(services->vocabularySync(), "POST", "/api/vocabulary", [&] {
        vocab.updateEntry(vocab.fetchEntry(entry->id()), std::nullopt, std::string("thee"),
                          std::nullopt);
    });
    EXPECT_EQ(vocab.fetchEntry(entry->id())->replacement(), std::optional<std::string>("thee"));
    EXPECT_EQ(vocab.fetchEntry(entry->id())->syncStatus(), SyncStatus::pending);
    ASSERT_EQ(services->vocabularyQueue()->count(), 1u);
    const auto queued = services->vocabularyQueue()->pendingOperations().front();
    EXPECT_EQ(queued->type(), PendingOperationType::update);
    EXPECT_EQ(queued->expectedVersion(), std::optional<std::int64_t>(1));

    // An update on its way (the mode went up first, then a rename is sent while it is renamed
    // again).
    run(services->customModeSync());
    modes.updateMode(modes.fetchMode(mode->id()), {.name = std::string("Mail 2")});
    run(services->customModeSync(), "PUT", "/api/modes/", [&] {
        modes.updateMode(modes.fetchMode(mode->id()), {.name = std::string("Mail 3")});
    });
    EXPECT_EQ(modes.fetchMode(mode->id())->name(), "Mail 3");
    ASSERT_EQ(services->customModeQueue()->count(), 1u);

    run(services->vocabularySync());
    run(services->customModeSync());
    EXPECT_EQ(server.entry(entry->id().uuidString())->at("replacement"), "thee");
    EXPECT_EQ(server.mode(mode->id().uuidString())->at("name"), "Mail 3");
    EXPECT_EQ(vocab.fetchEntry(entry->id())->syncStatus(), SyncStatus::synced);
    EXPECT_EQ(modes.fetchMode(mode->id())->syncStatus(), SyncStatus::synced);
    EXPECT_EQ(services->vocabularyQueue()->count(), 0u);
    EXPECT_EQ(services->customModeQueue()->count(), 0u);
    EXPECT_EQ(services->vocabularySync().syncState(), State::success(1));
}
// A periodic refresh whose listing matches the store is settled on the run's task: no turn of
// the main thread after the listing was asked for, where taking in a long vocabulary held the
// window. A listing that changes one item still reaches the store.
TEST_F(ThreadTest, ARefreshThatChangesNothingTakesNoTurnOfTheMainThread) {
    for (int i = 0; i < 30; ++i)
        server.putEntry({{"id", rt::Uuid::random().uuidString()},
                         {"input", "word " + std::to_string(i)},
                         {"replacement", "Word " + std::to_string(i)}});
    const auto modeId = rt::Uuid::random().uuidString();
    server.putMode({{"id", modeId},
                    {"name", "Mail"},
                    {"instructions", "Rewrite"},
                    {"iconName", "star"},
                    {"vocabulary", rt::Json::array({{{"id", rt::Uuid::random().uuidString()},
                                                     {"input", "teh"},
                                                     {"replacement", "the"}}})}});
    const auto entryId = server.entries().front()["id"].get<std::string>();
    struct Case {
        const char* name;
        SyncServiceCore& sync;
        const char* listing;
    };
    const Case cases[] = {{"vocabulary", services->vocabularySync(), "GET /api/vocabulary"},
                          {"modes", services->customModeSync(), "GET /api/modes"}};
    // One run on a task while this thread serves the main executor; how many of its turns came
    // after the listing was asked for.
    const auto run = [&](SyncServiceCore& sync, const std::string& listing) {
        const auto listed = [&] {
            std::size_t n = 0;
            for (const auto& r : http.requests()) n += r.method + " " + r.path == listing;
            return n;
        };
        const auto before = listed();
        std::size_t turnsAfterListing = 0;
        auto running = rt::Task::detached([&] { sync.processPendingOperations(); });
        while (!running.isFinished()) {
            if (store.executor.empty()) {
                std::this_thread::yield();
                continue;
            }
            if (listed() > before) ++turnsAfterListing;
            store.executor.runOne();
        }
        running.join();
        return turnsAfterListing;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_GT(run(c.sync, c.listing), 0u);  // the first listing is new to the store
        EXPECT_EQ(run(c.sync, c.listing), 0u);
    }
    ASSERT_EQ(services->vocabulary()->fetchEntries().size(), 30u);
    ASSERT_EQ(services->customModes()->fetchModes().size(), 1u);

    server.changeEntry(entryId, {{"replacement", "changed"}});
    server.changeMode(modeId, {{"name", "Letter"}});
    for (const auto& c : cases) EXPECT_GT(run(c.sync, c.listing), 0u);
    const auto id = [](const std::string& s) { return *rt::Uuid::parse(s); };
    EXPECT_EQ(services->vocabulary()->fetchEntry(id(entryId))->replacement(),
              std::optional<std::string>("changed"));
    EXPECT_EQ(services->vocabulary()->fetchEntry(id(entryId))->version(), 2);
    EXPECT_EQ(services->customModes()->fetchMode(id(modeId))->name(), "Letter");
    EXPECT_EQ(services->vocabularySync().syncState(), State::idle());
}

// An item deleted while its create is on its way: the server takes the create all the same, so
// the deletion is sent next, where the refresh brought the deleted item back from the server.
TEST_F(ThreadTest, AnItemDeletedWhileItsCreateIsSentIsDeletedOnTheServerNext) {
    auto& vocab = *services->vocabulary();
    auto& modes = *services->customModes();
    const struct {
        const char* name;
        SyncServiceCore& sync;
        const char* path;
        std::function<rt::Uuid()> add;
        std::function<void(const rt::Uuid&)> remove;
        std::function<bool(const rt::Uuid&)> local;
        std::function<bool(const rt::Uuid&)> onServer;
    } cases[] = {
        {"entry", services->vocabularySync(), "/api/vocabulary",
         [&] { return vocab.addEntry("teh", std::string("the"))->id(); },
         [&](const rt::Uuid& id) { vocab.deleteEntry(vocab.fetchEntry(id)); },
         [&](const rt::Uuid& id) { return vocab.fetchEntry(id) != nullptr; },
         [&](const rt::Uuid& id) { return server.entry(id.uuidString()).has_value(); }},
        {"mode", services->customModeSync(), "/api/modes",
         [&] {
             return modes.createMode("Mail", "Rewrite", "star", std::nullopt, std::nullopt, {})
                 ->id();
         },
         [&](const rt::Uuid& id) { modes.deleteMode(modes.fetchMode(id)); },
         [&](const rt::Uuid& id) { return modes.fetchMode(id) != nullptr; },
         [&](const rt::Uuid& id) { return server.mode(id.uuidString()).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = c.add();
        server.stallNext("POST", c.path);
        const auto before = http.requestCount();
        auto running = rt::Task::detached([&] { c.sync.processPendingOperations(); });
        ASSERT_TRUE(store.executor.runUntil([&] { return http.requestCount() == before + 1; }));
        c.remove(id);
        http.releaseStall();
        ASSERT_TRUE(store.executor.runUntil([&] { return running.isFinished(); }));
        running.join();
        EXPECT_TRUE(c.onServer(id));
        EXPECT_FALSE(c.local(id));

        auto next = rt::Task::detached([&] { c.sync.processPendingOperations(); });
        ASSERT_TRUE(store.executor.runUntil([&] { return next.isFinished(); }));
        next.join();
        EXPECT_FALSE(c.onServer(id));
        EXPECT_FALSE(c.local(id));
        EXPECT_EQ(c.sync.syncState(), State::success(1));
    }
    EXPECT_EQ(services->vocabularyQueue()->count(), 0u);
    EXPECT_EQ(services->customModeQueue()->count(), 0u);
}

// A server that trickles its list (or any answer) without end: the request is abandoned after
// its time limit and the run ends in an error, where it held the run, and every run refused
// while it was on, for as long as the server went on.
TEST_F(ThreadTest, AnAnswerThatTricklesWithoutEndIsAbandoned) {
    const struct {
        const char* name;
        const char* method;
        const char* path;
        State ends;
    } cases[] = {
        {"list", "GET", "/api/vocabulary",
         State::error("Refresh failed: The server took too long to answer.")},
        {"create", "POST", "/api/vocabulary", State::error("1 operations failed")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.method) == "POST") {
            services->vocabulary()->addEntry("kept", std::nullopt);
            http.route("GET", "/api/vocabulary", devserver::Response::json("[]"));
        }
        http.route(c.method, c.path, [](devserver::Exchange& ex) {
            ex.sendHead(200, {{"Content-Type", "application/json"}}, std::nullopt);
            ex.sendBody("[");
            ex.stall();  // until the test lets it go
        });
        const auto before = http.requestCount();
        auto running =
            rt::Task::detached([this] { services->vocabularySync().processPendingOperations(); });
        ASSERT_TRUE(store.executor.runUntil([&] { return http.requestCount() == before + 1; }));
        store.clock->advance(SyncServiceCore::requestTimeLimit - std::chrono::seconds(1));
        store.executor.drain();
        EXPECT_FALSE(running.isFinished());
        store.clock->advance(std::chrono::seconds(1));
        ASSERT_TRUE(store.executor.runUntil([&] { return running.isFinished(); }));
        running.join();
        http.releaseStall();
        EXPECT_TRUE(vocabularyStateIs(c.ends));
    }
    // The change stays queued for the retry, its entry kept.
    EXPECT_EQ(services->vocabularyQueue()->count(), 1u);
    ASSERT_EQ(services->vocabulary()->fetchEntries().size(), 1u);
}

// A long listing is taken in a batch per turn of the main thread, where taking it in whole held
// the window for seconds; an edit made between two batches is kept, and the later batch that
// lists its entry leaves it alone.
TEST_F(ThreadTest, ALongListingIsTakenInABatchPerTurnOfTheMainThread) {
    constexpr std::size_t count = 2 * VocabularyManager::serverBatchSize + 250;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back(rt::Uuid::random().uuidString());
        server.putEntry({{"id", ids.back()}, {"input", "word " + std::to_string(i)}});
    }
    auto& vocab = *services->vocabulary();
    const auto changed = [&] {
        std::size_t n = 0;
        for (const auto& e : vocab.fetchEntries()) n += e->replacement() == "changed";
        return n;
    };
    // One run on a task while this thread serves the main executor; `seen` is asked after each
    // turn, and `between` is called once after the turn that took in the first batch.
    const auto run = [&](const std::function<std::size_t()>& seen,
                         const std::function<void()>& between) {
        std::size_t last = seen(), most = 0;
        bool called = false;
        auto running =
            rt::Task::detached([&] { services->vocabularySync().processPendingOperations(); });
        while (!running.isFinished() || !store.executor.empty()) {
            if (!store.executor.runOne()) {
                std::this_thread::yield();
                continue;
            }
            const auto now = seen();
            most = std::max(most, now - last);
            last = now;
            if (!called && now > 0 && now < count) {
                called = true;
                between();
            }
        }
        running.join();
        EXPECT_TRUE(called);
        return most;
    };
    EXPECT_LE(run([&] { return vocab.fetchEntries().size(); }, [] {}),
              VocabularyManager::serverBatchSize);
    ASSERT_EQ(vocab.fetchEntries().size(), count);

    for (const auto& id : ids) server.changeEntry(id, {{"replacement", "changed"}});
    const auto last = *rt::Uuid::parse(ids.back());
    EXPECT_LE(run(changed,
                  [&] {
                      vocab.updateEntry(vocab.fetchEntry(last), std::nullopt,
                                        std::string("mine"), std::nullopt);
                  }),
              VocabularyManager::serverBatchSize);
    EXPECT_EQ(changed(), count - 1);
    EXPECT_EQ(vocab.fetchEntry(last)->replacement(), std::optional<std::string>("mine"));
    EXPECT_EQ(vocab.fetchEntry(last)->syncStatus(), SyncStatus::pending);
    EXPECT_EQ(services->vocabularyQueue()->count(), 1u);
}
}  // namespace
}  // namespace velto
