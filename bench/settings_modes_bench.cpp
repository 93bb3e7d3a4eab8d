// The settings window's Modes page, offscreen, over a store the benchmark holds, with 100, 1,000
// and 10,000 custom modes (a server may send any number; a third of them disabled, which have no
// card): opening the page to its first paint, a refresh that brings the whole list again with
// one mode changed, and the page scrolled down by its height and painted. "window_kb" is the
// growth of the resident set while the window is open.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <cstdio>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "Velto/DesignSystem/ShortcutRecorder.h"
#include "Velto/Windows/Settings/SettingsWindow.h"
#include "runtime/Clock.h"

using namespace velto;

namespace {

long residentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<core::CustomModeData> modes(std::size_t count) {
    std::vector<core::CustomModeData> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({.id = rt::Uuid::random(),
                       .name = "Mode " + std::to_string(i),
                       .prompt = "Rewrite it as note " + std::to_string(i) + ".",
                       .icon = std::string("star"),
                       .isEnabled = i % 3 != 0});
    return out;
}

// The window over a state the benchmark changes; observers are told as the store tells them.
struct Window {
    SettingsFeature::State state;
    std::list<std::function<void()>> observers;
    SettingsEnvironment environment;
    std::unique_ptr<SettingsWindow> window;

    explicit Window(std::vector<core::CustomModeData> list) {
        state.customModes = std::move(list);
        environment.shortcuts = std::make_shared<InMemoryShortcutStore>();
        environment.clock = std::make_shared<rt::ContinuousClock>();
        SettingsStore store{
            .state = [this]() -> const SettingsFeature::State& { return state; },
            .send = [](SettingsFeature::Action) {},
            .observe =
                [this](std::function<void()> fn) {
                    auto it = observers.insert(observers.end(), std::move(fn));
                    return rt::Subscription([this, it] { observers.erase(it); });
                },
        };
        window = std::make_unique<SettingsWindow>(std::move(store), environment);
        window->show();  // each opening starts on Home
        window->selectTab(SettingsViewTab::modes);
        paint();
    }
    void changed() {
        for (auto& fn : observers) fn();
        paint();
    }
    void paint() {
        QApplication::processEvents();
        benchmark::DoNotOptimize(window->grab());
    }
};

void BM_ModesPageShown(benchmark::State& bench) {
    const auto list = modes(static_cast<std::size_t>(bench.range(0)));
    const long before = residentKb();
    long grown = 0;
    for (auto _ : bench) {
        Window w(list);
        bench.PauseTiming();
        grown = std::max(grown, residentKb() - before);
        w.window.reset();
        QApplication::processEvents();
        bench.ResumeTiming();
    }
    bench.counters["window_kb"] = static_cast<double>(grown);
}

void BM_RefreshChangesOneMode(benchmark::State& bench) {
    Window w(modes(static_cast<std::size_t>(bench.range(0))));
    int turn = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        auto fetched = w.state.customModes;  // the refresh's new list
        auto& changed = fetched[fetched.size() / 3];
        changed.prompt = "Edited elsewhere, turn " + std::to_string(++turn);
        changed.updatedAt = rt::Date::fromTimeIntervalSince1970(1.7e9 + turn);
        bench.ResumeTiming();
        w.state.customModes = std::move(fetched);
        w.changed();
    }
}

// A page down at a time, back to the top at the end; the window is the height it opens with.
void BM_ModesPageScrolled(benchmark::State& bench) {
    Window w(modes(static_cast<std::size_t>(bench.range(0))));
    auto* bar = w.window->page(SettingsViewTab::modes)->findChild<QScrollArea*>()->verticalScrollBar();
    for (auto _ : bench) {
        bar->setValue(bar->value() >= bar->maximum() ? 0 : bar->value() + bar->pageStep());
        w.paint();
    }
}

}  // namespace

BENCHMARK(BM_ModesPageShown)->Arg(100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshChangesOneMode)->Arg(100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModesPageScrolled)->Arg(100)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
