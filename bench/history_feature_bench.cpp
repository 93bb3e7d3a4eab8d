// The history window's feature at 100,000 stored entries: the first page, the next page, a
// search as the user types (one character more each time) and a filter change. Each runs
// beside the store's own work for the same pages: the same queries, their rows decoded into
// the entries the window holds. The feature runs as in the application: the runtime's store on
// the application's main executor (the Qt event loop), observed by a view, its loads as effects.
// Then the shared domain's history list, which holds every entry at once, in the application's
// root store: its load, and the actions after it that leave the list alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Velto/App/QtMainExecutor.h"
#include "Velto/Features/App/AppFeature.h"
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

// The application's root store, observed as the shell observes it, with the shared domain's
// history list loaded whole from `kItems` entries. The entries are read off the main thread in
// the application; only what the main thread does with them is timed.
class Root {
public:
    // Every client a test value: nothing reaches the person's settings, keychain or servers.
    Root()
        : scoped_(executor_),
          store_(rt::DependencyValues::withValues(testValues(), [] { return AppFeature::State(); }),
                 [](rt::DependencyValues& d) { d = testValues(); }, &executor_) {
        view_ = store_.observe([this](const AppFeature::State& s) {
            shown_ = s.shared.domain.history.items.size();
        });
    }
    ~Root() {
        view_.cancel();
        store_.cancelEffects();
        executor_.settle();
    }

    static rt::DependencyValues testValues() { return rt::DependencyValues(rt::DependencyContext::test); }
    static const std::vector<core::HistoryItemData>& entries() {
        static const auto made = [] {
            std::vector<core::HistoryItemData> out(kItems);
            for (std::size_t i = 0; i < kItems; ++i) {
                auto& e = out[i];
                e.id = rt::Uuid::random();
                e.text = "dictated entry " + std::to_string(i) +
                         (i % 7 == 0 ? " about the meeting notes" : " of the day");
                e.timestamp = rt::Date::fromTimeIntervalSince1970(1.7e9 - static_cast<double>(i) * 60);
                e.modelName = "Parakeet V2";
                e.modelProvider = "parakeet";
                e.duration = 12.5;
                e.language = "en";
            }
            return out;
        }();
        return made;
    }
    static AppFeature::Action shared(core::HistoryFeature::Action a) {
        return AppFeature::shared{core::SharedAppFeature::domain{
            core::AppDomainFeature::history{std::move(a)}}};
    }
    void send(AppFeature::Action a) {
        store_.send(std::move(a));
        benchmark::DoNotOptimize(shown_);
    }
    void load() { send(shared(core::HistoryFeature::historyLoaded{entries()})); }

private:
    rt::ManualMainExecutor executor_;
    rt::ScopedMainExecutor scoped_;
    rt::Store<AppFeature> store_;
    rt::Subscription view_;
    std::size_t shown_ = 0;
};

// The loaded list reduced into the root's state, on the main thread.
void BM_SharedList_Load(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto root = std::make_unique<Root>();
        AppFeature::Action loaded = Root::shared(core::HistoryFeature::historyLoaded{Root::entries()});
        state.ResumeTiming();
        root->send(std::move(loaded));
        state.PauseTiming();
        root.reset();
        state.ResumeTiming();
    }
}

// Actions after the load that do not touch the list: a tick of the history window's player,
// a keystroke in the shared list's search, a selection in it.
void BM_SharedList_LaterAction(benchmark::State& state) {
    Root root;
    root.load();
    const auto& first = Root::entries().front().id;
    std::size_t n = 0;
    for (auto _ : state) {
        ++n;
        switch (state.range(0)) {
            case 0:
                root.send(AppFeature::history{HistoryFeature::playbackTimeUpdated{0.1 * static_cast<double>(n)}});
                break;
            case 1:
                root.send(Root::shared(core::HistoryFeature::searchQueryChanged{n % 2 ? "meet" : "meeting"}));
                break;
            default:
                root.send(Root::shared(core::HistoryFeature::toggleItemSelection{first}));
                break;
        }
    }
    state.SetLabel(state.range(0) == 0 ? "playback tick" : state.range(0) == 1 ? "search keystroke" : "selection");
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
BENCHMARK(BM_SharedList_Load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SharedList_LaterAction)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    store();  // filled before any timing
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    std::filesystem::remove_all(store().storeURL()->parent_path(), ec);
    return 0;
}
