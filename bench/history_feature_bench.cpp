// The history window's feature at 100,000 stored entries: the first page, the next page, a
// search as the user types (one character more each time) and a filter change, each beside
// the store's own query for the same page. The feature runs through the test store (effects on
// their threads, results reduced on the main executor), so its figures include that harness.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "Velto/Features/History/HistoryHandlers.h"
#include "Velto/History/HistoryManager.h"
#include "runtime/TestStore.h"
#include "tests/Velto/Features/History/HistorySeed.h"

using namespace velto;
using Feature = HistoryFeature;
using Order = core::HistorySortOrder;

namespace {

constexpr std::size_t kItems = 100'000;
const std::string kTyped = "meeting note";

HistoryManager& store() {
    static auto manager = [] {
        auto folder = std::filesystem::temp_directory_path() /
                      ("velto-history-feature-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        HistoryManagerOptions o;
        o.deleteAudio = [](const std::string&) {};
        auto m = HistoryManager::make(folder / "default.store", o);
        testing::seedHistory(*m, kItems, rt::Date::fromTimeIntervalSince1970(1.7e9),
                             [](std::size_t i) {
                                 return "dictated entry " + std::to_string(i) +
                                        (i % 7 == 0 ? " about the meeting notes" : " of the day");
                             });
        return m;
    }();
    return *manager;
}

std::unique_ptr<rt::TestStore<Feature>> feature() {
    auto s = std::make_unique<rt::TestStore<Feature>>(
        Feature::State(), [](rt::DependencyValues& d) {
            d.set<HistoryClient>(HistoryClient::live({
                .store = []() -> HistoryManager& { return store(); },
                .scheduleUpload = [] {},
                .lastSyncDate = [] { return std::optional<rt::Date>(); },
                .now = [] { return rt::Date::systemNow(); },
            }));
        });
    s->exhaustivity = rt::Exhaustivity::off;
    s->timeout = std::chrono::seconds(60);
    return s;
}

void firstPage(rt::TestStore<Feature>& s) {
    s.send(Feature::loadHistory{});
    s.receive<Feature::historyLoaded>();
}

core::HistoryFilter longRecordings() {
    core::HistoryFilter f;
    f.minDuration = 60;
    return f;
}

void BM_FirstPage_Feature(benchmark::State& state) {
    auto s = feature();
    for (auto _ : state) firstPage(*s);
    s->finish();
}

void BM_FirstPage_Store(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(store().fetchItemsPage(Order::dateNewest, 0, 50));
}

void BM_NextPage_Feature(benchmark::State& state) {
    auto s = feature();
    for (auto _ : state) {
        state.PauseTiming();
        firstPage(*s);
        state.ResumeTiming();
        s->send(Feature::loadMoreItems{});
        s->receive<Feature::moreItemsLoaded>();
    }
    s->finish();
}

void BM_NextPage_Store(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(store().fetchItemsPage(Order::dateNewest, 50, 50));
}

void BM_SearchAsTyped_Feature(benchmark::State& state) {
    auto s = feature();
    for (auto _ : state) {
        for (std::size_t n = 1; n <= kTyped.size(); ++n) {
            s->send(Feature::searchQueryChanged{kTyped.substr(0, n)});
            s->receive<Feature::historyLoaded>();
        }
    }
    s->finish();
}

void BM_SearchAsTyped_Store(benchmark::State& state) {
    for (auto _ : state)
        for (std::size_t n = 1; n <= kTyped.size(); ++n)
            benchmark::DoNotOptimize(
                store().searchItemsPage(kTyped.substr(0, n), Order::dateNewest, 0, 50));
}

void BM_FilterChange_Feature(benchmark::State& state) {
    auto s = feature();
    bool on = false;
    for (auto _ : state) {
        on = !on;
        s->send(Feature::filterChanged{on ? longRecordings() : core::HistoryFilter{}});
        s->receive<Feature::historyLoaded>();
    }
    s->finish();
}

void BM_FilterChange_Store(benchmark::State& state) {
    bool on = false;
    HistoryQuery narrowed;
    narrowed.minDuration = 60;
    for (auto _ : state) {
        on = !on;
        if (on)
            benchmark::DoNotOptimize(store().fetchMatchingPage(narrowed, Order::dateNewest, 0, 50));
        else
            benchmark::DoNotOptimize(store().fetchItemsPage(Order::dateNewest, 0, 50));
    }
}

}  // namespace

BENCHMARK(BM_FirstPage_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstPage_Feature)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextPage_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NextPage_Feature)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAsTyped_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchAsTyped_Feature)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterChange_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterChange_Feature)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    store();  // filled before any timing
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    std::filesystem::remove_all(store().storeURL()->parent_path(), ec);
    return 0;
}
