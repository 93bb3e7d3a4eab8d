// History sync run off the main thread, as its scheduler's timers run it: the store is the main
// thread's, so every read and write of it during the run happens there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "HistoryTestSupport.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/History/HistorySyncClient.h"
#include "Velto/History/HistorySyncScheduler.h"
#include "Velto/History/HistorySyncService.h"
#include "Velto/History/ModelIDMigration.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/MainExecutor.h"
#include "runtime/Store.h"
#include "runtime/Task.h"

using namespace velto;
using namespace velto::testing;
using devserver::Response;
using K = TranscriptionHistoryItem::Keys;

namespace {

// The continuous clock, noting each thread that reads it (the store times its saves with it).
class ThreadNotingClock final : public rt::Clock {
public:
    rt::Instant now() const override {
        std::lock_guard lock(mutex_);
        threads_.insert(std::this_thread::get_id());
        return base_->now();
    }
    rt::Date wallNow() const override { return base_->wallNow(); }
    void sleepUntil(rt::Instant deadline) override { base_->sleepUntil(deadline); }
    std::shared_ptr<rt::TimerHandle> schedule(rt::Instant deadline,
                                              std::function<void()> fire) override {
        return base_->schedule(deadline, std::move(fire));
    }
    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        threads_.clear();
    }

private:
    std::shared_ptr<rt::Clock> base_ = rt::ContinuousClock::shared();
    mutable std::mutex mutex_;
    mutable std::set<std::thread::id> threads_;
};

// The test clock, calling `onRead` once at its first reading after it is armed: the store reads
// it as a timed store job begins.
class ArmedClock final : public rt::Clock {
public:
    rt::Instant now() const override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook.swap(onRead_);
        }
        if (hook) hook();
        return base_->now();
    }
    rt::Date wallNow() const override { return base_->wallNow(); }
    void sleepUntil(rt::Instant deadline) override { base_->sleepUntil(deadline); }
    std::shared_ptr<rt::TimerHandle> schedule(rt::Instant deadline,
                                              std::function<void()> fire) override {
        return base_->schedule(deadline, std::move(fire));
    }
    void arm(std::function<void()> onRead) {
        std::lock_guard lock(mutex_);
        onRead_ = std::move(onRead);
    }
    const std::shared_ptr<rt::TestClock>& base() const { return base_; }

private:
    std::shared_ptr<rt::TestClock> base_ = std::make_shared<rt::TestClock>();
    mutable std::mutex mutex_;
    mutable std::function<void()> onRead_;
};

// Stands for the application's store: a global shortcut's key-down reduced on the main thread.
struct ShortcutFeature {
    struct State {
        int keyDowns = 0;
        friend bool operator==(const State&, const State&) = default;
    };
    struct keyDown {};
    using Action = std::variant<keyDown>;
    rt::Effect<Action> reduce(State& state, Action&&) {
        ++state.keyDowns;
        return {};
    }
};

// Reopens the fixture's store with `options`, holding `count` entries of a server model that
// the server has not got.
void storeUnsynced(HistoryFixture& f, const HistoryManager::Options& options, int count) {
    f.manager.reset();
    f.manager = HistoryManager::make(f.storeFile(), options);
    for (int i = 0; i < count; ++i) {
        auto row = f.manager->saveTranscription(request("entry " + std::to_string(i)));
        row->set(K::modelId, std::optional<std::string>("cloud/nova-3"));
        f.manager->updateItem(row);
    }
}

// A signed-in account on `server`.
HistorySyncService::Options signedInTo(const devserver::TestServer& server) {
    auto api = std::make_shared<client::Client>(*platform::URL::parse(server.baseURL()));
    HistorySyncService::Options o;
    o.authenticatedClient = [api]() -> std::shared_ptr<const client::APIProtocol> { return api; };
    o.defaults = platform::UserDefaults::inMemory();
    return o;
}

// Runs `work` on a worker while this, the main thread, serves the store work it hands over;
// whether it ended (real time only as a safety net).
bool runOnWorker(rt::ManualMainExecutor& main, const std::function<void()>& work) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
        work();
        done = true;
        main.post([] {});  // wakes the main loop to see it
    });
    const bool finished = main.runUntil([&] { return done.load(); }, std::chrono::seconds(20));
    worker.join();
    return finished;
}

}  // namespace

// A store that writes two entries per save, timed on the armed test clock, and a global shortcut
// pressed as the store's first timed job begins.
struct BatchedStore {
    explicit BatchedStore(int unsynced = 0) {
        auto options = f.options();
        options.clock = clock;
        options.writeBatchSize = 2;
        storeUnsynced(f, options, unsynced);
    }
    // Runs `work` on a worker; what `probe` read when the key-down was reduced.
    std::optional<std::size_t> atKeyDown(const std::function<void()>& work,
                                         const std::function<std::size_t()>& probe) {
        rt::Store<ShortcutFeature> app(ShortcutFeature::State{}, {}, &main);
        std::optional<std::size_t> seen;
        auto observation = app.observe([&](const ShortcutFeature::State&) { seen = probe(); });
        // The key-down arrives from the shortcut's own thread, as the X11 listener sends it.
        clock->arm([&] { std::thread([&] { app.send(ShortcutFeature::keyDown{}); }).join(); });
        EXPECT_TRUE(runOnWorker(main, work));
        EXPECT_EQ(app.state().keyDowns, 1);
        return seen;
    }

    std::shared_ptr<ArmedClock> clock = std::make_shared<ArmedClock>();
    rt::ManualMainExecutor main{clock->base()};
    rt::ScopedMainExecutor installed{main};
    HistoryFixture f;
};

// An upload of many entries marks them synced a batch per main-thread turn: a shortcut pressed
// while the first batch is written is reduced right after it, not once every entry is marked.
TEST(HistorySyncThreads, AShortcutPressedWhileUploadedEntriesAreMarkedIsHandledAfterOneBatch) {
    BatchedStore store(6);
    devserver::TestServer server;
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":6})"));
    HistorySyncService service(*store.f.manager, signedInTo(server));

    EXPECT_EQ(store.atKeyDown([&] { service.uploadUnsyncedItems(); },
                              [&] { return store.f.manager->unsyncedCount(); }),
              std::optional<std::size_t>(4));
    EXPECT_EQ(store.f.manager->unsyncedCount(), 0u);
    EXPECT_EQ(service.syncState(), HistorySyncState::success(6));
}

// Starts an upload on a worker that the main thread, this one, does not serve until
// `meanwhile` has run once the server received the upload; then serves it to its end.
bool uploadWhileTheMainThreadWaits(BatchedStore& store, HistorySyncService& service,
                                   const devserver::TestServer& server,
                                   const std::function<void()>& meanwhile) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
        try {
            service.uploadUnsyncedItems();
        } catch (const std::exception& e) {
            ADD_FAILURE() << rt::describe(e);
        }
        done = true;
        store.main.post([] {});
    });
    // Real time only as a safety net: the request goes out without a main-thread turn.
    const bool sent = server.waitForRequests(1);
    if (sent) meanwhile();
    const bool finished = store.main.runUntil([&] { return done.load(); }, std::chrono::seconds(20));
    worker.join();
    return sent && finished;
}

// An upload reads and encodes its entries on the sync's own thread: the request, the same as
// the rows encode, goes out while the main thread serves nothing (a shortcut pressed meanwhile
// is not kept waiting for the whole history to be read).
TEST(HistorySyncThreads, AnUploadReadsItsEntriesWithoutAMainThreadTurn) {
    BatchedStore store(6);
    devserver::TestServer server;
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":6})"));
    HistorySyncService service(*store.f.manager, signedInTo(server));
    client::Components::Schemas::HistorySyncRequest expected;
    for (auto& row : store.f.manager->fetchUnsyncedItems())
        expected.items.push_back(HistorySyncService::toServerHistoryItem(*row));

    ASSERT_TRUE(uploadWhileTheMainThreadWaits(store, service, server, [] {}));

    EXPECT_EQ(rt::json::parse(server.requests().at(0).body), expected.encode());
    EXPECT_EQ(store.f.manager->unsyncedCount(), 0u);
    EXPECT_EQ(service.syncState(), HistorySyncState::success(6));
}

// An entry changed after the upload read it is marked synced only if what the server was sent
// of it still holds: a new favourite stays unsynced for the next sync, an edited text (never
// sent) does not matter, a deleted entry is not brought back.
TEST(HistorySyncThreads, AnEntryChangedWhileItIsUploadedIsMarkedSyncedOnlyAsSent) {
    BatchedStore store(4);
    devserver::TestServer server;
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":4})"));
    HistorySyncService service(*store.f.manager, signedInTo(server));
    auto rows = store.f.manager->fetchUnsyncedItems();
    ASSERT_EQ(rows.size(), 4u);
    const auto favourite = rows[0]->id(), edited = rows[1]->id(), deleted = rows[2]->id(),
               untouched = rows[3]->id();

    ASSERT_TRUE(uploadWhileTheMainThreadWaits(store, service, server, [&] {
        rows[0]->set(K::isFavorite, true);
        store.f.manager->updateItem(rows[0]);
        rows[1]->set(K::text, std::string("edited words"));
        store.f.manager->updateItem(rows[1]);
        store.f.manager->deleteItem(rows[2]);
    }));

    auto& m = *store.f.manager;
    ASSERT_NE(m.fetchItem(favourite), nullptr);
    EXPECT_FALSE(m.fetchItem(favourite)->isSynced());
    EXPECT_TRUE(m.fetchItem(favourite)->isFavorite());
    EXPECT_TRUE(m.fetchItem(edited)->isSynced());
    EXPECT_TRUE(m.fetchItem(untouched)->isSynced());
    EXPECT_EQ(m.fetchItem(deleted), nullptr);
    EXPECT_EQ(m.unsyncedCount(), 1u);
}

// The server's list comes whole (it names no page): it is merged a batch per main-thread turn,
// so a shortcut pressed while the first batch is written is reduced right after it.
TEST(HistorySyncThreads, AShortcutPressedWhileTheListIsMergedIsHandledAfterOneBatch) {
    BatchedStore store;
    devserver::TestServer server;
    HistorySyncService service(*store.f.manager, signedInTo(server));
    std::vector<client::Components::Schemas::HistoryItem> listed(6);
    for (auto& item : listed) {
        item.id = rt::Uuid::random().uuidString();
        item.timestamp = 5'000;
        item.modelId = "cloud/nova-3";
    }
    auto stored = [&] {
        return store.f.manager->fetchAllItems(core::HistorySortOrder::dateNewest).size();
    };

    EXPECT_EQ(store.atKeyDown([&] { service.mergeCloudItems(listed); }, stored),
              std::optional<std::size_t>(2));
    EXPECT_EQ(stored(), 6u);
}

// The launch's migrations, run on the launch's task over a history whose rows still lack their
// canonical model id: the rows are found off the main thread and rewritten a batch per
// main-thread turn, so a shortcut pressed as the first batch is saved is reduced right after it.
TEST(HistorySyncThreads, AShortcutPressedWhileTheLaunchMigratesTheHistoryIsHandledAfterOneBatch) {
    BatchedStore store;
    auto& m = *store.f.manager;
    for (int i = 0; i < 6; ++i) {
        auto row = m.saveTranscription(request("entry " + std::to_string(i)));
        row->set(K::modelId, std::nullopt);
        m.updateItem(row);
    }
    ModelIDMigration::Environment launch;
    launch.defaults = platform::UserDefaults::inMemory();
    launch.history = [&]() -> HistoryManager& { return m; };
    launch.storeFiles = {store.f.storeFile()};
    auto legacy = [&] {
        auto rows = m.fetchAllItems(core::HistorySortOrder::dateNewest);
        return static_cast<std::size_t>(
            std::count_if(rows.begin(), rows.end(), [](auto& r) { return !r->modelId(); }));
    };

    EXPECT_EQ(store.atKeyDown([&] { ModelIDMigration::run(launch); }, legacy),
              std::optional<std::size_t>(4));
    EXPECT_EQ(legacy(), 0u);
    EXPECT_EQ(m.fetchAllItems(core::HistorySortOrder::dateNewest).at(0)->modelId(),
              std::optional<std::string>("local/parakeet-tdt-0.6b-v2"));
}

// The launch's load of the whole history for the shared history list reads it on the launch's
// task: it ends while the main thread serves nothing (in one main-thread turn, a long history
// held a shortcut pressed meanwhile for seconds), newest first.
TEST(HistorySyncThreads, TheLaunchReadsTheWholeHistoryWithoutAMainThreadTurn) {
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor installed(main);
    HistoryFixture f;
    for (int i = 0; i < 3; ++i) {
        f.now = f.now + 60.0;
        f.manager->saveTranscription(request("entry " + std::to_string(i)));
    }
    auto client = HistoryClient::live({
        .store = [&]() -> HistoryManager& { return *f.manager; },
        .scheduleUpload = [] {},
        .lastSyncDate = [] { return std::optional<rt::Date>(); },
        .now = [&] { return f.now; },
    });
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::vector<core::HistoryItemData> loaded;
    std::thread launch([&] {
        auto items = client.fetchAllHistoryItems(core::HistorySortOrder::dateNewest);
        {
            std::lock_guard lock(mutex);
            loaded = std::move(items);
            done = true;
            ended.notify_all();
        }
        main.post([] {});  // wakes the main loop to see it
    });
    {
        // Real time only as a safety net: the read needs nothing of this thread.
        std::unique_lock lock(mutex);
        EXPECT_TRUE(ended.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
    }
    // Served only now, so that a read waiting for a main-thread turn still ends.
    EXPECT_TRUE(main.runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return done;
        },
        std::chrono::seconds(20)));
    launch.join();
    std::vector<std::string> texts;
    for (auto& item : loaded) texts.push_back(item.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"entry 2", "entry 1", "entry 0"}));
}

// The application's scheduler runs a sync on a task of its own: a timer that comes due while
// the sync waits for the server still fires (run on the real clock's one timer thread, the sync
// held every timer of the process until the server answered).
TEST(HistorySyncThreads, TheApplicationsSchedulerLeavesTheTimersFreeWhileASyncWaits) {
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor installed(main);
    HistoryFixture f;
    storeUnsynced(f, f.options(), 1);
    devserver::TestServer server;
    std::atomic<bool> timerFired = false;
    server.route("POST", "/api/history/sync", [&](devserver::Exchange& exchange) {
        // Real time only as a safety net: the timer is due at once.
        std::mutex m;
        std::condition_variable fired;
        auto clock = rt::ContinuousClock::shared();
        auto timer = clock->schedule(clock->now(), [&] {
            std::lock_guard lock(m);
            timerFired = true;
            fired.notify_all();
        });
        {
            std::unique_lock lock(m);
            fired.wait_for(lock, std::chrono::seconds(10), [&] { return timerFired.load(); });
        }
        timer->cancel();
        exchange.respond(Response::json(R"({"success":true,"count":1})"));
    });
    HistorySyncService service(*f.manager, signedInTo(server));
    HistorySyncScheduler scheduler(service, HistorySyncScheduler::Options::live());

    scheduler.scheduleDebouncedSync(0);
    ASSERT_TRUE(main.runUntil(
        [&] { return service.syncState().kind == HistorySyncState::Kind::success; },
        std::chrono::seconds(30)));
    EXPECT_TRUE(timerFired);
    EXPECT_EQ(f.manager->unsyncedCount(), 0u);
    rt::waitForTasksToRest();  // the run's task ends before the scheduler and service go
}

TEST(HistorySyncThreads, ARunOnAWorkerReadsAndMarksTheStoreOnTheMainThread) {
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor installed(main);
    auto clock = std::make_shared<ThreadNotingClock>();
    HistoryFixture f;
    auto options = f.options();
    options.clock = clock;
    storeUnsynced(f, options, 2);
    devserver::TestServer server;
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":2})"));
    server.route("GET", "/api/history", Response::json("[]"));
    HistorySyncService service(*f.manager, signedInTo(server));
    clock->forget();

    ASSERT_TRUE(runOnWorker(main, [&] { service.performFullSync(); }));

    EXPECT_EQ(service.syncState(), HistorySyncState::success(2));
    EXPECT_EQ(service.pendingCount(), 0u);
    EXPECT_TRUE(f.manager->fetchUnsyncedItems().empty());
    const auto threads = clock->threads();
    EXPECT_FALSE(threads.empty());
    EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

// One sync at a time: what asks for a sync while a full sync (launch's, the timer's) waits for
// the server's answer to its upload does not send the same entries again. An upload (the
// history window's Sync, the debounced one) waits for the run and sends what it left; another
// full sync is skipped; on the main thread, which the run needs, an upload is skipped too.
TEST(HistorySyncThreads, ASyncAskedForWhileAFullSyncUploadsDoesNotSendTheEntriesAgain) {
    using Client = HistorySyncClient;
    struct Case {
        const char* what;
        std::function<void(const Client&, HistorySyncService&)> ask;
        bool onTheMainThread = false;
    } cases[] = {
        {"the history window's Sync", [](const Client& c, HistorySyncService&) { c.uploadNow(); }},
        {"the debounced upload",
         [](const Client&, HistorySyncService& s) { s.uploadUnsyncedItems(); }},
        {"Sync Now", [](const Client& c, HistorySyncService&) { c.syncNow(); }},
        {"an upload on the main thread",
         [](const Client&, HistorySyncService& s) { s.uploadUnsyncedItems(); }, true},
    };
    for (auto& c : cases) {
        rt::ManualMainExecutor main;
        rt::ScopedMainExecutor installed(main);
        HistoryFixture f;
        storeUnsynced(f, f.options(), 2);
        devserver::TestServer server;
        std::atomic<int> uploads = 0;
        server.route("POST", "/api/history/sync", [&](devserver::Exchange& exchange) {
            if (uploads++ == 0) exchange.stall();
            exchange.respond(Response::json(R"({"success":true,"count":2})"));
        });
        server.route("GET", "/api/history", Response::json("[]"));
        HistorySyncService service(*f.manager, signedInTo(server));
        HistorySyncScheduler scheduler(service);
        auto client = Client::forService([&]() -> HistorySyncService& { return service; },
                                         [&]() -> HistorySyncScheduler& { return scheduler; });

        auto full = rt::Task::spawn([&] { service.performFullSync(); });
        // Real time only as a safety net: the upload goes out without a main-thread turn.
        ASSERT_TRUE(server.waitForRequests(1)) << c.what;
        rt::TaskHandle<void> asked;
        if (c.onTheMainThread)
            c.ask(client, service);
        else
            asked = rt::Task::spawn([&] { c.ask(client, service); });
        // The second goes as far as it goes: to the server, or to its wait for the run.
        main.settle();
        server.releaseStall();
        EXPECT_TRUE(main.runUntil([&] { return full.isFinished() && asked.isFinished(); },
                                  std::chrono::seconds(20)))
            << c.what;
        full.join();
        asked.join();

        EXPECT_EQ(uploads.load(), 1) << c.what;
        EXPECT_EQ(f.manager->unsyncedCount(), 0u) << c.what;
        EXPECT_EQ(service.syncState(), HistorySyncState::success(2)) << c.what;
        rt::waitForTasksToRest();
    }
}
