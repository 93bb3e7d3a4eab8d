// The Transcribe File window showing a transcript of 50 kB to 2 MB (an hour's speech is about
// 60 kB; a day-long recording reaches megabytes), offscreen: the result arriving until the window
// is laid out and painted, the window widened by a pixel with the result in it (a new width
// lays the text out again), and the result scrolled by a page and painted again (nothing changed
// but what is in sight).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <cstdlib>
#include <memory>
#include <string>

#include "Velto/Windows/FileTranscription/FileTranscriptionView.h"

using namespace velto;
using Feature = FileTranscriptionFeature;

namespace {

Feature::State withResult(std::size_t kilobytes) {
    Feature::State s;
    s.selectedFileURL = std::filesystem::path("/audio/interview.wav");
    TranscriptionResult r;
    while (r.text.size() < kilobytes * 1000) r.text += "word" + std::to_string(r.text.size() % 97) + " ";
    s.transcriptionResult = std::move(r);
    return s;
}

std::unique_ptr<FileTranscriptionView> shownView() {
    auto view = std::make_unique<FileTranscriptionView>([](Feature::Action) {});
    view->resize(700, 600);
    view->render(Feature::State{});
    view->show();
    QApplication::processEvents();
    return view;
}

void BM_ResultArrives(benchmark::State& state) {
    const auto shown = withResult(static_cast<std::size_t>(state.range(0)));
    auto view = shownView();
    for (auto _ : state) {
        view->render(shown);
        QApplication::processEvents();
        benchmark::DoNotOptimize(view->grab());
        state.PauseTiming();
        view->render(Feature::State{});
        QApplication::processEvents();
        state.ResumeTiming();
    }
}

void BM_WidenedWithResult(benchmark::State& state) {
    auto view = shownView();
    view->render(withResult(static_cast<std::size_t>(state.range(0))));
    QApplication::processEvents();
    int width = 700;
    for (auto _ : state) {
        view->resize(++width, 600);
        QApplication::processEvents();
        benchmark::DoNotOptimize(view->grab());
    }
}

void BM_ScrolledWithResult(benchmark::State& state) {
    auto view = shownView();
    view->render(withResult(static_cast<std::size_t>(state.range(0))));
    // Settled first: the scroll bar that appears narrows the text, which is laid out again.
    for (int i = 0; i < 4; ++i) {
        QApplication::processEvents();
        benchmark::DoNotOptimize(view->grab());
    }
    QScrollBar* bar = view->findChild<QScrollArea*>()->verticalScrollBar();
    for (auto _ : state) {
        const int next = bar->value() + bar->pageStep();
        bar->setValue(next > bar->maximum() ? 0 : next);
        QApplication::processEvents();
        benchmark::DoNotOptimize(view->grab());
    }
}

}  // namespace

BENCHMARK(BM_ResultArrives)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WidenedWithResult)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ScrolledWithResult)->Arg(50)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
