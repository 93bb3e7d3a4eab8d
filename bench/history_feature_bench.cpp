// The history window's feature at 100,000 stored entries: the first page, the next page, a
// search as the user types (one character more each time) and a filter change. Each runs
// beside the store's own work for the same pages: the same queries, their rows decoded into
// the entries the window holds. The feature runs as in the application: the runtime's store on
// the application's main executor (the Qt event loop), observed by a view, its loads as effects.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Velto/App/QtMainExecutor.h"
#include "Velto/History/HistoryManager.h"
#include "bench/HistoryBenchClients.h"
#include "runtime/Store.h"
#include "tests/Velto/Features/History/HistorySeed.h"

using namespace velto;
using Feature = HistoryFeature;
using Order = core::HistorySortOrder;

namespace {

constexpr std::size_t kItems = 100'000;
constexpr std::int64_t kPageSize = 50;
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

// The store's side: the rows of one query decoded into the window's entries.
std::vector<Feature::Item> decoded(const std::vector<HistoryItemPtr>& rows) {
    std::vector<Feature::Item> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(Feature::Item::of(*row));
    return out;
}

// The history window's store: the runtime's store on the application's main executor, with a
// view that reads each new state.
class Window {
public:
    Window()
        : scoped_(executor_),
          store_(Feature::State(), [](rt::DependencyValues& d) { install(d); }, &executor_) {
        view_ = store_.observe([this](const Feature::State& s) { shown_ = s.items.size(); });
    }

    void send(Feature::Action action) { store_.send(std::move(action)); }
    // Runs the event loop until the page asked for has been reduced.
    void awaitPage() {
        while (store_.state().isLoading || store_.state().isLoadingMore)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        benchmark::DoNotOptimize(shown_);
    }
    void finish() { executor_.settle(std::chrono::seconds(10)); }

private:
    static void install(rt::DependencyValues& d) {
        bench::installHistoryClients(d, []() -> HistoryManager& { return store(); });
    }

    QtMainExecutor executor_;
    rt::ScopedMainExecutor scoped_;
    rt::Store<Feature> store_;
    rt::Subscription view_;
    std::size_t shown_ = 0;
};

core::HistoryFilter longRecordings() {
    core::HistoryFilter f;
    f.minDuration = 60;
    return f;
}

void BM_FirstPage_Feature(benchmark::State& state) {
    Window w;
    for (auto _ : state) {
        w.send(Feature::loadHistory{});
        w.awaitPage();
    }
    w.finish();
}

void BM_FirstPage_Store(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(decoded(store().fetchItemsPage(Order::dateNewest, 0, kPageSize)));
}

void BM_NextPage_Feature(benchmark::State& state) {
    Window w;
    for (auto _ : state) {
        state.PauseTiming();
        w.send(Feature::loadHistory{});
        w.awaitPage();
        state.ResumeTiming();
        w.send(Feature::loadMoreItems{});
        w.awaitPage();
    }
    w.finish();
}

void BM_NextPage_Store(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            decoded(store().fetchItemsPage(Order::dateNewest, kPageSize, kPageSize)));
}

void BM_SearchAsTyped_Feature(benchmark::State& state) {
    Window w;
    for (auto _ : state) {
        for (std::size_t n = 1; n <= kTyped.size(); ++n) {
            w.send(Feature::searchQueryChanged{kTyped.substr(0, n)});
            w.awaitPage();
        }
    }
    w.finish();
}

void BM_SearchAsTyped_Store(benchmark::State& state) {
    for (auto _ : state)
        for (std::size_t n = 1; n <= kTyped.size(); ++n)
            benchmark::DoNotOptimize(decoded(
                store().searchItemsPage(kTyped.substr(0, n), Order::dateNewest, 0, kPageSize)));
}

void BM_FilterChange_Feature(benchmark::State& state) {
    Window w;
    bool on = false;
    for (auto _ : state) {
        on = !on;
        w.send(Feature::filterChanged{on ? longRecordings() : core::HistoryFilter{}});
        w.awaitPage();
    }
    w.finish();
}

void BM_FilterChange_Store(benchmark::State& state) {
    bool on = false;
    HistoryQuery narrowed;
    narrowed.minDuration = 60;
    for (auto _ : state) {
        on = !on;
        if (on)
            benchmark::DoNotOptimize(
                decoded(store().fetchMatchingPage(narrowed, Order::dateNewest, 0, kPageSize)));
        else
            benchmark::DoNotOptimize(
                decoded(store().fetchItemsPage(Order::dateNewest, 0, kPageSize)));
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
    QCoreApplication app(argc, argv);
    store();  // filled before any timing
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    std::filesystem::remove_all(store().storeURL()->parent_path(), ec);
    return 0;
}
