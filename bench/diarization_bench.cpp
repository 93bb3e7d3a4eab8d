// Speed of offline speaker diarization: the centroid linkage alone (its growth with the number
// of embeddings, both ways of keeping distances), clustering of 2,000 speaker embeddings
// (agglomerative warm start and VBx), and the whole pipeline over ten minutes of a two-speaker
// recording with fake models that do only a few operations per sample.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "Sonaro/Diarizer/Offline/AHCClustering.h"
#include "Sonaro/Diarizer/Offline/CentroidLinkage.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerManager.h"
#include "Sonaro/Diarizer/Offline/VBxClustering.h"
#include "runtime/Logger.h"
#include "tests/Sonaro/Diarizer/Offline/FakeDiarizerModels.h"

namespace {

using Rows = std::vector<std::vector<double>>;

// n embeddings of `d` values around `speakers` random centres.
Rows speakerEmbeddings(std::size_t n, std::size_t d, std::size_t speakers, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal;
    Rows centres(speakers, std::vector<double>(d));
    for (auto& c : centres)
        for (auto& v : c) v = normal(rng);
    Rows rows(n, std::vector<double>(d));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < d; ++k)
            rows[i][k] = centres[i % speakers][k] + 0.6 * normal(rng);
    return rows;
}

// The linkage of n embeddings kept within `matrixBytes` of distances: the default keeps the
// distance matrix, 0 the centroids. With VELTO_LINKAGE_EMBEDDINGS set, the embeddings are also
// written there (n x 256 doubles, native byte order) for bench/linkage_compare.py.
void centroidLinkage(benchmark::State& state, std::uint64_t matrixBytes) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto rows = speakerEmbeddings(n, 256, 8, 1);
    std::vector<double> flat;
    for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
    if (const char* path = std::getenv("VELTO_LINKAGE_EMBEDDINGS")) {
        std::ofstream file(path, std::ios::binary);
        file.write(reinterpret_cast<const char*>(flat.data()),
                   static_cast<std::streamsize>(flat.size() * sizeof(double)));
    }
    std::vector<double> out(4 * (n - 1));
    for (auto _ : state) {
        const auto status =
            computeCentroidLinkageWithin(flat.data(), n, 256, out.data(), out.size(), matrixBytes);
        benchmark::DoNotOptimize(status);
    }
    state.SetComplexityN(static_cast<benchmark::IterationCount>(n));
}

void linkageSizes(benchmark::internal::Benchmark* b) {
    b->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Complexity();
}

void BM_CentroidLinkage(benchmark::State& state) {
    centroidLinkage(state, centroidLinkageMatrixBytes);
}
BENCHMARK(BM_CentroidLinkage)->Apply(linkageSizes);

// The way taken above the matrix budget (and the only way before it).
void BM_CentroidLinkageStoredCentroids(benchmark::State& state) {
    centroidLinkage(state, 0);
}
BENCHMARK(BM_CentroidLinkageStoredCentroids)->Apply(linkageSizes);

// What the pipeline's clustering phase does with 2,000 embeddings: agglomerative warm start on
// the 256-value embeddings, then VBx on their 128-value PLDA features.
void BM_Clustering2000Embeddings(benchmark::State& state) {
    const auto embeddings = speakerEmbeddings(2000, 256, 8, 2);
    Rows rho(embeddings.size());
    for (std::size_t i = 0; i < embeddings.size(); ++i)
        rho[i].assign(embeddings[i].begin(), embeddings[i].begin() + 128);
    sonaro::AHCClustering ahc;
    sonaro::VBxClustering vbx{sonaro::OfflineDiarizerConfig::defaultValue(),
                              std::vector<double>(128, 1.0)};
    int clusters = 0;
    for (auto _ : state) {
        const auto labels = ahc.cluster(embeddings, 0.6);
        const auto out = vbx.cluster(rho, embeddings, labels, std::nullopt);
        clusters = out.numClusters;
        benchmark::DoNotOptimize(out.gamma.data());
    }
    state.counters["clusters"] = clusters;
}
BENCHMARK(BM_Clustering2000Embeddings)->Unit(benchmark::kMillisecond);

// The whole pipeline over `minutes` of turns of 9 s speech and 1 s pause.
void runPipeline(benchmark::State& state, int minutes) {
    sonaro::testing::FakeDiarizerKinds kinds;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("velto-diarization-bench-" + std::to_string(::getpid()));
    sonaro::testing::writeFakeDiarizerModels(dir);
    std::vector<sonaro::testing::Turn> turns;
    for (int i = 0; turns.size() < static_cast<std::size_t>(12 * minutes); ++i) {
        turns.push_back({1 + i % 2, 9.0});
        turns.push_back({0, 1.0});
    }
    const auto audio = sonaro::testing::conversation(turns);
    sonaro::OfflineDiarizerManager manager;
    manager.prepareModels(dir);
    std::size_t segments = 0;
    sonaro::PipelineTimings timings;
    // The stages write one timing line each to standard error per run.
    const int saved = ::dup(STDERR_FILENO);
    const int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDERR_FILENO);
    for (auto _ : state) {
        const auto result = manager.process(audio);
        segments = result.segments.size();
        timings = result.timings.value_or(sonaro::PipelineTimings{});
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(devNull);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    state.counters["segments"] = static_cast<double>(segments);
    state.counters["segmentationS"] = timings.segmentationSeconds;
    state.counters["embeddingS"] = timings.embeddingExtractionSeconds;
    state.counters["clusteringS"] = timings.speakerClusteringSeconds;
    state.counters["audioSeconds"] = static_cast<double>(audio.size()) / 16000.0;
    state.counters["usPerAudioSecond"] = benchmark::Counter(
        60.0 * minutes * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Pipeline10Minutes(benchmark::State& state) { runPipeline(state, 10); }
// The hour the streaming diarization benchmarks run (streaming_diarization_bench.cpp).
void BM_PipelineHour(benchmark::State& state) { runPipeline(state, 60); }

BENCHMARK(BM_Pipeline10Minutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PipelineHour)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
