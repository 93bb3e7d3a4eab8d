// ML program backend: one Conformer encoder layer (width 512, 8 heads, feed-forward 2048,
// kernel 9, 200 frames, fp16 weights) per second on one thread (and on four), beside this machine's
// own single-thread sgemm rate (also as the median share over alternating pairs of the two); the
// load of a ~600 MB weight file; and a whole encoder of the main recogniser's shape (24 layers,
// width 1024, 1.16 GB of fp16 weights) over 60 s of audio: its resident memory and its real-time
// factor on 1 thread and on one per core (bench/encoder_compare.py sets torch beside it); and one token
// through a feed-forward block (its fp16 weights kept halves or decoded), a synthesis model's
// step, with what a prediction's thread budget costs on its own.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/mil/MilExecutor.h"
#include "platform/ml/mil/MilParser.h"
#include "platform/ml/mil/MilWorkerPool.h"
#include "devserver/MilBundles.h"

namespace ml = velto::platform::ml;
namespace mil = velto::platform::ml::mil;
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

// The feed-forward block of width 1024 and 4096 over `tokens` tokens, x [tokens, 1024] -> linear
// -> silu -> linear with fp16 weights, written into `bundle` once; its program.
auto feedForwardProgram(const fs::path& bundle, std::int64_t tokens) {
    if (!fs::exists(bundle / "model.mil")) {
        const auto rows = std::to_string(tokens);
        velto::testing::mil::ProgramWriter w(5, bundle);
        w.weight("w1", {4096, 1024}, 0.03f);
        w.weight("w2", {1024, 4096}, 0.015f);
        w.op("tensor<fp32, [" + rows + ", 4096]> h = linear(x = x, weight = w1);");
        w.op("tensor<fp32, [" + rows + ", 4096]> a = silu(x = h);");
        w.op("tensor<fp32, [" + rows + ", 1024]> y = linear(x = a, weight = w2);");
        w.write(bundle, "tensor<fp32, [" + rows + ", 1024]> x", "y", "[{}]");
    }
    std::ifstream in(bundle / "model.mil");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return mil::MilParser::parse(text);
}

std::map<std::string, mil::Tensor> feedForwardInputs(std::int64_t tokens) {
    auto x = mil::Tensor::floats({tokens, 1024});
    for (std::int64_t k = 0; k < tokens * 1024; ++k)
        x.fd()[k] = static_cast<float>(std::sin(0.01 * k));
    return {{"x", x}};
}

// The process's first prediction on one thread per core, by the wall clock, with the one right
// after it: the first counts the other work on the process's cores without an earlier look at
// the machine. A feed-forward block of width 1024 and 4096 over 256 tokens, its fp16 weights
// kept halves so the first run decodes nothing. Run it alone in its process, e.g. on two idle
// cores beside other work: taskset -c 0,1 ... --benchmark_filter=FirstPrediction.
void FirstPrediction(benchmark::State& state) {
    const auto bundle = scratch("FeedForward.mlmodelc");
    const auto program = feedForwardProgram(bundle, 256);
    const mil::Executor block(program.functions.at(0), bundle, 0, 0);
    const auto inputs = feedForwardInputs(256);
    const auto millisecondsOf = [&] {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(block.run(inputs));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    for (auto _ : state) {
        state.counters["first ms"] = millisecondsOf();
        state.counters["next ms"] = millisecondsOf();
    }
}
BENCHMARK(FirstPrediction)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// One step of an autoregressive speech model on one token (PocketTTS's flow transformer): the
// feed-forward block of width 1024 and 4096, x [1, 1024] -> linear -> silu -> linear, its fp16
// weights kept as halves (state.range(1) 1), as a model past the decoding allowance keeps its
// largest ones, or decoded to floats (0). Time per step on state.range(0) threads (0: one per
// core).
void OneTokenStep(benchmark::State& state) {
    const auto bundle = scratch("OneToken.mlmodelc");
    const auto program = feedForwardProgram(bundle, 1);
    const mil::Executor step(program.functions.at(0), bundle, static_cast<int>(state.range(0)),
                             state.range(1) ? 0 : mil::Executor::defaultDecodedHalfBytes);
    const auto inputs = feedForwardInputs(1);
    for (auto _ : state) benchmark::DoNotOptimize(step.run(inputs));
}
BENCHMARK(OneTokenStep)
    ->ArgNames({"threads", "halves"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// What a prediction on one thread per core pays for its thread budget before its first op: the
// process's CPUs and the count of the other work on them, the machine read again at most every
// 100 ms.
void SharedThreadBudget(benchmark::State& state) {
    for (auto _ : state) {
        const mil::ThreadBudget budget(0, true);
        benchmark::DoNotOptimize(mil::currentThreadBudget());
    }
}
BENCHMARK(SharedThreadBudget)->Unit(benchmark::kMicrosecond);

// The main recogniser's encoder: 24 Conformer layers of width 1024, 8 heads, feed-forward 4096,
// kernel 9, fp16 weights. 60 s of audio is 750 frames of 80 ms, what the subsampling front end
// (left out) hands the layers.
const velto::testing::mil::ConformerShape encoderShape{1024, 8, 4096, 9, 750, 24};
constexpr double encoderAudioSeconds = 60.0;

// The encoder bundle, written once per run (about ten seconds). With VELTO_MIL_ENCODER_DIR set it
// is written there and kept, with the output for encoderFeatures() in "encoded.f32", for a
// comparison with another runtime.
fs::path encoderBundle() {
    const char* keep = std::getenv("VELTO_MIL_ENCODER_DIR");
    const auto bundle = keep ? fs::path(keep) / "Encoder.mlmodelc" : scratch("Encoder.mlmodelc");
    if (!fs::exists(bundle / "model.mil"))
        velto::testing::mil::writeConformerBundle(bundle, encoderShape);
    return bundle;
}

std::shared_ptr<ml::MLFeatureProvider> encoderFeatures() {
    auto features = ml::MLMultiArray::make({1, encoderShape.frames, encoderShape.width},
                                           ml::MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < features->count(); ++k) features->setValue(k, std::sin(0.01 * k));
    return ml::MLDictionaryFeatureProvider::withArrays({{"features", features}});
}

// kB of one line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
double statusBytes(const char* key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key) && line[std::strlen(key)] == ':')
            return std::stod(line.substr(std::strlen(key) + 1)) * 1024;
    return 0;
}

// Loading the encoder and its first prediction on one thread: resident memory they add, and the
// process's peak above what it held before, each beside the weight file's size.
void EncoderResidentMemory(benchmark::State& state) {
    const auto bundle = encoderBundle();
    const auto input = encoderFeatures();
    const double file = static_cast<double>(fs::file_size(bundle / "weights" / "weight.bin"));
    double loaded = 0, predicted = 0, peak = 0;
    for (auto _ : state) {
        const double before = statusBytes("VmRSS");
        ml::MLModelConfiguration configuration;
        configuration.cpuThreads = 1;
        const auto model = ml::MLModel::load(bundle, configuration);
        loaded = statusBytes("VmRSS") - before;
        const auto output = model->prediction(*input);
        predicted = statusBytes("VmRSS") - before;
        peak = statusBytes("VmHWM") - before;
        if (const char* keep = std::getenv("VELTO_MIL_ENCODER_DIR")) {
            const auto encoded =
                output->featureValue("encoded")->multiArrayValue()->toFloatVector();
            std::ofstream(fs::path(keep) / "encoded.f32", std::ios::binary)
                .write(reinterpret_cast<const char*>(encoded.data()),
                       static_cast<std::streamsize>(encoded.size() * sizeof(float)));
        }
    }
    state.counters["file MB"] = file / 1e6;
    state.counters["RSS after load MB"] = loaded / 1e6;
    state.counters["RSS after prediction MB"] = predicted / 1e6;
    state.counters["peak MB"] = peak / 1e6;
    state.counters["RSS / file"] = predicted / file;
    state.counters["peak / file"] = peak / file;
}
BENCHMARK(EncoderResidentMemory)->Unit(benchmark::kSecond)->Iterations(1);

// 60 s of audio through the encoder on state.range(0) threads, by the wall clock: "median s" of
// the iterations and "RTF", that median over the audio's duration (the machine may be shared, so
// the median rather than the mean).
void ConformerEncoder(benchmark::State& state) {
    const auto bundle = encoderBundle();
    const auto input = encoderFeatures();
    ml::MLModelConfiguration configuration;
    configuration.cpuThreads = static_cast<int>(state.range(0));
    const auto model = ml::MLModel::load(bundle, configuration);
    benchmark::DoNotOptimize(model->prediction(*input));  // weights faulted in, buffers grown
    std::vector<double> seconds;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(model->prediction(*input));
        seconds.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    const double median = seconds[seconds.size() / 2];
    state.counters["median s"] = median;
    state.counters["RTF"] = median / encoderAudioSeconds;
}
BENCHMARK(ConformerEncoder)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(3);

}  // namespace
