#include <benchmark/benchmark.h>

#include <array>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/AsyncStream.h"
#include "runtime/MainExecutor.h"
#include "runtime/Store.h"
#include "runtime/Uuid.h"

using namespace velto::rt;

static void BM_UuidRandom(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(Uuid::random());
}
BENCHMARK(BM_UuidRandom);

static void BM_StreamYieldNext(benchmark::State& state) {
    auto [stream, cont] = AsyncStream<int>::makeStream();
    for (auto _ : state) {
        cont.yield(1);
        benchmark::DoNotOptimize(stream.next());
    }
}
BENCHMARK(BM_StreamYieldNext);

// ---- Stores: what the runtime adds to each reduction and each effect it starts ----

namespace {

// A client of the features' shape: a struct of many std::function members, each with a capture
// too large for the function's own buffer.
struct WideClient {
    std::array<std::function<std::size_t(std::size_t)>, 32> calls;
    static WideClient liveValue() {
        WideClient c;
        std::string capture(40, 'x');
        for (auto& f : c.calls) f = [capture](std::size_t n) { return capture.size() + n; };
        return c;
    }
};
template <int N>
struct WideKey {
    using Value = WideClient;
    static Value liveValue() { return WideClient::liveValue(); }
};

// The overrides of a feature with eight clients.
void installEight(DependencyValues& d) {
    d.set<WideKey<0>>(WideClient::liveValue());
    d.set<WideKey<1>>(WideClient::liveValue());
    d.set<WideKey<2>>(WideClient::liveValue());
    d.set<WideKey<3>>(WideClient::liveValue());
    d.set<WideKey<4>>(WideClient::liveValue());
    d.set<WideKey<5>>(WideClient::liveValue());
    d.set<WideKey<6>>(WideClient::liveValue());
    d.set<WideKey<7>>(WideClient::liveValue());
}

// A list feature of the history window's shape: a page of records with texts and tags beside
// a few flags.
struct ListFeature {
    struct Row {
        std::string id, text, model;
        std::vector<std::string> tags;
        double duration = 0;
        bool operator==(const Row&) const = default;
    };
    struct State {
        std::vector<Row> rows;
        std::string query;
        bool loading = false;
        int generation = 0;
        bool operator==(const State&) const = default;
    };
    struct toggle {
        bool operator==(const toggle&) const = default;
    };
    struct noop {
        bool operator==(const noop&) const = default;
    };
    // Starts the kind of effect a page load starts (a cancellable one that replaces the one in
    // flight), here one that sends at once, so no thread is involved.
    struct load {
        bool operator==(const load&) const = default;
    };
    using Action = std::variant<toggle, noop, load>;

    Effect<Action> reduce(State& s, const Action& a) const {
        using E = Effect<Action>;
        return std::visit(overloaded{
                              [&](const toggle&) {
                                  s.loading = !s.loading;
                                  return E::none();
                              },
                              [&](const noop&) { return E::none(); },
                              [&](const load&) {
                                  ++s.generation;
                                  return E::merge(E::send(noop{}), E::send(noop{}))
                                      .cancellable("ListFeature.load", true);
                              },
                          },
                          a);
    }

    static State page(std::size_t n) {
        State s;
        for (std::size_t i = 0; i < n; ++i)
            s.rows.push_back({"8A1C7F2E-0000-4000-8000-" + std::to_string(100000000000 + i),
                              "a dictated entry of a meeting, number " + std::to_string(i),
                              "local/parakeet-tdt-0.6b-v2", {"work", "meeting"}, 12.5});
        return s;
    }
};

void BM_DependencyValuesCopy(benchmark::State& state) {
    DependencyValues values(DependencyContext::live);
    installEight(values);
    for (auto _ : state) {
        DependencyValues copy = values;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_DependencyValuesCopy);

// A reduction that changes one flag of a state holding `rows` rows, with a view observing.
void BM_StoreReduceObserved(benchmark::State& state) {
    ManualMainExecutor main;
    Store<ListFeature> store(ListFeature::page(static_cast<std::size_t>(state.range(0))),
                             installEight, &main);
    std::size_t seen = 0;
    auto view = store.observe([&](const ListFeature::State& s) { seen += s.rows.size(); });
    for (auto _ : state) store.send(ListFeature::toggle{});
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_StoreReduceObserved)->Arg(0)->Arg(50)->Arg(100);

// A cancellable effect of two sends started and run, with eight clients installed and a view
// observing a state of 50 rows.
void BM_StoreEffectStart(benchmark::State& state) {
    ManualMainExecutor main;
    Store<ListFeature> store(ListFeature::page(50), installEight, &main);
    std::size_t seen = 0;
    auto view = store.observe([&](const ListFeature::State& s) { seen += s.rows.size(); });
    for (auto _ : state) store.send(ListFeature::load{});
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_StoreEffectStart);

}  // namespace
