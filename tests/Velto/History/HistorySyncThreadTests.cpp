// History sync run off the main thread, as its scheduler's timers run it: the store is the main
// thread's, so every read and write of it during the run happens there.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "HistoryTestSupport.h"
#include "Velto/History/HistorySyncService.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/MainExecutor.h"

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

}  // namespace

TEST(HistorySyncThreads, ARunOnAWorkerReadsAndMarksTheStoreOnTheMainThread) {
    rt::ManualMainExecutor main;
    rt::ScopedMainExecutor installed(main);
    auto clock = std::make_shared<ThreadNotingClock>();
    HistoryFixture f;
    auto options = f.options();
    options.clock = clock;
    f.manager.reset();
    f.manager = HistoryManager::make(f.storeFile(), options);
    for (const char* text : {"first", "second"}) {
        auto row = f.manager->saveTranscription(request(text));
        row->set(K::modelId, std::optional<std::string>("cloud/nova-3"));
        f.manager->updateItem(row);
    }

    devserver::TestServer server;
    server.route("POST", "/api/history/sync", Response::json(R"({"success":true,"count":2})"));
    server.route("GET", "/api/history", Response::json("[]"));
    auto api = std::make_shared<client::Client>(*platform::URL::parse(server.baseURL()));
    HistorySyncService::Options o;
    o.authenticatedClient = [api]() -> std::shared_ptr<const client::APIProtocol> { return api; };
    o.defaults = platform::UserDefaults::inMemory();
    HistorySyncService service(*f.manager, o);
    clock->forget();

    std::atomic<bool> done = false;
    std::thread worker([&] {
        service.performFullSync();
        done = true;
        main.post([] {});  // wakes the main loop to see it
    });
    // The main thread serves the run's store work until the run ends (real time as a safety net).
    const bool finished = main.runUntil([&] { return done.load(); }, std::chrono::seconds(20));
    worker.join();
    ASSERT_TRUE(finished);

    EXPECT_EQ(service.syncState(), HistorySyncState::success(2));
    EXPECT_EQ(service.pendingCount(), 0u);
    EXPECT_TRUE(f.manager->fetchUnsyncedItems().empty());
    const auto threads = clock->threads();
    EXPECT_FALSE(threads.empty());
    EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}
