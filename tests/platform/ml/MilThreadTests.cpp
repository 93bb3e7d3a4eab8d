// Large products of an ML program split over the configured number of threads.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <latch>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/ml/MLModel.h"
#include "platform/ml/mil/MilWorkerPool.h"
#include "runtime/Clock.h"
#include "tests/platform/ml/MilTestSupport.h"

using namespace velto::platform::ml;
using namespace velto::testing::mil;
using velto::platform::ml::mil::WorkerPool;

TEST(MilWorkerPool, PartsRunAtTheSameTimeEachOnce) {
    constexpr int parts = 4;
    std::latch together(parts);
    std::atomic<int> runs[parts] = {};
    std::atomic<bool> stuck{false};
    WorkerPool::shared().run(parts, [&](int part) {
        ++runs[part];
        together.count_down();
        // Only returns once all four are in: fails instead of hanging when they are not.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!together.try_wait())
            if (std::chrono::steady_clock::now() > limit) {
                stuck = true;
                return;
            }
    });
    EXPECT_FALSE(stuck);
    for (auto& r : runs) EXPECT_EQ(r, 1);
}

TEST(MilWorkerPool, AFailingPartIsRethrownAfterTheOthersFinished) {
    // On a thread each, and all on the calling thread.
    for (int threads : {0, 1}) {
        std::atomic<int> finished{0};
        EXPECT_THROW(WorkerPool::shared().run(
                         6,
                         [&](int part) {
                             if (part == 3) throw std::runtime_error("part 3");
                             ++finished;
                         },
                         threads),
                     std::runtime_error);
        EXPECT_EQ(finished, 5) << threads << " threads";
    }
}

// More parts than threads: each part runs once, on no more threads than asked for at a time.
TEST(MilWorkerPool, PartsBeyondTheThreadsAreTakenInTurn) {
    constexpr int parts = 64, threads = 3;
    std::atomic<int> runs[parts] = {};
    std::atomic<int> active{0}, most{0};
    std::mutex mutex;
    std::set<std::thread::id> ids;
    WorkerPool::shared().run(
        parts,
        [&](int part) {
            const int now = ++active;
            for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            {
                std::lock_guard lock(mutex);
                ids.insert(std::this_thread::get_id());
            }
            ++runs[part];
            std::this_thread::yield();
            --active;
        },
        threads);
    for (auto& r : runs) EXPECT_EQ(r, 1);
    EXPECT_LE(most, threads);
    EXPECT_LE(ids.size(), static_cast<std::size_t>(threads));
}

namespace {

struct ProductCase {
    std::int64_t m, n, k;
    bool transposeX, transposeY;
};

// y = matmul(x, w) of a bundle, with x [m, k] (or [k, m]) and w [k, n] (or [n, k]).
std::filesystem::path writeProduct(const TempDir& dir, const ProductCase& c) {
    const auto xs = c.transposeX ? MLMultiArray::Shape{c.k, c.m} : MLMultiArray::Shape{c.m, c.k};
    auto shape = [](std::int64_t a, std::int64_t b) {
        return "[" + std::to_string(a) + ", " + std::to_string(b) + "]";
    };
    const std::string text = program(
        "tensor<fp32, " + shape(xs[0], xs[1]) + "> x, tensor<fp32, " +
            (c.transposeY ? shape(c.n, c.k) : shape(c.k, c.n)) + "> w",
        "    tensor<fp32, " + shape(c.m, c.n) + "> y = matmul(x = x, y = w, transpose_x = bool(" +
            (c.transposeX ? "true" : "false") + "), transpose_y = bool(" +
            (c.transposeY ? "true" : "false") + "));",
        "y");
    const auto bundle = dir.path() / "Product.mlmodelc";
    std::filesystem::remove_all(bundle);
    dir.write("Product.mlmodelc/model.mil", text);
    return bundle;
}

}  // namespace

TEST(MilThreads, ProductsGiveTheSameValuesOnAnyNumberOfThreads) {
    const ProductCase cases[] = {
        {128, 48, 256, false, false},  // split by rows
        {96, 64, 200, true, false},    // rows of a transposed left side
        {24, 160, 512, false, true},   // split by columns of a transposed right side
        {40, 200, 300, true, true},
        {8, 8, 8, false, false},  // too small to split
        // One row (a token through a layer): a matrix-vector product, split by columns.
        {1, 3000, 700, false, false},
        {1, 3000, 700, false, true},
        {1, 2048, 600, true, false},
        {1, 2048, 600, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
        TempDir dir;
        const auto bundle = writeProduct(dir, c);
        auto x = MLMultiArray::make(
            c.transposeX ? MLMultiArray::Shape{c.k, c.m} : MLMultiArray::Shape{c.m, c.k},
            MLMultiArrayDataType::float32);
        auto w = MLMultiArray::make(
            c.transposeY ? MLMultiArray::Shape{c.n, c.k} : MLMultiArray::Shape{c.k, c.n},
            MLMultiArrayDataType::float32);
        for (std::int64_t i = 0; i < x->count(); ++i) x->setValue(i, std::sin(0.37 * i));
        for (std::int64_t i = 0; i < w->count(); ++i) w->setValue(i, std::cos(0.11 * i));
        std::vector<double> expected(static_cast<std::size_t>(c.m * c.n), 0.0);
        for (std::int64_t r = 0; r < c.m; ++r)
            for (std::int64_t col = 0; col < c.n; ++col)
                for (std::int64_t j = 0; j < c.k; ++j)
                    expected[r * c.n + col] +=
                        (c.transposeX ? x->value({j, r}) : x->value({r, j})) *
                        (c.transposeY ? w->value({col, j}) : w->value({j, col}));
        const auto input = MLDictionaryFeatureProvider::withArrays({{"x", x}, {"w", w}});
        for (int threads : {1, 3, 8, 0}) {
            MLModelConfiguration configuration;
            configuration.cpuThreads = threads;
            const auto model = MLModel::load(bundle, configuration);
            const auto y =
                model->prediction(*input)->featureValue("y")->multiArrayValue()->toFloatVector();
            ASSERT_EQ(y.size(), expected.size());
            for (std::size_t i = 0; i < y.size(); ++i)
                ASSERT_NEAR(y[i], expected[i], 1e-3 + 1e-5 * std::abs(expected[i]))
                    << "threads " << threads << ", element " << i;
        }
    }
}

TEST(MilThreads, PredictionsOfTwoModelsAtOnceShareThePool) {
    TempDir dir;
    const ProductCase c{256, 64, 256, false, false};
    const auto bundle = writeProduct(dir, c);
    auto x = MLMultiArray::make({c.m, c.k}, MLMultiArrayDataType::float32);
    auto w = MLMultiArray::make({c.k, c.n}, MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < x->count(); ++i) x->setValue(i, std::sin(0.5 * i));
    for (std::int64_t i = 0; i < w->count(); ++i) w->setValue(i, std::cos(0.3 * i));
    const auto input = MLDictionaryFeatureProvider::withArrays({{"x", x}, {"w", w}});
    MLModelConfiguration one;
    one.cpuThreads = 1;
    const auto reference = MLModel::load(bundle, one)
                               ->prediction(*input)
                               ->featureValue("y")
                               ->multiArrayValue()
                               ->toFloatVector();
    MLModelConfiguration four;
    four.cpuThreads = 4;
    std::vector<std::vector<float>> results(2);
    {
        std::vector<std::jthread> callers;
        for (int k = 0; k < 2; ++k)
            callers.emplace_back([&, k] {
                const auto model = MLModel::load(bundle, four);
                for (int round = 0; round < 3; ++round)
                    results[k] = model->prediction(*input)
                                     ->featureValue("y")
                                     ->multiArrayValue()
                                     ->toFloatVector();
            });
    }
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), reference.size());
        for (std::size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(r[i], reference[i], 1e-3);
    }
}

// A weight kept as fp16 halves, multiplied on four threads by two predictions at once: every
// part converts its own blocks, and both agree with one thread.
TEST(MilThreads, HalvesWeightsConvertPerThreadWhileTwoPredictionsRun) {
    const std::int64_t m = 256, n = 512, k = 512;
    std::string data(static_cast<std::size_t>(n * k * 2), '\0');
    for (std::int64_t i = 0; i < n * k; ++i) {
        const auto h =
            velto::platform::ml::mil::floatToHalf(std::cos(0.3f * static_cast<float>(i)));
        data[2 * i] = static_cast<char>(h & 0xFF);
        data[2 * i + 1] = static_cast<char>(h >> 8);
    }
    TempDir dir;
    writeHalfBundle(dir, {n, k}, data, "tensor<fp32, [256, 512]> x",
                    "    tensor<fp32, [256, 512]> y = linear(x = x, weight = w);", "y");
    const auto function = mainOf(dir);
    std::vector<float> xs(static_cast<std::size_t>(m * k));
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = std::sin(0.5f * static_cast<float>(i));
    const std::map<std::string, ml::Tensor> inputs{{"x", floats({m, k}, xs)}};
    const auto reference =
        ml::Executor(function, dir.path() / "m", 1, 0).run(inputs).at("y").floatValues();
    // No decoding allowance: the weight stays halves.
    const ml::Executor executor(function, dir.path() / "m", 4, 0);
    std::vector<std::vector<float>> results(2);
    {
        std::vector<std::jthread> callers;
        for (int c = 0; c < 2; ++c)
            callers.emplace_back([&, c] {
                for (int round = 0; round < 3; ++round)
                    results[c] = executor.run(inputs).at("y").floatValues();
            });
    }
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), reference.size());
        for (std::size_t i = 0; i < r.size(); ++i)
            ASSERT_NEAR(r[i], reference[i], 1e-3f * (1 + std::abs(reference[i]))) << i;
    }
}

// A synthesis-shaped chain (convolution, transposed convolution, activation) run by two callers
// at once on one program of four threads: blocks, scratch and the kept weights are shared
// safely, and the values are those of one thread.
TEST(MilThreads, ConvolutionsSplitInBlocksWhileTwoPredictionsRun) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto literal = [&](const std::string& shape, std::size_t n) {
        std::string values;
        for (std::size_t k = 0; k < n; ++k)
            values += (k ? ", " : "") + std::to_string(std::round(uniform(random) * 16) / 64);
        return "tensor<fp32, " + shape + ">([" + values + "])";
    };
    const auto text = program(
        "tensor<fp32, [1, 16, 6000]> x",
        "    tensor<fp32, [1, 16, 6000]> c = conv(x = x, weight = " + literal("[16, 16, 5]", 1280) +
            ", pad_type = string(\"same\"));\n"
            "    tensor<fp32, [1, 8, 36000]> u = conv_transpose(x = c, weight = " +
            literal("[16, 8, 12]", 1536) +
            ", strides = tensor<int32, [1]>([6]), pad_type = string(\"custom\"), pad = "
            "tensor<int32, [2]>([3, 3]));\n"
            "    tensor<fp32, [1, 8, 36000]> y = leaky_relu(x = u, alpha = fp32(0.1));",
        "y");
    std::vector<float> x(16 * 6000);
    for (auto& v : x) v = uniform(random);
    const auto parsed = ml::MilParser::parse(text);
    const ml::Executor single(parsed.functions.at(0), "/nonexistent", 1);
    const auto expected = single.run({{"x", floats({1, 16, 6000}, x)}}).at("y").floatValues();
    const ml::Executor split(parsed.functions.at(0), "/nonexistent", 4);
    std::vector<std::vector<float>> results(2);
    {
        std::vector<std::jthread> callers;
        for (auto& result : results)
            callers.emplace_back([&] {
                for (int run = 0; run < 2; ++run)
                    result = split.run({{"x", floats({1, 16, 6000}, x)}}).at("y").floatValues();
            });
    }
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), expected.size());
        for (std::size_t k = 0; k < result.size(); ++k)
            ASSERT_NEAR(result[k], expected[k], 1e-4f * (1 + std::abs(expected[k]))) << k;
    }
}

// Element-wise ops over large broadcasts split in rows over four threads: every value is the
// one the broadcast names, whichever operand repeats along which axes.
TEST(MilThreads, BroadcastsSplitInRowsGiveEveryValue) {
    struct Case {
        ml::Shape x, y;
    };
    const Case cases[] = {{{2, 64, 4096}, {2, 64, 1}},
                          {{2, 64, 4096}, {1, 1, 4096}},
                          {{2, 64, 4096}, {64, 1}},
                          {{4096, 128, 1}, {1, 128, 1}},
                          {{1, 64, 1}, {2, 64, 4096}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(ml::describeShape(c.x) + " * " + ml::describeShape(c.y));
        auto values = [](const ml::Shape& s, float scale) {
            std::vector<float> v(static_cast<std::size_t>(ml::shapeCount(s)));
            for (std::size_t k = 0; k < v.size(); ++k) v[k] = scale * static_cast<float>(k % 1000);
            return floats(s, v);
        };
        const auto shape = [&] {
            ml::Shape out(std::max(c.x.size(), c.y.size()));
            for (std::size_t k = 0; k < out.size(); ++k) {
                const auto at = [&](const ml::Shape& s) {
                    const auto skip = out.size() - s.size();
                    return k < skip ? std::int64_t{1} : s[k - skip];
                };
                out[k] = std::max(at(c.x), at(c.y));
            }
            return out;
        }();
        const auto text = program(
            "tensor<fp32, " + ml::describeShape(c.x) + "> x, tensor<fp32, " +
                ml::describeShape(c.y) + "> y",
            "    tensor<fp32, " + ml::describeShape(shape) + "> z = mul(x = x, y = y);", "z");
        const auto parsed = ml::MilParser::parse(text);
        const ml::Executor executor(parsed.functions.at(0), "/nonexistent", 4);
        const auto x = values(c.x, 1.0f), y = values(c.y, 0.5f);
        const auto z = executor.run({{"x", x}, {"y", y}}).at("z").floatValues();
        ASSERT_EQ(z.size(), static_cast<std::size_t>(ml::shapeCount(shape)));
        // The element of an operand that output index `index` reads.
        auto element = [&](const ml::Tensor& t, std::vector<std::int64_t> index) {
            std::int64_t at = 0;
            const auto skip = shape.size() - t.shape.size();
            for (std::size_t d = 0; d < t.shape.size(); ++d)
                at = at * t.shape[d] + (t.shape[d] == 1 ? 0 : index[d + skip]);
            return t.fd()[at];
        };
        std::vector<std::int64_t> index(shape.size(), 0);
        for (std::size_t k = 0; k < z.size(); ++k) {
            ASSERT_EQ(z[k], element(x, index) * element(y, index)) << k;
            for (std::size_t d = shape.size(); d-- > 0;)
                if (++index[d] < shape[d])
                    break;
                else
                    index[d] = 0;
        }
    }
}

// A prediction on one thread per core takes the cores other work leaves free: all of them on an
// idle machine, one when the machine has more work than cores; the machine's runnable threads
// come from /proc/loadavg.
TEST(MilThreadBudget, LeavesTheCoresOtherWorkKeepsBusy) {
    using velto::platform::ml::mil::runnableThreads;
    using velto::platform::ml::mil::threadsOnFreeCores;
    EXPECT_EQ(threadsOnFreeCores(8, 8, 0), 8);   // only the prediction's own thread runs
    EXPECT_EQ(threadsOnFreeCores(8, 8, 3), 5);   // three others
    EXPECT_EQ(threadsOnFreeCores(8, 8, 29), 1);  // a loaded machine
    EXPECT_EQ(threadsOnFreeCores(4, 8, 0), 4);   // never more than asked
    EXPECT_EQ(runnableThreads("0.52 0.58 0.59 3/812 12345\n"), 3);
    EXPECT_EQ(runnableThreads("33.39 27.89 22.30 25/1234 5678"), 25);
    EXPECT_EQ(runnableThreads("0.52 0.58 0.59"), 0);
    EXPECT_EQ(runnableThreads("0.52 0.58 0.59 x/812 1"), 0);
    EXPECT_EQ(runnableThreads(""), 0);
    // A busy moment is counted for about a second after.
    using velto::platform::ml::mil::recentOtherWork;
    EXPECT_EQ(recentOtherWork(0, 20, 0), 20);
    EXPECT_NEAR(recentOtherWork(20, 2, 100), 20 * std::exp(-0.1), 1e-9);
    EXPECT_LT(recentOtherWork(20, 2, 5000), 2.2);
    EXPECT_EQ(recentOtherWork(3, 9, 50), 9);
}

// A /proc/stat text whose CPU k spent busy[k] of `elapsed` ticks busy (user and system) and the
// rest idle, after 5000 busy and 9000 idle ticks each.
std::string procStat(const std::vector<int>& busy, int elapsed) {
    std::string out = "cpu  1 2 3 4 5 6 7 8 0 0\n";
    for (std::size_t k = 0; k < busy.size(); ++k)
        out += "cpu" + std::to_string(k) + " " + std::to_string(4000 + busy[k] / 2) + " 0 " +
               std::to_string(1000 + busy[k] - busy[k] / 2) + " " +
               std::to_string(9000 + elapsed - busy[k]) + " 0 0 0 0 0 0\n";
    return out + "intr 123 4 5\nctxt 9876\nprocs_running 3\n";
}

// The cores a prediction takes beside other work are the ones of its own CPUs other work
// leaves free, whatever runs on the machine's other CPUs: told by each CPU's busy time between
// two readings, less the process's own; without an earlier reading, by the machine's runnable
// threads in its CPUs' share of the machine.
TEST(MilThreadBudget, CountsTheOtherWorkOnTheProcesssOwnCores) {
    using velto::platform::ml::mil::LoadReading;
    using velto::platform::ml::mil::otherWork;
    using velto::platform::ml::mil::threadsBeside;
    const std::vector<int> idle8(8, 0);
    const std::string before = procStat(idle8, 0);
    const char* busyLoad = "6.95 6.40 5.10 7/900 4321";  // six loops and the prediction
    struct Case {
        const char* what;
        bool earlier;  // a reading `before` 100 ticks earlier
        std::string stat;
        const char* loadavg;
        double ownTicks;  // the process's CPU time between the two
        std::vector<int> cpus;
        int online;
        int wanted;
        int threads;
    };
    const Case cases[] = {
        {"two idle cores of eight, six busy", true,
         procStat({0, 0, 100, 100, 100, 100, 100, 100}, 100), busyLoad, 0, {0, 1}, 8, 2, 2},
        {"the same, the prediction's own threads busy on both", true,
         procStat({100, 100, 100, 100, 100, 100, 100, 100}, 100), busyLoad, 200, {0, 1}, 8, 2, 2},
        {"a container's two CPUs of eight on a busy host", true,
         procStat({100, 100, 100, 100, 0, 0, 100, 100}, 100), busyLoad, 0, {4, 5}, 8, 2, 2},
        {"one of its two cores taken by other work", true,
         procStat({100, 0, 0, 0, 0, 0, 0, 0}, 100), "1.00 1.00 1.00 2/900 4321", 0, {0, 1}, 8, 2,
         1},
        {"a core shared with its own thread, other work half of it", true,
         procStat({100, 0, 0, 0, 0, 0, 0, 0}, 100), "1.00 1.00 1.00 2/900 4321", 50, {0, 1}, 8, 2,
         1},
        {"other work on 40% of one core", true, procStat({40, 0, 0, 0, 0, 0, 0, 0}, 100),
         "0.40 0.40 0.40 2/900 4321", 0, {0, 1}, 8, 2, 2},
        {"three of four cores taken", true, procStat({100, 100, 0, 100, 0, 0, 0, 0}, 100),
         "3.00 3.00 3.00 4/900 4321", 0, {0, 1, 2, 3}, 8, 4, 1},
        {"two of four cores taken", true, procStat({100, 0, 0, 100, 0, 0, 0, 0}, 100),
         "2.00 2.00 2.00 3/900 4321", 0, {0, 1, 2, 3}, 8, 4, 2},
        {"an idle machine, every core", true, procStat(idle8, 100), "0.00 0.00 0.00 1/900 4321",
         0, {0, 1, 2, 3, 4, 5, 6, 7}, 8, 8, 8},
        {"stolen time is others' work", true,
         "cpu0 4000 0 1000 9020 0 0 0 100 40 0\ncpu1 4000 0 1000 9060 60 0 0 0 0 0\n", busyLoad, 0,
         {0, 1}, 2, 2, 1},
        {"time waiting on the disk is idle", true,
         "cpu0 4000 0 1000 9000 120 0 0 0 0 0\ncpu1 4000 0 1000 9120 0 0 0 0 0 0\n", busyLoad, 0,
         {0, 1}, 2, 2, 2},
        // Without per-CPU time: the runnable threads but the prediction's own, in the share
        // of the CPUs (6 * 2/8 = 1.5 cores).
        {"no earlier reading, a busy machine", false, before, busyLoad, 0, {0, 1}, 8, 2, 1},
        {"no earlier reading, an idle machine", false, before, "0.10 0.10 0.10 1/900 4321", 0,
         {0, 1}, 8, 2, 2},
        {"no earlier reading, two others on four of eight", false, before,
         "2.00 2.00 2.00 3/900 4321", 0, {0, 1, 2, 3}, 8, 4, 3},
        {"no time passed", true, before, busyLoad, 0, {0, 1}, 8, 2, 1},
        {"its CPUs not listed", true, procStat(idle8, 100), busyLoad, 0, {8, 9}, 10, 2, 1},
        {"nothing to read", false, "", "", 0, {0, 1}, 8, 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const LoadReading earlier{before, "0.00 0.00 0.00 1/900 4321", 1000};
        const LoadReading now{c.stat, c.loadavg, 1000 + c.ownTicks};
        const double others = otherWork(c.earlier ? &earlier : nullptr, now, c.cpus, c.online);
        EXPECT_EQ(threadsBeside(c.wanted, static_cast<int>(c.cpus.size()), others), c.threads)
            << others;
    }
}

// CPUs whose busy ones spend every 10 ms tick busy from the moment they are set, read as
// /proc/stat at the test clock's time; /proc/loadavg counts a thread on each, the prediction's
// own and `elsewhere` (threads on CPUs the process may not run on), of `online` CPUs.
struct BusyCpus {
    explicit BusyCpus(std::size_t cpus = 8)
        : busy(cpus), busyTicks(cpus, 5000), idleTicks(cpus, 9000) {}

    std::shared_ptr<velto::rt::TestClock> clock = std::make_shared<velto::rt::TestClock>();
    std::vector<bool> busy;
    std::vector<std::int64_t> busyTicks, idleTicks;
    int elsewhere = 0;
    int online = static_cast<int>(busy.size());
    velto::rt::Instant at = clock->now();

    void catchUp() {
        const auto ticks = (clock->now() - at) / std::chrono::milliseconds(10);
        at += ticks * std::chrono::milliseconds(10);
        for (std::size_t k = 0; k < busy.size(); ++k) (busy[k] ? busyTicks : idleTicks)[k] += ticks;
    }
    void set(std::initializer_list<int> busyCpus) {
        catchUp();
        busy.assign(busy.size(), false);
        for (const int cpu : busyCpus) busy[cpu] = true;
    }
    velto::platform::ml::mil::LoadReading read() {
        catchUp();
        std::string stat = "cpu  1 2 3 4 5 6 7 8 0 0\n";
        for (std::size_t k = 0; k < busy.size(); ++k)
            stat += "cpu" + std::to_string(k) + " " + std::to_string(busyTicks[k]) + " 0 0 " +
                    std::to_string(idleTicks[k]) + " 0 0 0 0 0 0\n";
        const auto runnable = 1 + elsewhere + std::count(busy.begin(), busy.end(), true);
        return {stat, "6.95 6.40 5.10 " + std::to_string(runnable) + "/900 4321", 0, online};
    }
};

// Threads of two for a process on CPUs 0 and 1 of eight, as `gauge` counts now, and whether the
// count was rough.
std::pair<int, bool> threadsOnCpus01(velto::platform::ml::mil::OtherWorkGauge& gauge) {
    const int cpus[] = {0, 1};
    const auto counted = gauge.count(cpus);
    return {velto::platform::ml::mil::threadsBeside(2, 2, counted.otherWork), counted.rough};
}

// A process's first prediction counts what runs on its own cores once a short fresh look is
// done, where it kept the machine's six runnable threads, pinned to the other six cores, and
// took one thread of two idle cores; until then the count is the rough one.
TEST(MilThreadBudget, TheFirstLookCountsWhatRunsOnTheProcesssCoresNow) {
    using velto::platform::ml::mil::OtherWorkGauge;
    BusyCpus machine;
    machine.set({2, 3, 4, 5, 6, 7});
    machine.clock->advance(std::chrono::seconds(60));
    OtherWorkGauge gauge(machine.clock, [&] { return machine.read(); });
    EXPECT_EQ(threadsOnCpus01(gauge), std::pair(1, true));
    machine.clock->advance(OtherWorkGauge::freshLook - std::chrono::milliseconds(10));
    EXPECT_EQ(threadsOnCpus01(gauge), std::pair(1, true));
    machine.clock->advance(std::chrono::milliseconds(10));
    EXPECT_EQ(threadsOnCpus01(gauge), std::pair(2, false));
    // Other work on both of its cores: the next prediction, within the second, takes one
    // thread from the look before.
    machine.set({0, 1, 2, 3, 4, 5, 6, 7});
    machine.clock->advance(std::chrono::milliseconds(900));
    EXPECT_EQ(threadsOnCpus01(gauge), std::pair(1, false));
}

// After a quiet spell the count is of what runs now, where it averaged the whole spell: 20 s
// without a prediction, then other work on both of the process's cores for the last half second.
TEST(MilThreadBudget, AfterAQuietSpellTheCountIsOfWhatRunsNow) {
    using velto::platform::ml::mil::OtherWorkGauge;
    BusyCpus machine;
    OtherWorkGauge gauge(machine.clock, [&] { return machine.read(); });
    EXPECT_EQ(threadsOnCpus01(gauge).first, 2);
    machine.clock->advance(OtherWorkGauge::freshLook);
    EXPECT_EQ(threadsOnCpus01(gauge), std::pair(2, false));
    machine.clock->advance(std::chrono::milliseconds(19'500));
    machine.set({0, 1});
    machine.clock->advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(threadsOnCpus01(gauge).second);
    machine.clock->advance(OtherWorkGauge::freshLook);
    EXPECT_EQ(threadsOnCpus01(gauge), std::pair(1, false));
    // The work ends: a moment later its cores are still counted (the count fades); once it has
    // faded they are free again, every look within a second of the one before.
    machine.set({});
    machine.clock->advance(std::chrono::milliseconds(200));
    EXPECT_EQ(threadsOnCpus01(gauge), std::pair(1, false));
    for (int look = 0; look < 5; ++look) {
        machine.clock->advance(std::chrono::milliseconds(500));
        EXPECT_FALSE(threadsOnCpus01(gauge).second);
    }
    EXPECT_EQ(threadsOnCpus01(gauge), std::pair(2, false));
}

// A prediction's budget follows the count: rough at its start, counted again at the ops that ask
// once the fresh look is done, and one thread inside a part that asks for one.
TEST(MilThreadBudget, APredictionTakesTheFreshCountOnceItsLookIsDone) {
    using velto::platform::ml::mil::currentThreadBudget;
    using velto::platform::ml::mil::OtherWorkGauge;
    using velto::platform::ml::mil::ThreadBudget;
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    if (CPU_COUNT(&set) < 2) GTEST_SKIP() << "the process may run on one core";
    // Every CPU the process may run on is idle; the machine, with this one's CPUs online, runs 64
    // threads elsewhere.
    BusyCpus machine(CPU_SETSIZE);
    machine.elsewhere = 64;
    machine.online = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
    machine.clock->advance(std::chrono::seconds(60));
    OtherWorkGauge gauge(machine.clock, [&] { return machine.read(); });
    {
        const ThreadBudget budget(2, gauge);
        EXPECT_EQ(currentThreadBudget(), 1);
        machine.clock->advance(OtherWorkGauge::freshLook);
        {
            const ThreadBudget one(1);
            EXPECT_EQ(currentThreadBudget(), 1);
        }
        EXPECT_EQ(currentThreadBudget(), 2);
    }
    EXPECT_EQ(currentThreadBudget(), 1);
}
