// ML program backend: one Conformer encoder layer (width 512, 8 heads, feed-forward 2048,
// kernel 9, 200 frames, fp16 weights) per second on one thread (and on four), beside this machine's
// own single-thread sgemm rate (also as the median share over alternating pairs of the two); and
// the load of a ~600 MB weight file.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/ml/MLModel.h"
#include "tests/ml/MilBundles.h"

namespace ml = velto::platform::ml;
namespace fs = std::filesystem;

namespace {

// This run's bundles (one of them 600 MB), removed when the run ends.
struct ScratchFolder {
    fs::path path = fs::temp_directory_path() / ("velto-mil-bench-" + std::to_string(::getpid()));
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

fs::path scratch(const char* name) {
    static const ScratchFolder folder;
    auto p = folder.path / name;
    fs::create_directories(p.parent_path());
    return p;
}

// CPU time of the calling thread: the machine may be loaded, and both rates compared are one
// thread's.
double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The best single-thread sgemm rate of this run (FLOP per CPU second), the layer's limit.
double sgemmRate = 0;

// FLOPs of one layer: every matrix product, the attention scores and mixes, the depthwise conv.
double layerFlops(const velto::testing::mil::ConformerShape& s) {
    const double t = s.frames, d = s.width, f = s.feedForward;
    const double ff = 2 * (2 * t * d * f * 2);
    const double attention = 4 * (2 * t * d * d) + 2 * (2 * t * t * d);
    const double conv = 2 * t * d * (2 * d) + 2 * t * d * s.kernel + 2 * t * d * d;
    return ff + attention + conv;
}

void SgemmSingleThread(benchmark::State& state) {
    openblas_set_num_threads(1);
    const int n = static_cast<int>(state.range(0));
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    const double start = threadSeconds();
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(),
                    n, 0.0f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
    }
    const double seconds = threadSeconds() - start;
    if (seconds > 0)
        sgemmRate = std::max(sgemmRate, 2.0 * n * n * n * state.iterations() / seconds);
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * n * n * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(SgemmSingleThread)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

// One layer on state.range(0) threads. The single-thread run is compared with sgemm in CPU time
// ("sgemm share %"); the four-thread run is timed by the wall clock.
void ConformerLayer(benchmark::State& state) {
    openblas_set_num_threads(1);
    const velto::testing::mil::ConformerShape shape;
    const auto bundle = scratch("Conformer.mlmodelc");
    if (!fs::exists(bundle / "model.mil")) velto::testing::mil::writeConformerBundle(bundle, shape);
    ml::MLModelConfiguration configuration;
    configuration.cpuThreads = static_cast<int>(state.range(0));
    const auto model = ml::MLModel::load(bundle, configuration);
    auto features =
        ml::MLMultiArray::make({1, shape.frames, shape.width}, ml::MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < features->count(); ++k) features->setValue(k, std::sin(0.01 * k));
    const auto input = ml::MLDictionaryFeatureProvider::withArrays({{"features", features}});
    const double start = threadSeconds();
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(*input));
    const double seconds = threadSeconds() - start;
    if (state.range(0) == 1 && sgemmRate > 0 && seconds > 0)
        state.counters["sgemm share %"] =
            100.0 * layerFlops(shape) * state.iterations() / seconds / sgemmRate;
    state.counters["layers/s"] =
        benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["GFLOPS"] =
        benchmark::Counter(layerFlops(shape) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(ConformerLayer)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ConformerLayer)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The single-thread layer and a 1024 sgemm in alternation, each timed in this thread's CPU time;
// the share is the median of the pairs' ratios, so load that comes and goes on a shared machine
// weighs on both sides of each ratio alike.
void ConformerLayerBesideSgemm(benchmark::State& state) {
    openblas_set_num_threads(1);
    const velto::testing::mil::ConformerShape shape;
    const auto bundle = scratch("Conformer.mlmodelc");
    if (!fs::exists(bundle / "model.mil")) velto::testing::mil::writeConformerBundle(bundle, shape);
    ml::MLModelConfiguration configuration;
    configuration.cpuThreads = 1;
    const auto model = ml::MLModel::load(bundle, configuration);
    auto features =
        ml::MLMultiArray::make({1, shape.frames, shape.width}, ml::MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < features->count(); ++k) features->setValue(k, std::sin(0.01 * k));
    const auto input = ml::MLDictionaryFeatureProvider::withArrays({{"features", features}});
    const int n = 1024;
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    std::vector<double> shares;
    for (auto _ : state) {
        const double t0 = threadSeconds();
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(),
                    n, 0.0f, c.data(), n);
        benchmark::DoNotOptimize(c.data());
        const double t1 = threadSeconds();
        benchmark::DoNotOptimize(model->prediction(*input));
        const double t2 = threadSeconds();
        if (t1 > t0 && t2 > t1)
            shares.push_back(layerFlops(shape) / (t2 - t1) / (2.0 * n * n * n / (t1 - t0)));
    }
    if (!shares.empty()) {
        std::nth_element(shares.begin(), shares.begin() + shares.size() / 2, shares.end());
        state.counters["sgemm share %"] = 100.0 * shares[shares.size() / 2];
    }
}
BENCHMARK(ConformerLayerBesideSgemm)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A bundle whose one constant is a ~600 MB fp16 blob: opening maps it, the constant is read once.
void LoadLargeWeights(benchmark::State& state) {
    const auto bundle = scratch("Large.mlmodelc");
    const std::int64_t rows = 300 * 1024, cols = 1024;  // 600 MiB of fp16
    if (!fs::exists(bundle / "model.mil")) {
        fs::create_directories(bundle / "weights");
        std::ofstream out(bundle / "weights" / "weight.bin", std::ios::binary);
        auto le = [&](std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
        };
        le(1, 4);
        le(2, 4);
        out << std::string(56, '\0');
        le(0xDEADBEEF, 4);
        le(1, 4);
        le(rows * cols * 2, 8);
        le(128, 8);
        out << std::string(40, '\0');
        const std::string row(cols * 2, '\x11');
        for (std::int64_t r = 0; r < rows; ++r) out << row;
        out.close();
        std::ofstream(bundle / "model.mil")
            << "program(1.0)\n{\n  func main<ios17>(tensor<fp32, [1, 1024]> x) {\n"
            << "    tensor<fp16, [" << rows << ", " << cols << "]> w = const()[val = tensor<fp16, ["
            << rows << ", " << cols
            << "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = "
               "uint64(64)))];\n"
            << "    tensor<fp32, [1, 1024]> y = relu(x = x);\n  } -> (y);\n}\n";
    }
    for (auto _ : state) benchmark::DoNotOptimize(ml::MLModel::load(bundle));
    state.counters["MB"] =
        static_cast<double>(fs::file_size(bundle / "weights" / "weight.bin")) / 1e6;
}
BENCHMARK(LoadLargeWeights)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
