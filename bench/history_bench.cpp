// The history store at 100,000 entries: the newest page, text search (frequent and absent
// words), and a full merge of 100,000 server entries, with the process's resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Velto/History/HistoryManager.h"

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

// A store of kItems entries written in batches; one in a hundred mentions the budget.
std::unique_ptr<HistoryManager> filledStore(const std::string& name,
                                            std::vector<rt::Uuid>* ids = nullptr) {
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
        r->set(K::isSynced, true);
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

// 100,000 server entries into a store of 100,000: half update known entries, half are new.
void BM_FullSyncMerge(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<rt::Uuid> ids;
        auto name = "merge-" + std::to_string(state.iterations()) + ".store";
        auto manager = filledStore(name, &ids);
        std::vector<ServerItem> items;
        items.reserve(kItems);
        for (int i = 0; i < kItems; ++i) {
            ServerItem s;
            s.id = (i % 2 == 0 ? ids[i] : rt::Uuid::random()).uuidString();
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
        manager.reset();
        for (auto* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(folder() / (name + suffix));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FullSyncMerge)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(folder());
}
