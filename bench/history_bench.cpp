// The history store at 100,000 entries: the newest page, text search (frequent and absent
// words), a full merge of 100,000 server entries, with the process's resident memory, and an
// upload's 20,000 entries read and marked synced, the main thread's longest hold during the sync
// service's upload of 30,000, the main thread's longest hold during the launch's history work,
// pruning to the retention settings, and a long file transcription's save with the main
// thread's part of it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Velto/History/HistoryClient.h"
#include "Velto/History/HistoryManager.h"
#include "Velto/History/HistorySyncService.h"
#include "Velto/History/ModelIDMigration.h"
#include "VeltoCore/Features/History/HistoryFeature.h"
#include "bench/LongTranscription.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/MainExecutor.h"
#include "runtime/Store.h"

using namespace velto;
using K = TranscriptionHistoryItem::Keys;
using ServerItem = client::Components::Schemas::HistoryItem;

namespace {

constexpr int kItems = 100'000;

std::filesystem::path folder() {
    static auto f = [] {
        auto p = std::filesystem::temp_directory_path() /
                 ("velto-history-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        return p;
    }();
    return f;
}

HistoryManagerOptions options() {
    HistoryManagerOptions o;
    o.deleteAudio = [](const std::string&) {};
    return o;
}

// A store of kItems entries written in batches; one in a hundred mentions the budget. The first
// `unsynced` entries have not been uploaded.
std::unique_ptr<HistoryManager> filledStore(const std::string& name,
                                            std::vector<rt::Uuid>* ids = nullptr,
                                            int unsynced = 0) {
    auto file = folder() / name;
    auto manager = HistoryManager::make(file, options());
    const std::string words =
        "the quick brown fox jumps over the lazy dog while dictating a note about the meeting ";
    auto& context = manager->modelContext();
    for (int i = 0; i < kItems; ++i) {
        auto r = std::make_shared<TranscriptionHistoryItem>();
        auto id = rt::Uuid::random();
        if (ids) ids->push_back(id);
        r->set(K::id, id);
        r->set(K::text,
               words + "entry " + std::to_string(i) + (i % 100 == 0 ? " Quarterly Budget" : ""));
        r->set(K::timestamp, rt::Date::fromTimeIntervalSince1970(1.7e9 + (i * 7919) % kItems));
        r->set(K::lastModified, rt::Date::fromTimeIntervalSince1970(1.7e9));
        r->set(K::modelName, "Parakeet V2");
        r->set(K::modelId, std::string("local/parakeet-tdt-0.6b-v2"));
        r->set(K::modelProvider, "parakeet");
        r->set(K::duration, 1.0 + i % 60);
        r->set(K::isSynced, i >= unsynced);
        context.insert(r);
        if (i % 5000 == 4999) context.save();
    }
    context.save();
    return manager;
}

HistoryManager& store() {
    static auto manager = filledStore("queries.store");
    return *manager;
}

void removeStore(const std::string& name) {
    for (auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(folder() / (name + suffix));
}

double residentMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double peakMB() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

void BM_NewestPage(benchmark::State& state) {
    auto& m = store();
    for (auto _ : state)
        benchmark::DoNotOptimize(m.fetchItemsPage(core::HistorySortOrder::dateNewest, 0, 50));
}
BENCHMARK(BM_NewestPage)->Unit(benchmark::kMillisecond);

void BM_SearchFrequentWord(benchmark::State& state) {
    auto& m = store();
    for (auto _ : state) {
        auto page = m.searchItemsPage("budget", core::HistorySortOrder::dateNewest, 0, 50);
        if (page.size() != 50) state.SkipWithError("expected a full page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_SearchFrequentWord)->Unit(benchmark::kMillisecond);

// Every entry matches: the page is found among the first rows in date order.
void BM_SearchWordInEveryEntry(benchmark::State& state) {
    auto& m = store();
    for (auto _ : state) {
        auto page = m.searchItemsPage("meeting", core::HistorySortOrder::dateNewest, 0, 50);
        if (page.size() != 50) state.SkipWithError("expected a full page");
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_SearchWordInEveryEntry)->Unit(benchmark::kMillisecond);

// No entry matches: the full-text index answers without reading rows.
void BM_SearchAbsentWord(benchmark::State& state) {
    auto& m = store();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            m.searchItemsPage("zebra", core::HistorySortOrder::dateNewest, 0, 50));
}
BENCHMARK(BM_SearchAbsentWord)->Unit(benchmark::kMillisecond);

// A store filled for one iteration (its ids kept) and removed after it.
struct ScratchStore {
    ScratchStore(std::string prefix, int iteration, int unsynced = 0)
        : name(std::move(prefix) + std::to_string(iteration) + ".store"),
          manager(filledStore(name, &ids, unsynced)) {}
    ~ScratchStore() {
        manager.reset();
        removeStore(name);
    }
    std::string name;
    std::vector<rt::Uuid> ids;
    std::unique_ptr<HistoryManager> manager;
};

// 100,000 server entries into a store of 100,000: half update known entries, half are new.
void BM_FullSyncMerge(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ScratchStore> store(std::in_place, "merge-", state.iterations());
        auto& manager = store->manager;
        std::vector<ServerItem> items;
        items.reserve(kItems);
        for (int i = 0; i < kItems; ++i) {
            ServerItem s;
            s.id = (i % 2 == 0 ? store->ids[i] : rt::Uuid::random()).uuidString();
            s.timestamp = 1.8e12 + i;
            s.duration = 3;
            s.modelId = "cloud/nova-3";
            s.modelName = "Nova 3";
            s.provider = "deepgram";
            s.tags = std::vector<std::string>{"synced"};
            items.push_back(std::move(s));
        }
        double before = residentMB();
        state.ResumeTiming();
        manager->mergeFromCloud(items);
        state.PauseTiming();
        state.counters["rss_before_MB"] = before;
        state.counters["rss_after_MB"] = residentMB();
        state.counters["peak_rss_MB"] = peakMB();
        state.counters["rows"] = static_cast<double>(manager->modelContext().fetchCount(
            platform::persistence::FetchDescriptor<TranscriptionHistoryItem>{}));
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FullSyncMerge)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kUnsynced = 20'000;

// 20,000 unsynced entries of a store of 100,000 marked synced in one call.
void BM_MarkSynced(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ScratchStore> store(std::in_place, "mark-all-", state.iterations(), kUnsynced);
        store->ids.resize(kUnsynced);
        state.ResumeTiming();
        store->manager->markItemsSynced(store->ids);
        state.PauseTiming();
        if (store->manager->unsyncedCount() != 0) state.SkipWithError("expected every entry marked");
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MarkSynced)->Unit(benchmark::kMillisecond)->Iterations(1);

// The start-up sync's upload of those 20,000 entries as the sync service runs it: reading them
// in one main-thread turn ("read_ms"), then marking them a batch per turn ("longest_turn_ms" is
// the longest the main thread is held by one).
void BM_UploadAndMarkSyncedInTurns(benchmark::State& state) {
    using Ms = std::chrono::duration<double, std::milli>;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ScratchStore> store(std::in_place, "mark-", state.iterations(), kUnsynced);
        auto& ids = store->ids;
        ids.resize(kUnsynced);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        auto unsynced = store->manager->fetchUnsyncedItems();
        const double read = Ms(std::chrono::steady_clock::now() - start).count();
        double longest = 0;
        const auto batch = store->manager->writeBatchSize();
        for (std::size_t begin = 0; begin < ids.size(); begin += batch) {
            auto turn = std::chrono::steady_clock::now();
            store->manager->markItemsSynced(std::vector<rt::Uuid>(
                ids.begin() + static_cast<std::ptrdiff_t>(begin),
                ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), begin + batch))));
            longest = std::max(longest, Ms(std::chrono::steady_clock::now() - turn).count());
        }
        state.PauseTiming();
        if (unsynced.size() != ids.size() || store->manager->unsyncedCount() != 0)
            state.SkipWithError("expected every unsynced entry read and marked");
        state.counters["read_ms"] = read;
        state.counters["longest_turn_ms"] = longest;
        unsynced.clear();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UploadAndMarkSyncedInTurns)->Unit(benchmark::kMillisecond)->Iterations(1);

// The sync service's upload of 30,000 unsynced entries of a store of 100,000 to the local test
// server, run on a worker as the scheduler runs it while this thread serves the main executor:
// "longest_hold_ms" is the longest the main thread is held by one of the upload's turns (a
// shortcut pressed meanwhile waits that long), "median_turn_ms" the usual one, "turns" how many.
void BM_UploadMainThreadLongestHold(benchmark::State& state) {
    using Ms = std::chrono::duration<double, std::milli>;
    constexpr int kUploaded = 30'000;
    for (auto _ : state) {
        state.PauseTiming();
        rt::ManualMainExecutor main;
        rt::ScopedMainExecutor installed(main);
        std::optional<ScratchStore> store(std::in_place, "upload-", state.iterations(), kUploaded);
        devserver::TestServer server;
        server.route("POST", "/api/history/sync",
                     devserver::Response::json(R"({"success":true,"count":30000})"));
        auto api = std::make_shared<client::Client>(*platform::URL::parse(server.baseURL()));
        HistorySyncService::Options o;
        o.authenticatedClient = [api]() -> std::shared_ptr<const client::APIProtocol> {
            return api;
        };
        o.defaults = platform::UserDefaults::inMemory();
        HistorySyncService service(*store->manager, o);
        state.ResumeTiming();
        std::atomic<bool> done = false;
        std::int64_t uploaded = -1;
        std::thread worker([&] {
            try {
                uploaded = service.uploadUnsyncedItems();
            } catch (const std::exception&) {
            }
            done = true;
        });
        std::vector<double> turns;
        while (!done.load() || !main.empty()) {
            auto turn = std::chrono::steady_clock::now();
            if (main.runOne()) {
                turns.push_back(Ms(std::chrono::steady_clock::now() - turn).count());
            } else {
                std::this_thread::yield();
            }
        }
        worker.join();
        state.PauseTiming();
        if (uploaded != kUploaded || store->manager->unsyncedCount() != 0)
            state.SkipWithError("expected every unsynced entry uploaded and marked");
        std::ranges::sort(turns);
        state.counters["longest_hold_ms"] = turns.empty() ? 0 : turns.back();
        state.counters["median_turn_ms"] = turns.empty() ? 0 : turns[turns.size() / 2];
        state.counters["turns"] = static_cast<double>(turns.size());
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_UploadMainThreadLongestHold)->Unit(benchmark::kMillisecond)->Iterations(1);

// What the launch does with a store of 100,000 entries whose migrations have not run (one in a
// hundred still has no model id, one in a hundred is stored twice), on a worker as the launch task
// runs it while this thread serves the main executor: the launch migrations, then the shared
// history list's load into a store observed as the application's is. "longest_hold_ms" is the
// longest the main thread is held by one turn (a shortcut pressed meanwhile waits that long),
// "median_turn_ms" the usual one, "turns" how many.
void BM_LaunchMainThreadLongestHold(benchmark::State& state) {
    using Ms = std::chrono::duration<double, std::milli>;
    for (auto _ : state) {
        state.PauseTiming();
        rt::ManualMainExecutor main;
        rt::ScopedMainExecutor installed(main);
        std::optional<ScratchStore> store(std::in_place, "launch-", state.iterations());
        auto& manager = *store->manager;
        {
            auto& context = manager.modelContext();
            auto rows = manager.fetchItemsPage(core::HistorySortOrder::dateNewest, 0, kItems);
            for (std::size_t i = 0; i < rows.size(); i += 100) {
                rows[i]->set(K::modelId, std::nullopt);
                auto twin = std::make_shared<TranscriptionHistoryItem>();
                twin->set(K::id, rows[i + 1]->id());
                twin->set(K::text, std::string(TranscriptionHistoryItem::placeholderText));
                twin->set(K::timestamp, rows[i + 1]->timestamp());
                twin->set(K::modelName, "Nova 3");
                twin->set(K::modelId, std::string("cloud/nova-3"));
                context.insert(twin);
            }
            context.save();
        }
        ModelIDMigration::Environment migration;
        migration.defaults = platform::UserDefaults::inMemory();
        migration.history = [&]() -> HistoryManager& { return manager; };
        migration.storeFiles = {folder() / store->name};
        auto client = HistoryClient::live({
            .store = [&]() -> HistoryManager& { return manager; },
            .scheduleUpload = [] {},
            .lastSyncDate = [] { return std::optional<rt::Date>(); },
            .now = [] { return rt::Date::systemNow(); },
        });
        std::optional<rt::Store<core::HistoryFeature>> list;
        list.emplace(
            core::HistoryFeature::State{},
            [client](rt::DependencyValues& d) {
                auto gateway = core::HistoryGateway::inert();
                gateway.load = [client] {
                    return client.fetchAllHistoryItems(core::HistorySortOrder::dateNewest);
                };
                d.set<core::HistoryGateway>(gateway);
            },
            &main);
        std::size_t shown = 0;
        auto view =
            list->observe([&](const core::HistoryFeature::State& s) { shown = s.items.size(); });
        state.ResumeTiming();
        std::atomic<bool> done = false;
        std::thread worker([&] {
            try {
                ModelIDMigration::run(migration);
            } catch (const std::exception&) {
            }
            main.post([&] { list->send(core::HistoryFeature::onAppear{}); });
            done = true;
        });
        std::vector<double> turns;
        while (!done.load() || !main.empty() || list->state().isLoading) {
            auto turn = std::chrono::steady_clock::now();
            if (main.runOne()) {
                turns.push_back(Ms(std::chrono::steady_clock::now() - turn).count());
            } else {
                std::this_thread::yield();
            }
        }
        worker.join();
        state.PauseTiming();
        if (shown != static_cast<std::size_t>(kItems) ||
            manager.modelContext().fetchCount(
                platform::persistence::FetchDescriptor<TranscriptionHistoryItem>{}) !=
                static_cast<std::size_t>(kItems))
            state.SkipWithError("expected every entry migrated, deduplicated and listed");
        std::ranges::sort(turns);
        state.counters["longest_hold_ms"] = turns.empty() ? 0 : turns.back();
        state.counters["median_turn_ms"] = turns.empty() ? 0 : turns[turns.size() / 2];
        state.counters["turns"] = static_cast<double>(turns.size());
        view.cancel();
        list.reset();
        rt::waitForTasksToRest();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LaunchMainThreadLongestHold)->Unit(benchmark::kMillisecond)->Iterations(1);

// Pruning the history to its retention after a save, in a store of 100,000 entries: the first
// prune after "Maximum items" is set to 100 (99,900 entries go) as the history client runs it, a
// step per main-thread turn ("longest_turn_ms" is the longest the main thread is held by one,
// "median_turn_ms" the usual one), and the prune after every later save, when nothing is beyond
// the limit.
void BM_PruneToRetentionFirstTime(benchmark::State& state) {
    using Ms = std::chrono::duration<double, std::milli>;
    for (auto _ : state) {
        state.PauseTiming();
        std::optional<ScratchStore> store(std::in_place, "prune-", state.iterations());
        state.ResumeTiming();
        HistoryManager::RetentionPrune prune{0, 100};
        std::vector<double> turns;
        for (bool more = true; more;) {
            auto turn = std::chrono::steady_clock::now();
            more = store->manager->pruneToRetention(prune);
            turns.push_back(Ms(std::chrono::steady_clock::now() - turn).count());
        }
        state.PauseTiming();
        if (prune.pruned != kItems - 100) state.SkipWithError("expected all but 100 entries pruned");
        std::ranges::sort(turns);
        state.counters["longest_turn_ms"] = turns.back();
        state.counters["median_turn_ms"] = turns[turns.size() / 2];
        state.counters["turns"] = static_cast<double>(turns.size());
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PruneToRetentionFirstTime)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PruneAfterASaveWithNothingToPrune(benchmark::State& state) {
    auto& m = store();
    for (auto _ : state) {
        HistoryManager::RetentionPrune prune{36'500, kItems};
        benchmark::DoNotOptimize(m.pruneToRetention(prune));
    }
}
BENCHMARK(BM_PruneAfterASaveWithNothingToPrune)->Unit(benchmark::kMillisecond);

// A file transcription's save: 30 minutes and 2 hours of speech (7,500 and 30,000 timed words,
// a speaker utterance per 25) into one store; the whole save, then the main thread's part of
// it, the history client encoding the words and turns on its own task first.
void BM_SaveLongTranscription(benchmark::State& state) {
    auto r = bench::longTranscription(static_cast<std::size_t>(state.range(0)), 0.24, 25);
    auto m = HistoryManager::make(folder() / "save.store", options());
    for (auto _ : state) {
        r.id = rt::Uuid::random();
        benchmark::DoNotOptimize(m->saveTranscription(r));
    }
}
BENCHMARK(BM_SaveLongTranscription)->Arg(7'500)->Arg(30'000)->Unit(benchmark::kMillisecond);

void BM_SaveLongTranscriptionMainTurn(benchmark::State& state) {
    auto r = bench::longTranscription(static_cast<std::size_t>(state.range(0)), 0.24, 25);
    auto m = HistoryManager::make(folder() / "save-encoded.store", options());
    for (auto _ : state) {
        state.PauseTiming();
        r.id = rt::Uuid::random();
        const auto encoded = HistoryManager::encode(r);
        state.ResumeTiming();
        benchmark::DoNotOptimize(m->saveTranscription(r, encoded));
    }
}
BENCHMARK(BM_SaveLongTranscriptionMainTurn)->Arg(7'500)->Arg(30'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(folder());
}
