// The history window over the real feature store and SQLite history at 100 and 100,000 stored
// entries, offscreen, on the application's main executor: opening to the first painted page,
// scrolling by one page (with the page loads that brings), a search keystroke to the repainted
// list, opening the statistics sheet (which counts every stored entry) and one turn of that
// count; a playing row's position update, with and without its word timeline; a reload of the
// list's page with and without a long recording in it, and a repaint of the list showing it.
// "window_kb" is the growth of the resident set while the window is open; it should not grow
// with the count.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QScrollBar>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Velto/App/QtMainExecutor.h"
#include "Velto/History/HistoryManager.h"
#include "Velto/Windows/History/HistoryControls.h"
#include "Velto/Windows/History/HistoryList.h"
#include "Velto/Windows/History/HistoryStatisticsQuery.h"
#include "Velto/Windows/History/HistoryView.h"
#include "bench/HistoryBenchClients.h"
#include "bench/LongTranscription.h"
#include "runtime/Store.h"
#include "tests/Velto/Features/History/HistorySeed.h"

using namespace velto;
using Feature = HistoryFeature;

namespace {

const std::string kTyped = "meeting note";
const auto kFolder = std::filesystem::temp_directory_path() /
                     ("velto-history-window-bench-" + std::to_string(::getpid()));

HistoryManager& store(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<HistoryManager>> stores;
    auto& slot = stores[count];
    if (!slot) {
        auto folder = kFolder / std::to_string(count);
        std::filesystem::create_directories(folder);
        HistoryManagerOptions o;
        o.deleteAudio = [](const std::string&) {};
        slot = HistoryManager::make(folder / "default.store", o);
        testing::seedHistory(*slot, count, rt::Date::fromTimeIntervalSince1970(1.7e9),
                             [](std::size_t i) {
                                 return "dictated entry " + std::to_string(i) +
                                        (i % 7 == 0 ? " about the meeting notes" : " of the day");
                             });
    }
    return *slot;
}

long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long peakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

QtMainExecutor& executor() {
    static QtMainExecutor main;
    static rt::ScopedMainExecutor scoped{main};
    return main;
}

// The window over its own store of the feature, as the application makes it.
struct Window {
    using Stored = std::function<HistoryManager&()>;
    rt::Store<Feature> feature;
    HistoryView view;

    explicit Window(std::size_t count) : Window(Stored([count]() -> HistoryManager& { return store(count); })) {}
    explicit Window(Stored stored)
        : feature(Feature::State(),
                  [stored](rt::DependencyValues& d) { bench::installHistoryClients(d, stored); },
                  &executor()),
          view([this](Feature::Action a) { feature.send(std::move(a)); }, environment(stored)) {
        view.render(feature.state());
        view.keep(feature.observe([this](const Feature::State& s) { view.render(s); }));
        view.resize(HistoryView::defaultWidth, HistoryView::defaultHeight);
    }
    ~Window() { executor().settle(std::chrono::seconds(10)); }

    static HistoryViewEnvironment environment(const Stored& stored) {
        HistoryViewEnvironment env;
        env.executor = &executor();
        env.statistics = [stored](history_view::StatisticsReply reply) {
            return history_view::countStoredHistoryStatistics(stored(), executor(), std::move(reply));
        };
        return env;
    }

    // Runs the event loop until the feature rests with the list shown, then paints the window
    // (or only the list, which is what a scroll or a keystroke repaints).
    void settle(bool listOnly = false) {
        for (;;) {
            QApplication::processEvents();
            const auto& s = feature.state();
            if (!s.isLoading && !s.isLoadingMore) break;
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        QApplication::processEvents();
        if (listOnly)
            benchmark::DoNotOptimize(view.list().viewport()->grab());
        else
            benchmark::DoNotOptimize(view.grab());
    }
};

void BM_OpenToFirstPaintedPage(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    store(count);
    const long before = residentKb();
    long grown = 0;
    for (auto _ : state) {
        Window w(count);
        w.view.show();  // sends onAppear: the first page and the sync status
        w.settle();
        state.PauseTiming();
        grown = std::max(grown, residentKb() - before);
        state.ResumeTiming();
    }
    state.counters["window_kb"] = static_cast<double>(grown);
}

// Page scrolls from `depth` pages down (reached untimed, with the page loads it brings): each
// run of kScrolls pages starts again there, so the top and a deep place in a long history are
// measured apart, and both counts load the same rows (the 100 wrap to the top at their end).
constexpr int kScrolls = 20;

void BM_ScrollOnePage(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto depth = static_cast<int>(state.range(1));
    store(count);
    const long before = residentKb();
    Window w(count);
    w.view.show();
    w.settle();
    auto* bar = w.view.list().verticalScrollBar();
    for (int page = 0; page < depth && bar->value() < bar->maximum(); ++page) {
        bar->setValue(bar->value() + bar->pageStep());
        w.settle(true);
    }
    const int start = bar->value() < bar->maximum() ? bar->value() : 0;
    int scrolled = 0;
    for (auto _ : state) {
        if (scrolled == kScrolls || bar->value() >= bar->maximum()) {
            state.PauseTiming();
            bar->setValue(scrolled == kScrolls ? start : 0);
            scrolled = 0;
            w.settle();
            state.ResumeTiming();
        }
        bar->setValue(bar->value() + bar->pageStep());
        w.settle(true);
        ++scrolled;
    }
    state.counters["loaded"] = static_cast<double>(w.view.listedCount());
    state.counters["window_kb"] = static_cast<double>(residentKb() - before);
}

void BM_SearchKeystroke(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    store(count);
    Window w(count);
    w.view.show();
    w.settle();
    auto* field = dynamic_cast<history_view::AnimatedSearchField*>(w.view.part("searchField"));
    std::size_t typed = 0;
    for (auto _ : state) {
        typed = typed % kTyped.size() + 1;
        const auto text = QString::fromStdString(kTyped.substr(0, typed));
        field->field()->setText(text);
        Q_EMIT field->field()->textEdited(text);
        w.settle(true);
    }
}

// From the press on "Statistics" to the painted sheet with its rows; the window answers events
// between the batches of the count meanwhile.
void BM_StatisticsSheet(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    store(count);
    Window w(count);
    w.view.show();
    w.settle();
    for (auto _ : state) {
        w.view.showStatistics();
        while (!w.view.statisticsSheet()->findChild<QWidget*>("statisticsCard"))
            QApplication::processEvents(QEventLoop::WaitForMoreEvents);
        benchmark::DoNotOptimize(w.view.statisticsSheet()->grab());
        state.PauseTiming();
        w.view.statisticsSheet()->accept();
        QApplication::processEvents();
        state.ResumeTiming();
    }
}

// One turn of the statistics count on the main thread: one batch of the store's rows, as many
// as the application's count takes per turn, the longest the window waits for it.
void BM_StatisticsCountTurn(benchmark::State& state) {
    auto& history = store(static_cast<std::size_t>(state.range(0)));
    HistoryTotals totals;
    platform::persistence::ValueScan scan;
    for (auto _ : state) {
        if (!history.addToTotals(totals, scan, history_view::statisticsBatch)) {
            state.PauseTiming();
            totals = {};
            scan = {};
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(totals);
}

// One position update of a playing row (the player reports one every 0.1 s) from the state to
// the repainted list: a row of plain text (0) against rows timed word by word, whose marked
// word moves; 50 entries are listed.
void BM_PlaybackTick(benchmark::State& state) {
    const auto words = static_cast<std::size_t>(state.range(0));
    Feature::State s;
    s.hasMoreItems = false;
    std::vector<Feature::Item> page;
    for (int i = 0; i < 50; ++i) {
        Feature::Item e;
        e.id = rt::Uuid::random();
        e.text = "dictated entry " + std::to_string(i) + " of the day";
        e.timestamp = rt::Date::fromTimeIntervalSince1970(1.7e9 - i * 60.0);
        e.modelName = "Parakeet V2";
        e.audioFilePath = "/a.wav";
        page.push_back(std::move(e));
    }
    auto& playing = page.front();
    constexpr double step = 0.3;
    if (words > 0) {
        playing.text.clear();
        playing.segments.emplace();
        for (std::size_t i = 0; i < words; ++i) {
            // Each word a text of its own: no two words share a measurement.
            const std::string word = (i % 3 == 0 ? "budget" : i % 3 == 1 ? "the" : "schedule") + std::to_string(i);
            playing.text += (i ? " " : "") + word;
            playing.segments->push_back({rt::Uuid::random(), word, static_cast<double>(i) * step,
                                         static_cast<double>(i + 1) * step, std::nullopt});
        }
    }
    s.playingItemId = playing.id;
    s.items = std::move(page);
    s.playbackState.isPlaying = true;
    s.playbackState.duration = std::max<double>(60, static_cast<double>(words) * step);
    s.playbackState.waveformData.assign(100, 0.05);
    HistoryView view([](Feature::Action) {}, HistoryViewEnvironment{.executor = &executor()});
    view.resize(HistoryView::defaultWidth, HistoryView::defaultHeight);
    view.render(s);
    view.show();
    QApplication::processEvents();
    auto& list = view.list();
    const QPoint play = list.cardRect(0).topLeft() + list.geometryOf(0).actions[0].center().toPoint();
    list.pointerPressed(play);  // opens the row's player
    list.pointerReleased(play);
    QApplication::processEvents();
    double t = 0;
    for (auto _ : state) {
        t = t + 0.1 < s.playbackState.duration ? t + 0.1 : 0;
        s.playbackState.currentTime = t;
        view.render(s);
        QApplication::processEvents();
        benchmark::DoNotOptimize(list.viewport()->grab());
    }
    state.counters["timeline_words"] = static_cast<double>(list.modelOf(0).words.size());
}

// A store of 50 entries whose oldest holds `words` timed words and a speaker utterance per
// hundred of them; `ids` gets the entries' ids, the long one first.
std::unique_ptr<HistoryManager> storeWithLongEntry(const std::string& name, std::size_t words,
                                                   std::vector<rt::Uuid>& ids) {
    auto folder = kFolder / name;
    std::filesystem::create_directories(folder);
    HistoryManagerOptions o;
    o.deleteAudio = [](const std::string&) {};
    auto manager = HistoryManager::make(folder / "default.store", o);
    auto r = bench::longTranscription(words, 0.5, 100);
    if (words == 0) r.text = "a short entry";
    ids.push_back(manager->saveTranscription(r)->id());
    for (int i = 0; i < 49; ++i) {
        SaveTranscriptionRequest note;
        note.model = "Parakeet V2";
        note.text = "dictated entry " + std::to_string(i);
        note.duration = 2;
        ids.push_back(manager->saveTranscription(note)->id());
    }
    return manager;
}

// A reload of the list's page on the main thread, as each search keystroke, filter or sort
// change brings: the page decoded afresh from the same stored rows (outside the timing), then
// handed to the list, which tells the unchanged rows. The first entry holds the given number of
// timed words and a speaker utterance per hundred of them.
void BM_ListReload(benchmark::State& state) {
    const auto words = static_cast<std::size_t>(state.range(0));
    std::vector<rt::Uuid> ids;
    auto manager = storeWithLongEntry("reload-" + std::to_string(words), words, ids);
    const auto page = [&] {
        std::vector<Feature::Item> out;
        for (const auto& id : ids) out.push_back(Feature::Item::of(*manager->fetchItem(id)));
        return PagedList<Feature::Item>(std::move(out));
    };
    std::vector<std::size_t> shown(ids.size());
    for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = i;
    history_view::HistoryListModel model;
    auto listed = page();
    model.setItems(listed, shown);
    for (auto _ : state) {
        state.PauseTiming();
        auto next = page();
        state.ResumeTiming();
        model.setItems(next, shown);
        state.PauseTiming();
        listed = std::move(next);  // the earlier page goes outside the timing
        state.ResumeTiming();
    }
}

// A repaint of the list scrolled to its long entry, as a hover, a tick of a row's animation or
// the pointer moving over the rows brings.
void BM_RepaintWithLongEntry(benchmark::State& state) {
    const auto words = static_cast<std::size_t>(state.range(0));
    std::vector<rt::Uuid> ids;
    auto manager = storeWithLongEntry("repaint-" + std::to_string(words), words, ids);
    Window w(Window::Stored([&]() -> HistoryManager& { return *manager; }));
    w.view.show();
    w.settle();
    w.view.list().scrollToBottom();
    w.settle(true);
    for (auto _ : state) benchmark::DoNotOptimize(w.view.list().viewport()->grab());
}

}  // namespace

BENCHMARK(BM_OpenToFirstPaintedPage)->Arg(100)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollOnePage)
    ->ArgNames({"count", "depth"})
    ->ArgsProduct({{100, 100'000}, {0, 200}})
    ->Iterations(2 * kScrolls)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchKeystroke)->Arg(100)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsSheet)->Arg(100)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsCountTurn)->Arg(100)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaybackTick)->Arg(0)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListReload)->Arg(0)->Arg(80'000)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepaintWithLongEntry)->Arg(0)->Arg(80'000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    executor();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("peak resident set: %ld kB\n", peakResidentKb());
    std::error_code ec;
    std::filesystem::remove_all(kFolder, ec);
    return 0;
}
