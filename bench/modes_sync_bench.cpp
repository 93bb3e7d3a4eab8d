// The background refresh of the vocabulary and the custom modes from a large listing of the
// reference server on loopback, into a real store file: how long the main thread is held (the
// longest closure it runs, and all of them together) while the run goes on its own task.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "Velto/Models/CustomMode.h"
#include "Velto/Models/PendingCustomModeOperation.h"
#include "Velto/Models/PendingVocabularyOperation.h"
#include "Velto/Models/VocabularyEntry.h"
#include "Velto/Services/Modes/ModesServices.h"
#include "devserver/ModesServer.h"
#include "devserver/TestServer.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/persistence/ModelContainer.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"
#include "runtime/Uuid.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures how much work a sync run puts on the main executor, with the benchmark thread standing
// in for the main thread while the sync runs on a detached task. Fixture joins a loopback server,
// a container backed by a file and the services; each benchmark fills the server, calls run and
// then compares the number of stored rows with what it sent. A fresh Fixture per iteration keeps
// one pass's rows out of the next. The main-thread figures come from run's own clock around each
// closure, not from the benchmark timer, and report publishes them as counters.
struct Fixture {
    fs::path folder;
    // Declared before scoped, which takes it by reference; members are destroyed in reverse order,
    // so scoped goes while the executor still exists.
    rt::ManualMainExecutor executor;
    rt::ScopedMainExecutor scoped{executor};
    // Must stay above server and api, as both of their initializers use it.
    devserver::TestServer http;
    devserver::ModesServer server{http, {1000000, {}}};
    std::shared_ptr<client::Client> api =
        std::make_shared<client::Client>(*platform::URL::parse(http.baseURL()));
    std::unique_ptr<platform::persistence::ModelContainer> container;
    std::shared_ptr<ModesServices> services;

    Fixture() {
        folder = fs::temp_directory_path() / ("velto-modes-bench-" + rt::Uuid::random().uuidString());
        fs::create_directories(folder);
        using namespace platform::persistence;
        container = std::make_unique<ModelContainer>(
            Schema::of<CustomMode, VocabularyEntry, PendingCustomModeOperation,
                       PendingVocabularyOperation>("1.0.0"),
            ModelConfiguration::file("Velto", folder / "Velto.store"));
        ModesServices::Options o;  // runs dispatched to tasks, as in the application
        // The options keep the address of a member, and the client closure below captures this, so
        // a Fixture has to stay where it was built.
        o.executor = &executor;
        o.isConnected = [] { return true; };
        // Drops the callback and returns an empty token, so no connection change is ever reported
        // to the services during a measurement.
        o.addConnectionObserver = [](std::function<void()>) { return std::shared_ptr<void>(); };
        o.authenticatedClient = [this]() -> std::shared_ptr<const client::APIProtocol> {
            return api;
        };
        o.defaults = platform::UserDefaults::inMemory();
        services = std::make_shared<ModesServices>(*container, o);
    }
    ~Fixture() {
        // The services were built on a reference to the container, so they are released first; the
        // container then goes before the folder that holds its store file.
        services.reset();
        container.reset();
        // With an error code, remove_all reports a failed removal there instead of throwing out of
        // the destructor.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // One run on a task while this thread serves the main executor; the longest closure and the
    // sum of all, in milliseconds.
    std::pair<double, double> run(SyncServiceCore& sync) {
        auto task = rt::Task::detached([&] { sync.processPendingOperations(); });
        double longest = 0, total = 0;
        // Both conditions matter: closures can still be queued after the task has finished, and
        // the loop drains them. Joining before the loop could hang, because a task waiting for a
        // main-executor closure depends on this thread to run it.
        while (!task.isFinished() || !executor.empty()) {
            const auto start = Clock::now();
            // When nothing was queued, the start time is thrown away, so idle waiting enters
            // neither figure.
            if (!executor.runOne()) {
                std::this_thread::yield();
                continue;
            }
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            // Closures of 2, 5 and 1 ms give a longest of 5 and a total of 8.
            longest = std::max(longest, ms);
            total += ms;
        }
        task.join();
        return {longest, total};
    }
};

void report(benchmark::State& state, double longest, double total, int runs) {
    // The callers add up each run's longest closure, so this is a mean of maxima: runs with 4 and
    // 6 ms report 5.
    state.counters["main_longest_ms"] = longest / runs;
    state.counters["main_total_ms"] = total / runs;
}

// A first refresh: every entry new to the store. `changed` = 1 refreshes a store already
// holding them with every entry changed on the server; 2 with none changed.
void BM_VocabularyRefresh(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const auto mode = state.range(1);
    double longest = 0, total = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        // Kept so that the changed = 1 case can address every entry again on the server.
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(rt::Uuid::random().uuidString());
            f.server.putEntry({{"id", ids.back()},
                               {"input", "word " + std::to_string(i)},
                               {"replacement", "Replacement " + std::to_string(i)}});
        }
        // An unmeasured run fills the store first, and its timings are dropped. The server entries
        // are changed only after it, so the measured run finds stored copies that differ; changing
        // them earlier would leave it nothing to update.
        if (mode != 0) {
            f.run(f.services->vocabularySync());
            if (mode == 1)
                for (const auto& id : ids) f.server.changeEntry(id, {{"replacement", "changed"}});
        }
        state.ResumeTiming();
        const auto [l, t] = f.run(f.services->vocabularySync());
        longest += l;
        total += t;
        ++runs;
        // The expected size is the same in all three cases, since a changed entry must replace its
        // stored copy; a refresh that added duplicates would fail here too.
        if (f.services->vocabulary()->fetchEntries().size() != static_cast<std::size_t>(count)) {
            state.SkipWithError("the refresh did not store every entry");
            break;
        }
    }
    report(state, longest, total, runs);
}
// Three sizes by three cases make nine runs, each a single iteration.
BENCHMARK(BM_VocabularyRefresh)
    ->ArgsProduct({{2000, 20000, 100000}, {0, 1, 2}})
    ->ArgNames({"entries", "changed"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// 1,000 new modes of twenty vocabulary pairs each.
void BM_ModesRefresh(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    double longest = 0, total = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        for (int i = 0; i < count; ++i) {
            // Built anew for every mode because it is moved into the request below. With 1,000
            // modes this makes 20,000 nested pairs.
            rt::Json vocabulary = rt::Json::array();
            for (int v = 0; v < 20; ++v)
                vocabulary.push_back({{"id", rt::Uuid::random().uuidString()},
                                      {"input", "term " + std::to_string(v)},
                                      {"replacement", "Term " + std::to_string(v)}});
            f.server.putMode({{"id", rt::Uuid::random().uuidString()},
                              {"name", "Mode " + std::to_string(i)},
                              {"instructions", std::string(400, 'x')},
                              {"iconName", "star"},
                              {"vocabulary", std::move(vocabulary)}});
        }
        state.ResumeTiming();
        const auto [l, t] = f.run(f.services->customModeSync());
        longest += l;
        total += t;
        ++runs;
        // Counts modes only; the pairs inside them are not compared.
        if (f.services->customModes()->fetchModes().size() != static_cast<std::size_t>(count)) {
            state.SkipWithError("the refresh did not store every mode");
            break;
        }
    }
    report(state, longest, total, runs);
}
BENCHMARK(BM_ModesRefresh)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velto

BENCHMARK_MAIN();
