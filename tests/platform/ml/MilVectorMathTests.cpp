// The vectorised exp and the activations built on it, on every instruction set this CPU runs,
// against the C library's double-precision exp; the vectorised fp16 rounding against the scalar
// one; and the dot product of halves and floats against one in double precision.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "platform/ml/mil/MilVectorMath.h"
#include "platform/ml/mil/MilWeights.h"

namespace vmath = velto::platform::ml::mil::vmath;

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Floats between a and b (0 when equal; infinities and subnormals count like any float).
std::int64_t ulps(float a, float b) {
    // Puts the floats on one integer line where neighbours differ by 1. A positive float keeps its
    // bit pattern, so 1.0f (0x3F800000) and the next float up (0x3F800001) are 1 apart; a negative
    // one becomes minus its magnitude bits, so -0.0f and 0.0f both land on 0.
    auto ordered = [](float v) -> std::int64_t {
        const auto bits = std::bit_cast<std::int32_t>(v);
        return bits < 0 ? -static_cast<std::int64_t>(bits & 0x7FFFFFFF) : bits;
    };
    // The subtraction needs 64 bits: infinity to -infinity is 2 * 0x7F800000 = 4278190080, more
    // than an int32 holds.
    return std::llabs(ordered(a) - ordered(b));
}

float exactExp(float x) {
    return static_cast<float>(std::exp(static_cast<double>(x)));
}
float exactSigmoid(float x) {
    return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(x))));
}
// At -inf the division is -inf / inf, so the reference itself is NaN there.
float exactSilu(float x) {
    return static_cast<float>(static_cast<double>(x) / (1.0 + std::exp(-static_cast<double>(x))));
}

// A float within `most` ulps of the reference, or NaN where it is NaN.
::testing::AssertionResult close(float got, float want, std::int64_t most, float x) {
    // Two NaNs match whatever their sign or payload; a NaN on one side alone falls through to the
    // failure, where -1 stands in for the distance if the NaN is in the result.
    if (std::isnan(want) && std::isnan(got)) return ::testing::AssertionSuccess();
    if (!std::isnan(got) && !std::isnan(want) && ulps(got, want) <= most)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "at x = " << x << ": " << got << ", expected " << want << " ("
           << (std::isnan(got) ? -1 : ulps(got, want)) << " ulps)";
}

// An odd count, so every kernel also runs its partial last lanes.
std::vector<float> spread(float from, float to, int count = 10007) {
    // The count must be at least 2, since a single value would divide 0 by 0. With eight lanes the
    // default of 10007 leaves a tail of 7.
    std::vector<float> xs(count);
    for (int k = 0; k < count; ++k)
        xs[k] = from + (to - from) * static_cast<float>(k) / static_cast<float>(count - 1);
    return xs;
}

// Runs each test once per instruction set. SetUp skips the body where the CPU lacks the set, so a
// test may call math() without asking again.
class VectorMath : public ::testing::TestWithParam<vmath::Isa> {
protected:
    void SetUp() override {
        if (!vmath::supported(GetParam())) GTEST_SKIP() << "this CPU lacks the instruction set";
        // A table that silently fell back to another set would let the tests pass without running
        // the kernels they are named for.
        ASSERT_EQ(math().isa, GetParam());
    }
    const vmath::Kernels& math() const { return vmath::kernels(GetParam()); }
};

TEST_P(VectorMath, ExpStaysWithinTwoUlpsOverTheWholeRange) {
    struct Range {
        const char* name;
        float from, to;
    };
    // The bounds sit on either side of the points where a float exp changes behaviour: it
    // overflows above ln(FLT_MAX), about 88.7228, turns subnormal below ln(FLT_MIN), about
    // -87.3365, and rounds to zero below ln(2^-150), about -103.9721.
    const Range ranges[] = {
        {"around zero", -1.0f, 1.0f},
        {"moderate", -30.0f, 30.0f},
        {"large positive, below overflow", 80.0f, 88.72f},
        {"overflowing", 88.73f, 1e6f},
        {"large negative, normal results", -87.33f, -80.0f},
        {"subnormal results", -103.97f, -87.34f},
        {"underflowing", -1e6f, -103.98f},
    };
    for (const auto& range : ranges) {
        SCOPED_TRACE(range.name);
        const auto xs = spread(range.from, range.to);
        std::vector<float> out(xs.size());
        math().exp(xs.data(), out.data(), static_cast<std::int64_t>(xs.size()));
        int failures = 0;
        // Stops after five failures, so a broken kernel does not print ten thousand lines for one
        // range.
        for (std::size_t k = 0; k < xs.size() && failures < 5; ++k)
            if (!close(out[k], exactExp(xs[k]), 2, xs[k])) {
                ADD_FAILURE() << close(out[k], exactExp(xs[k]), 2, xs[k]).message();
                ++failures;
            }
    }
}

TEST_P(VectorMath, ExpOfSpecialValues) {
    // The checks below go by position, so the order matters: entries 0 to 8 have exact answers,
    // and the ones from 9 on are compared with the reference. The last lies just above ln(2^-150),
    // where the reference still rounds up to the smallest subnormal instead of zero.
    const std::vector<float> xs = {nan,
                                   -nan,
                                   inf,
                                   -inf,
                                   0.0f,
                                   -0.0f,
                                   std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::lowest(),
                                   std::numeric_limits<float>::denorm_min(),
                                   std::log(std::numeric_limits<float>::max()),
                                   -103.972f};
    std::vector<float> out(xs.size());
    math().exp(xs.data(), out.data(), static_cast<std::int64_t>(xs.size()));
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_TRUE(std::isnan(out[1]));
    EXPECT_EQ(out[2], inf);
    EXPECT_EQ(out[3], 0.0f);
    EXPECT_EQ(out[4], 1.0f);
    EXPECT_EQ(out[5], 1.0f);
    EXPECT_EQ(out[6], inf);
    EXPECT_EQ(out[7], 0.0f);
    EXPECT_EQ(out[8], 1.0f);
    for (std::size_t k = 9; k < xs.size(); ++k)
        EXPECT_TRUE(close(out[k], exactExp(xs[k]), 2, xs[k]));
}

TEST_P(VectorMath, SigmoidAndSiluFollowTheirDefinitions) {
    auto xs = spread(-120.0f, 120.0f, 4001);
    // These nine must stay at the end and in this order: the last two checks find inf and -inf by
    // counting back 8 and 7 from the end.
    xs.insert(xs.end(), {nan, inf, -inf, 0.0f, -0.0f, 1e-30f, -1e-30f, 17.3f, -17.3f});
    const auto n = static_cast<std::int64_t>(xs.size());
    std::vector<float> sigmoid(xs.size()), silu(xs.size());
    math().sigmoid(xs.data(), sigmoid.data(), n);
    math().silu(xs.data(), silu.data(), n);
    for (std::size_t k = 0; k < xs.size(); ++k) {
        ASSERT_TRUE(close(sigmoid[k], exactSigmoid(xs[k]), 3, xs[k]));
        // Below -87 the sigmoid is subnormal, and x times it only as close as that allows.
        const float want = exactSilu(xs[k]);
        // A difference below the smallest normal float, about 1.18e-38, passes. NaN compares
        // false, so NaN results, and inf minus inf, go on to the check below.
        if (std::fabs(silu[k] - want) < std::numeric_limits<float>::min()) continue;
        ASSERT_TRUE(close(silu[k], want, 4, xs[k]));  // NaN at NaN and at -inf (-inf * 0)
    }
    EXPECT_EQ(sigmoid[xs.size() - 8], 1.0f);  // inf
    EXPECT_EQ(sigmoid[xs.size() - 7], 0.0f);  // -inf
}

TEST_P(VectorMath, ShiftedExpInPlaceReturnsTheSumOfEveryLength) {
    // Lengths 0 to 19 cover the empty row, every tail of an eight-lane kernel and up to two full
    // vectors before it.
    for (int n = 0; n <= 19; ++n) {
        SCOPED_TRACE(n);
        std::vector<float> row(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) row[k] = 0.37f * static_cast<float>(k) - 3.0f;
        // The kernel overwrites its own input, so the references need a copy taken first.
        const auto before = row;
        const float top = 4.0f;
        const float sum = math().expShifted(row.data(), row.data(), n, top);
        double exactSum = 0;
        for (int k = 0; k < n; ++k) {
            // The shift is subtracted in float before widening, so the rounding of that
            // subtraction is part of the reference and not counted against the kernel.
            const double e = std::exp(static_cast<double>(before[k] - top));
            exactSum += e;
            EXPECT_TRUE(close(row[k], static_cast<float>(e), 2, before[k]));
        }
        // For n = 0 the tolerance is 0 as well: an empty row must sum to exactly 0.
        EXPECT_NEAR(sum, exactSum, 1e-6 * exactSum);
    }
}

TEST_P(VectorMath, RoundsToHalfAsTheScalarConversionDoes) {
    // Picked around the edges of fp16: 65504 is its largest value, 65519.99 still rounds down to
    // it, and 65520 is the tie that becomes infinity. 2.9802322e-8 is 2^-25, half the smallest
    // subnormal, and 1.00048828125 is the tie between 1 and the next half.
    std::vector<float> xs = {0.0f,     -0.0f,         1.0f,    65504.0f,   65519.99f,
                             65520.0f, -65520.0f,     1e-8f,   -3e-8f,     5.96e-8f,
                             2.98e-8f, 2.9802322e-8f, 6.1e-5f, 1.0009766f, 1.00048828125f,
                             inf,      -inf,          1e30f};
    std::mt19937 random(5);
    std::uniform_int_distribution<std::uint32_t> bits;
    // Random bit patterns reach every exponent about equally, which a uniform range of values
    // would not.
    for (int k = 0; k < 20000; ++k) {
        const float v = std::bit_cast<float>(bits(random));
        if (!std::isnan(v)) xs.push_back(v);
    }
    for (float v : spread(-70000.0f, 70000.0f, 2001)) xs.push_back(v);
    for (float v : spread(-1e-4f, 1e-4f, 2001)) xs.push_back(v);  // subnormal halves
    xs.push_back(nan);
    std::vector<float> out(xs.size());
    math().roundToHalf(xs.data(), out.data(), static_cast<std::int64_t>(xs.size()));
    // Compares bits because == takes -0.0f and 0.0f as equal. The loop stops before the last
    // entry, the NaN, whose payload may differ.
    for (std::size_t k = 0; k + 1 < xs.size(); ++k)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(out[k]),
                  std::bit_cast<std::uint32_t>(velto::platform::ml::mil::roundToHalf(xs[k])))
            << "at " << xs[k];
    EXPECT_TRUE(std::isnan(out.back()));
}

TEST_P(VectorMath, DotOfHalvesAndFloatsOfEveryLength) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-4.0f, 4.0f);
    for (const std::int64_t n : {0, 1, 7, 8, 31, 32, 33, 1000, 4099}) {
        SCOPED_TRACE(n);
        // One spare half in front lets the data start two bytes into the buffer.
        std::vector<std::uint16_t> halves(static_cast<std::size_t>(n) + 1);
        std::vector<float> x(static_cast<std::size_t>(n));
        double exact = 0, magnitude = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            halves[k + 1] = velto::platform::ml::mil::floatToHalf(uniform(random));
            x[k] = uniform(random);
            // Exact in double: 11 significant bits times 24 need at most 35, so only the running
            // sum rounds.
            const double term = double(velto::platform::ml::mil::halfToFloat(halves[k + 1])) * x[k];
            exact += term;
            // Terms of both signs can cancel to a sum near 0, so the tolerance is scaled by the
            // sum of their sizes instead.
            magnitude += std::abs(term);
        }
        // Read from an odd address: the halves of a blob need not be aligned.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(halves.data()) + 2;
        const float got = math().dotHalves(bytes, x.data(), n);
        EXPECT_NEAR(got, exact, 1e-6 * magnitude + 1e-30);
    }
}

INSTANTIATE_TEST_SUITE_P(Isas, VectorMath,
                         ::testing::Values(vmath::Isa::portable, vmath::Isa::avx2),
                         [](const auto& info) {
                             // Whatever is not avx2 is called Portable, so a third instruction set
                             // needs a name of its own here: gtest refuses duplicate names in a
                             // suite.
                             return info.param == vmath::Isa::avx2 ? "Avx2Fma" : "Portable";
                         });

TEST(VectorMathDispatch, RunsTheFastestKernelsThisCpuHas) {
    EXPECT_EQ(vmath::kernels().isa,
              vmath::supported(vmath::Isa::avx2) ? vmath::Isa::avx2 : vmath::Isa::portable);
}

}  // namespace
