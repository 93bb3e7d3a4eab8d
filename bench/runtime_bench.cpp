#include <benchmark/benchmark.h>

#include "runtime/AsyncStream.h"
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
