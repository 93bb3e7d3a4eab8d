// fp16 weights kept as halves: the byte budget counts them at two bytes, products convert them
// block by block, and a model's resident memory stays near its weight file's size.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/ml/MLModel.h"
#include "platform/ml/mil/MilOpsCommon.h"
#include "platform/ml/mil/MilWeights.h"
#include "platform/ml/mil/MilWorkerPool.h"
#include "tests/platform/ml/MilTestSupport.h"

using namespace velto::platform::ml::mil;
using namespace velto::testing::mil;
using ::testing::HasSubstr;

namespace {

std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

}  // namespace

// A weight whose halves fit the budget is accepted though its floats would not; past the budget
// in halves it is refused. The files are sparse: nothing is read at load.
TEST(MilHalfWeights, TheBudgetCountsHalvesAtTwoBytes) {
    constexpr std::int64_t mib = 1 << 20;
    const std::string relu = "    tensor<fp32, [2]> y = relu(x = x);";
    {
        TempDir dir;
        const Shape shape{768, mib};  // 1.5 GiB of halves, 3 GiB as floats
        writeHalfBundle(dir, shape, "", "tensor<fp32, [2]> x", relu, "y");
        const auto function = mainOf(dir);
        const Executor executor(function, dir.path() / "m");
        EXPECT_EQ(executor.constantBytes(), 768 * mib * 2);
        const auto out = executor.run({{"x", floats({2}, {-1.0f, 2.0f})}});
        expectNear(out.at("y"), {2}, {0.0f, 2.0f});
    }
    {
        TempDir dir;
        writeHalfBundle(dir, {1280, mib}, "", "tensor<fp32, [2]> x", relu, "y");
        const auto function = mainOf(dir);
        try {
            Executor executor(function, dir.path() / "m");
            ADD_FAILURE() << "2.5 GiB of halves loaded";
        } catch (const ProgramError& e) {
            EXPECT_THAT(e.what(), HasSubstr("2048 MiB"));
        }
    }
}

// Weights beyond the decoding allowance stay halves: a prediction through a 80 MiB weight
// grows resident memory by about the file, not by the file and its floats.
TEST(MilHalfWeights, ALargeWeightStaysHalvesInMemory) {
    const std::int64_t rows = 10240, cols = 4096;
    // Row r holds (r % 5 - 2) / 8 throughout, so output r of a ones input is cols times that.
    std::string data(static_cast<std::size_t>(rows * cols * 2), '\0');
    for (std::int64_t r = 0; r < rows; ++r) {
        const auto h = floatToHalf(static_cast<float>(r % 5 - 2) / 8.0f);
        for (std::int64_t k = 0; k < cols; ++k) {
            data[2 * (r * cols + k)] = static_cast<char>(h & 0xFF);
            data[2 * (r * cols + k) + 1] = static_cast<char>(h >> 8);
        }
    }
    TempDir dir;
    writeHalfBundle(dir, {rows, cols}, data, "tensor<fp32, [1, 4096]> x",
                    "    tensor<fp32, [1, 10240]> y = linear(x = x, weight = w);", "y");
    data = {};
    const auto function = mainOf(dir);
    std::vector<float> ones(cols, 1.0f), expected(rows);
    for (std::int64_t r = 0; r < rows; ++r)
        expected[r] = static_cast<float>(cols) * static_cast<float>(r % 5 - 2) / 8.0f;

    // A first model warms what any model's first products leave behind (threads, the BLAS's
    // and the conversion's buffers); the second one's growth is its own.
    Executor(function, dir.path() / "m", 4).run({{"x", floats({1, cols}, ones)}});
    const auto before = residentBytes();
    const Executor executor(function, dir.path() / "m", 4);
    const auto out = executor.run({{"x", floats({1, cols}, ones)}});
    const auto grown = residentBytes() - before;
    expectNear(out.at("y"), {1, rows}, expected);
    EXPECT_EQ(executor.constantBytes(), rows * cols * 2);
    EXPECT_LT(grown, rows * cols * 2 * 13 / 10) << "resident memory grew by " << grown;
}

// Products with either operand in halves, each transposed or not, split over threads and
// converted in several blocks (or, for a few rows times halves stored by rows, widened row by
// row), against the same product of their floats.
TEST(MilHalfWeights, ProductsReadEitherOperandAsHalves) {
    // k long enough that a block is 32 rows or columns, so 80 of them take three blocks.
    const std::int64_t big = 80, k = 65536;
    std::vector<std::uint16_t> halves(static_cast<std::size_t>(big * k));
    std::vector<float> asFloats(halves.size()), other(static_cast<std::size_t>(6 * k));
    for (std::size_t i = 0; i < halves.size(); ++i) {
        halves[i] = floatToHalf(static_cast<float>(static_cast<int>(i * 7919 % 201) - 100) / 64);
        asFloats[i] = halfToFloat(halves[i]);
    }
    for (std::size_t i = 0; i < other.size(); ++i)
        other[i] = static_cast<float>(static_cast<int>(i * 104729 % 97) - 48) / 32;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(halves.data());
    ThreadBudget threads(4);
    for (const std::int64_t small : {3, 6})
        for (const bool halvesA : {true, false})
            for (const bool transA : {false, true})
                for (const bool transB : {false, true}) {
                    SCOPED_TRACE(::testing::Message()
                                 << "halves " << (halvesA ? "A" : "B") << " transA " << transA
                                 << " transB " << transB << " small " << small);
                    // The halves side is the large one: A is big x k, or B is k x big.
                    const std::int64_t m = halvesA ? big : small, n = halvesA ? small : big;
                    const std::int64_t lda = transA ? m : k, ldb = transB ? k : n;
                    const float* aFloats = halvesA ? asFloats.data() : other.data();
                    const float* bFloats = halvesA ? other.data() : asFloats.data();
                    std::vector<float> expected(static_cast<std::size_t>(m * n), 1.0f);
                    std::vector<float> actual = expected;
                    detail::sgemm(transA, transB, m, n, k, 0.5f, aFloats, lda, bFloats, ldb, 1.0f,
                                  expected.data(), n);
                    detail::sgemm(
                        transA, transB, m, n, k, 0.5f,
                        halvesA ? detail::Operand{nullptr, bytes} : detail::Operand{aFloats}, lda,
                        halvesA ? detail::Operand{bFloats} : detail::Operand{nullptr, bytes}, ldb,
                        1.0f, actual.data(), n);
                    for (std::size_t i = 0; i < expected.size(); ++i)
                        ASSERT_NEAR(actual[i], expected[i], 1e-3f * (1 + std::abs(expected[i])))
                            << "element " << i;
                }
}
