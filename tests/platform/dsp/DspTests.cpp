/*
 * Checks the numeric routines by comparing them with slow references written straight from the
 * definitions, or with values worked out by hand. The helpers supply repeatable random signals,
 * sine tones, a direct Fourier sum and a level measure. Reference sums run in double precision, so
 * the tolerances mainly measure the error of the float routines under test. Where a routine must
 * leave memory alone, the output is filled beforehand with a marker value and the marker is
 * checked afterwards. The resampler is tested for length, level, alias rejection and independence
 * from how its input is cut into blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "platform/dsp/FFT.h"
#include "platform/dsp/Half.h"
#include "platform/dsp/Matrix.h"
#include "platform/dsp/Resampler.h"
#include "platform/dsp/Vector.h"

namespace dsp = velto::platform::dsp;

namespace {

// Sums x[t] * e^(-2*pi*i*k*t/n) directly for every bin, in n * n steps, so it suits only short
// inputs. The minus sign and the missing 1/n factor set the convention that the forward transforms
// are held to.
std::vector<std::complex<double>> naiveDft(const std::vector<std::complex<double>>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t t = 0; t < n; ++t)
            out[k] += x[t] * std::polar(1.0, -2.0 * M_PI * static_cast<double>(k * t) /
                                                 static_cast<double>(n));
    return out;
}

// A fixed seed gives the same samples on each call, so a failure can be repeated. Different seeds
// give the independent operands that a test needs.
std::vector<float> randomSignal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// Sample i is taken at time i / rate and the phase starts at zero, so tones of one frequency at
// two rates describe the same wave. The default amplitude of 0.5 has an RMS of 0.5 / sqrt(2),
// about 0.354, which the resampler tests use as their 0 dB reference.
std::vector<float> tone(double freq, double rate, std::size_t n, float amplitude = 0.5f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = amplitude *
               static_cast<float>(std::sin(2.0 * M_PI * freq * static_cast<double>(i) / rate));
    return v;
}

// Squares are summed in double so that long signals lose little precision. A length of zero gives
// 0 instead of dividing by zero.
double rms(const float* x, std::size_t n) {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
    return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

}  // namespace

TEST(FFT, ComplexAndRealTransformsMatchTheDefinition) {
    // 12 and 30 have factors other than two, while 512 is a power of two. Each is even because the
    // same length also goes to the real transform, which refuses 7 below.
    for (std::size_t n : {12u, 30u, 512u}) {
        SCOPED_TRACE(n);
        auto re = randomSignal(n, 1), im = randomSignal(n, 2);
        std::vector<std::complex<double>> ref(n);
        std::vector<std::complex<float>> in(n), out(n), back(n);
        for (std::size_t i = 0; i < n; ++i) {
            ref[i] = {re[i], im[i]};
            in[i] = {re[i], im[i]};
        }
        const auto expected = naiveDft(ref);
        dsp::ComplexFFT fft(n);
        fft.forward(in.data(), out.data());
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_NEAR(out[k].real(), expected[k].real(), 1e-3);
            EXPECT_NEAR(out[k].imag(), expected[k].imag(), 1e-3);
        }
        // Split form gives the same spectrum.
        std::vector<float> ro(n), io(n);
        // Real and imaginary parts travel in separate arrays here. Only the real outputs are
        // compared, against the interleaved result already checked above.
        fft.forward(re.data(), im.data(), ro.data(), io.data());
        for (std::size_t k = 0; k < n; ++k) EXPECT_FLOAT_EQ(ro[k], out[k].real());
        // Unscaled inverse: n times the input.
        fft.inverse(out.data(), back.data());
        // The inverse applies no 1/n, so the test divides before comparing. A caller that forgets
        // this gets a signal n times too large.
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(back[i].real() / static_cast<float>(n), re[i], 1e-5);

        dsp::RealFFT rfft(n);
        std::vector<std::complex<double>> realRef(n);
        for (std::size_t i = 0; i < n; ++i) realRef[i] = {re[i], 0.0};
        const auto realExpected = naiveDft(realRef);
        // The spectrum of a real signal is conjugate symmetric, so the upper half repeats the
        // lower. The buffers are therefore sized by binCount() and not by n.
        std::vector<std::complex<float>> bins(rfft.binCount());
        std::vector<float> power(rfft.binCount()), restored(n);
        rfft.forward(re.data(), bins.data());
        rfft.powerSpectrum(re.data(), power.data());
        for (std::size_t k = 0; k < rfft.binCount(); ++k) {
            EXPECT_NEAR(bins[k].real(), realExpected[k].real(), 1e-3);
            EXPECT_NEAR(bins[k].imag(), realExpected[k].imag(), 1e-3);
            // std::norm is the squared magnitude, so an error in a bin grows with its size once
            // squared. The tolerance follows: an expected power of 200 allows 0.01 + 0.02 = 0.03,
            // and the fixed part covers bins near zero.
            EXPECT_NEAR(power[k], std::norm(realExpected[k]),
                        1e-2 + 1e-4 * std::norm(realExpected[k]));
        }
        rfft.inverse(bins.data(), restored.data());
        for (std::size_t i = 0; i < n; ++i)
            EXPECT_NEAR(restored[i] / static_cast<float>(n), re[i], 1e-5);
    }
    EXPECT_THROW(dsp::RealFFT(7), std::invalid_argument);
}

TEST(VectorOps, ElementwiseReductionsAndStridedCopies) {
    const std::vector<float> a{1.0f, -3.0f, 2.5f, 0.5f}, b{2.0f, 1.0f, -1.0f, 4.0f};
    std::vector<float> out(4);
    // The factor applies to the first operand and the second is added as it is: 1 * 2 + 2 = 4 and
    // -3 * 2 + 1 = -5. Scaling b instead would give 5 for the first element.
    dsp::scaleAdd(a.data(), 2.0f, b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{4.0f, -5.0f, 4.0f, 5.0f}));
    dsp::clip(a.data(), -1.0f, 1.0f, out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{1.0f, -1.0f, 1.0f, 0.5f}));
    dsp::multiply(a.data(), b.data(), out.data(), 4);
    EXPECT_EQ(out, (std::vector<float>{2.0f, -3.0f, -2.5f, 2.0f}));
    // argMax and maxValue compare signed values and pick 2.5 at index 2. maxMagnitude ignores the
    // sign and finds 3 from the -3 at index 1.
    EXPECT_EQ(dsp::argMax(a.data(), 4), 2u);
    EXPECT_FLOAT_EQ(dsp::maxValue(a.data(), 4), 2.5f);
    EXPECT_FLOAT_EQ(dsp::maxMagnitude(a.data(), 4), 3.0f);
    // The terms are 2 - 3 - 2.5 + 2 = -1.5.
    EXPECT_FLOAT_EQ(dsp::dot(a.data(), b.data(), 4), -1.5f);
    EXPECT_FLOAT_EQ(dsp::mean(b.data(), 4), 1.5f);
    // A length of zero yields 0 for the magnitude.
    EXPECT_EQ(dsp::maxMagnitude(a.data(), 0), 0.0f);

    // Overlapping copy behaves like memmove; strided copy touches only its stride.
    std::vector<float> v{1, 2, 3, 4, 5};
    // The destination starts one element into the source. A plain front-to-back loop would read
    // values it had just written and spread the first 1 over the whole vector.
    dsp::copy(v.data(), v.data() + 1, 4);
    EXPECT_EQ(v, (std::vector<float>{1, 1, 2, 3, 4}));
    std::vector<float> dst(6, -1.0f);
    // The strides are counted in elements, source first: three values read one apart land at
    // indices 0, 2 and 4, and the -1 markers between them stay.
    dsp::stridedCopy(a.data(), 1, dst.data(), 2, 3);
    EXPECT_EQ(dst, (std::vector<float>{1.0f, -1.0f, -3.0f, -1.0f, 2.5f, -1.0f}));

    std::vector<float> logs{1.0f, std::exp(2.0f)};
    // Source and destination are the same array, so the logarithm has to work in place.
    dsp::log(logs.data(), logs.data(), 2);
    EXPECT_NEAR(logs[0], 0.0f, 1e-7);
    EXPECT_NEAR(logs[1], 2.0f, 1e-6);
}

TEST(MatrixProducts, SmallAndBlasSizedProductsMatchNaive) {
    struct Case {
        // The product is m x n and k is the inner dimension shared by both operands. Matrices are
        // row-major, so A's element (i, p) sits at a[i * k + p].
        std::size_t m, n, k;
    };
    // The second case crosses the threshold where OpenBLAS takes over.
    for (auto c : {Case{3, 4, 5}, Case{70, 65, 80}}) {
        SCOPED_TRACE(c.m);
        auto a = randomSignal(c.m * c.k, 3), b = randomSignal(c.k * c.n, 4);
        std::vector<float> got(c.m * c.n), ref(c.m * c.n, 0.0f), bt(c.n * c.k), gotT(c.m * c.n);
        for (std::size_t i = 0; i < c.m; ++i)
            for (std::size_t j = 0; j < c.n; ++j) {
                double s = 0;
                for (std::size_t p = 0; p < c.k; ++p)
                    s += static_cast<double>(a[i * c.k + p]) * b[p * c.n + j];
                ref[i * c.n + j] = static_cast<float>(s);
            }
        // Row j of bt is column j of B. matmulTransposedB takes B in this layout and must still
        // produce A * B, so both results are held to one reference.
        for (std::size_t p = 0; p < c.k; ++p)
            for (std::size_t j = 0; j < c.n; ++j) bt[j * c.k + p] = b[p * c.n + j];
        dsp::matmul(a.data(), b.data(), got.data(), c.m, c.n, c.k);
        dsp::matmulTransposedB(a.data(), bt.data(), gotT.data(), c.m, c.n, c.k);
        for (std::size_t i = 0; i < ref.size(); ++i) {
            EXPECT_NEAR(got[i], ref[i], 1e-4);
            EXPECT_NEAR(gotT[i], ref[i], 1e-4);
        }
        std::vector<float> x = randomSignal(c.k, 5), y(c.m);
        // The matrix has m rows and k columns, so x needs k values and y receives m.
        dsp::matvec(a.data(), x.data(), y.data(), c.m, c.k);
        for (std::size_t i = 0; i < c.m; ++i) {
            double s = 0;
            for (std::size_t p = 0; p < c.k; ++p) s += static_cast<double>(a[i * c.k + p]) * x[p];
            EXPECT_NEAR(y[i], s, 1e-4);
        }
    }
}

// The Gram matrix holds the dot product of each pair of rows of A. It is symmetric, so the test
// looks at entries with j >= i and makes no demand on those below the diagonal.
TEST(MatrixProducts, GramUpperTriangleOnBothPathsMatchesNaive) {
    // The second size crosses the threshold where OpenBLAS takes over.
    for (std::size_t n : {5u, 90u}) {
        SCOPED_TRACE(n);
        const std::size_t k = 70;
        const auto f = randomSignal(n * k, 6);
        const std::vector<double> a(f.begin(), f.end());
        std::vector<double> c(n * n, -1.0);
        dsp::gramUpper(a.data(), c.data(), n, k);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i; j < n; ++j) {
                double s = 0;
                for (std::size_t p = 0; p < k; ++p) s += a[i * k + p] * a[j * k + p];
                // The allowed error scales with the entry but never drops below 1e-12, since the
                // off-diagonal sums can cancel to almost nothing. The assertion stops at the first
                // mismatch instead of listing thousands.
                ASSERT_NEAR(c[i * n + j], s, 1e-12 * std::max(1.0, std::abs(s))) << i << "," << j;
            }
        // With no columns to sum over, each checked entry must be written as 0. The -1 fill
        // exposes an early return that leaves the output untouched.
        std::vector<double> empty(n * n, -1.0);
        dsp::gramUpper(a.data(), empty.data(), n, 0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = i; j < n; ++j) ASSERT_EQ(empty[i * n + j], 0.0);
    }
}

TEST(MatrixProducts, LeadingDimensionsWriteOnlyTheirColumns) {
    // A 2x2 product written into the middle columns of a 2x4 matrix.
    const std::vector<float> a{1, 2, 3, 4}, bt{1, 0, 0, 1};
    std::vector<float> c(8, -7.0f);
    // bt is the identity, so the product equals A. The final argument is the row step of the
    // output: row 0 lands at indices 1 and 2, row 1 at 5 and 6, and the -7 markers around them
    // must survive.
    dsp::matmulTransposedB(a.data(), bt.data(), c.data() + 1, 2, 2, 2, 4);
    EXPECT_EQ(c, (std::vector<float>{-7, 1, 2, -7, -7, 3, 4, -7}));
}

TEST(MatrixProducts, PaddedOperandsOnEitherPathWriteOnlyTheProduct) {
    struct Case {
        std::size_t m, n, k;
    };
    constexpr std::size_t pad = 3;
    constexpr float untouched = -7.0f;
    // An empty inner dimension (all zeros), a small product and one for OpenBLAS.
    for (auto c : {Case{4, 5, 0}, Case{3, 4, 5}, Case{70, 65, 80}}) {
        SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k);
        // A leading dimension is the distance between the starts of two rows, here three elements
        // more than the row's used width. For the 3x4x5 case lda is 8 and ldb and ldc are 7.
        const std::size_t lda = c.k + pad, ldb = c.n + pad, ldc = c.n + pad;
        // The padding holds random numbers as well, so a routine that steps by the wrong width or
        // reads past a row's end gets a different product.
        auto a = randomSignal(c.m * lda, 6), b = randomSignal(c.k * ldb, 7);
        std::vector<float> bt(c.n * c.k), ref(c.m * c.n);
        for (std::size_t p = 0; p < c.k; ++p)
            for (std::size_t j = 0; j < c.n; ++j) bt[j * c.k + p] = b[p * ldb + j];
        for (std::size_t i = 0; i < c.m; ++i)
            for (std::size_t j = 0; j < c.n; ++j) {
                double s = 0;
                for (std::size_t p = 0; p < c.k; ++p)
                    s += static_cast<double>(a[i * lda + p]) * b[p * ldb + j];
                ref[i * c.n + j] = static_cast<float>(s);
            }
        // The marker fill also shows that products overwrite the output: adding to what was there
        // would leave each result 7 too low.
        std::vector<float> got(c.m * ldc, untouched), gotT(c.m * ldc, untouched);
        dsp::matmul(a.data(), b.data(), got.data(), c.m, c.n, c.k, lda, ldb, ldc);
        // The transposed product reads A densely: its first k columns of each padded row.
        std::vector<float> dense(c.m * c.k);
        for (std::size_t i = 0; i < c.m; ++i)
            for (std::size_t p = 0; p < c.k; ++p) dense[i * c.k + p] = a[i * lda + p];
        dsp::matmulTransposedB(dense.data(), bt.data(), gotT.data(), c.m, c.n, c.k, ldc);
        for (std::size_t i = 0; i < c.m; ++i)
            for (std::size_t j = 0; j < ldc; ++j) {
                // The loop runs over the full row step, so padding cells are checked along with
                // the product. With k = 0 the reference is all zeros, which means product cells
                // must change from -7 to 0 while padding stays -7.
                const float want = j < c.n ? ref[i * c.n + j] : untouched;
                EXPECT_NEAR(got[i * ldc + j], want, 1e-4) << i << "," << j;
                EXPECT_NEAR(gotT[i * ldc + j], want, 1e-4) << i << "," << j;
            }
    }
}

TEST(HalfPrecision, RoundsToNearestEvenAndKeepsSpecials) {
    struct Case {
        float in;
        std::uint16_t bits;
    };
    // A half has 10 fraction bits, so neighbouring values just above 1 are 2^-10 apart. Half of
    // this step is an exact tie between two halves.
    const float ulpAt1 = std::ldexp(1.0f, -10);
    // Expected values are bit patterns because a comparison as floats could not tell -0 from 0. In
    // the subnormal rows 1.5 * 2^-25 is three quarters of the smallest step, 2^-24, and so rounds
    // up to 0x0001, while 2^-25 is exactly half of it and goes to the even 0.
    const Case cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {1.0f, 0x3C00},
        {-2.0f, 0xC000},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},                        // below the halfway point to 65536
        {65520.0f, 0x7C00},                        // halfway: rounds to even, which is infinity
        {1.0f + ulpAt1 / 2, 0x3C00},               // tie, even neighbour below
        {1.0f + 3 * ulpAt1 / 2, 0x3C02},           // tie, even neighbour above
        {1.0f + ulpAt1 / 2 + ulpAt1 / 8, 0x3C01},  // just above the tie
        {std::ldexp(1.0f, -24), 0x0001},           // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},           // tie with zero
        {std::ldexp(1.5f, -25), 0x0001},
        {std::ldexp(1.0f, -14), 0x0400},  // smallest normal
        {std::numeric_limits<float>::infinity(), 0x7C00},
        {-std::numeric_limits<float>::infinity(), 0xFC00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(dsp::floatToHalf(c.in), c.bits);
    }
    const auto nan = dsp::floatToHalf(std::numeric_limits<float>::quiet_NaN());
    // A NaN has all five exponent bits set and a nonzero fraction; a zero fraction would turn it
    // into infinity. The exact fraction is left open.
    EXPECT_EQ(nan & 0x7C00, 0x7C00);
    EXPECT_NE(nan & 0x03FF, 0);

    // Every non-NaN half survives the round trip through float.
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const auto bits = static_cast<std::uint16_t>(h);
        // Skips NaN patterns, whose fraction bits need not be preserved. Infinities have a zero
        // fraction and are still checked.
        if ((bits & 0x7C00) == 0x7C00 && (bits & 0x3FF)) continue;
        ASSERT_EQ(dsp::floatToHalf(dsp::halfToFloat(bits)), bits) << h;
    }
    EXPECT_EQ(dsp::halfToFloat(0x0001), std::ldexp(1.0f, -24));
}

TEST(HalfPrecision, StridedRowsLeaveThePaddingAlone) {
    // Two rows of three values; the source rows are 4 apart, the destination rows 16 apart.
    const std::vector<float> src{1, 2, 3, 99, 4, 5, 6, 99};
    std::vector<std::uint16_t> dst(32, 0xABCD);
    // The arguments after each pointer are row steps in elements, then come 2 rows and 3 columns.
    // The 99s in the source are padding and must not reach the output.
    dsp::convertFloatToHalf(src.data(), 4, dst.data(), 16, 2, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(dsp::halfToFloat(dst[i]), src[i]);
        EXPECT_EQ(dsp::halfToFloat(dst[16 + i]), src[4 + i]);
    }
    for (int i = 3; i < 16; ++i) EXPECT_EQ(dst[i], 0xABCD);
    // The second row fills indices 16 to 18, so its padding starts at 19.
    for (int i = 19; i < 32; ++i) EXPECT_EQ(dst[i], 0xABCD);
    std::vector<float> back(8, -1.0f);
    dsp::convertHalfToFloat(dst.data(), 16, back.data(), 4, 2, 3);
    EXPECT_EQ(back, (std::vector<float>{1, 2, 3, -1, 4, 5, 6, -1}));
}

TEST(Resampler, LengthsFollowTheRateRatio) {
    struct Case {
        double in, out;
        std::size_t n, expected;
    };
    // The expected length is n * out / in rounded up: 48001 / 3 = 16000.3 gives 16001, and 1000 *
    // 16000 / 44100 = 362.8 gives 363. An empty input gives an empty output.
    const Case cases[] = {
        {48000, 16000, 48000, 16000}, {48000, 16000, 48001, 16001}, {44100, 16000, 44100, 16000},
        {44100, 16000, 1000, 363},    {16000, 48000, 100, 300},     {22050, 16000, 0, 0},
        {16000, 16000, 123, 123},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.in) + "->" + std::to_string(c.out) +
                     " n=" + std::to_string(c.n));
        std::vector<float> x(c.n, 0.25f);
        auto y = dsp::Resampler::resample(x.data(), x.size(), c.in, c.out);
        EXPECT_EQ(y.size(), c.expected);
        // outputCount must predict what the one-shot call really returns, so both are held to the
        // same number.
        dsp::Resampler r(c.in, c.out);
        EXPECT_EQ(r.outputCount(c.n), c.expected);
    }
}

TEST(Resampler, KeepsThePassBandAndRejectsWhatWouldAlias) {
    const double in = 48000, out = 16000;
    const std::size_t n = 48000;
    // 1 kHz passes at full level (measured away from the edges).
    auto pass = dsp::Resampler::resample(tone(1000, in, n).data(), n, in, out);
    // 1000 samples are dropped at each end, where the filter sees the signal's edge. The 14000
    // that remain are 875 whole periods of 16 samples, so the RMS has no error from a cut period.
    const double passRms = rms(pass.data() + 1000, pass.size() - 2000);
    EXPECT_NEAR(20 * std::log10(passRms / (0.5 / std::sqrt(2.0))), 0.0, 0.05);
    // The output is the same tone, sample for sample.
    const auto expected = tone(1000, out, pass.size());
    // A step of 97 is one more than six periods of 16, so successive checks move through the
    // phases of the tone. Matching in place also shows that the output is not delayed.
    for (std::size_t i = 1000; i < pass.size() - 1000; i += 97)
        EXPECT_NEAR(pass[i], expected[i], 2e-3);
    // 10 kHz lies above the new Nyquist frequency and must not fold back to 6 kHz.
    auto stop = dsp::Resampler::resample(tone(10000, in, n).data(), n, in, out);
    const double stopRms = rms(stop.data() + 1000, stop.size() - 2000);
    // -80 dB is one ten-thousandth of the input tone's level.
    EXPECT_LT(20 * std::log10(stopRms / (0.5 / std::sqrt(2.0))), -80.0);
    // A constant stays exactly constant.
    std::vector<float> dc(4410, 0.75f);
    auto dcOut = dsp::Resampler::resample(dc.data(), dc.size(), 44100, 16000);
    // 4410 input samples give 1600 output samples, so leaving out 200 at each end still checks
    // 1200.
    for (std::size_t i = 200; i < dcOut.size() - 200; ++i) ASSERT_NEAR(dcOut[i], 0.75f, 1e-5);
}

TEST(Resampler, StreamingInAnyBlocksEqualsOneShot) {
    const auto x = randomSignal(30000, 9);
    const auto whole = dsp::Resampler::resample(x.data(), x.size(), 44100, 16000);
    dsp::Resampler r(44100, 16000);
    std::vector<float> pieces;
    std::size_t pos = 0, block = 1;
    // Block sizes grow as 1, 10, 37, 118 and so on, which covers very short and long blocks with
    // uneven boundaries. The last one is cut to the 15268 samples left.
    while (pos < x.size()) {
        const std::size_t take = std::min(block, x.size() - pos);
        r.process(x.data() + pos, take, pieces);
        pos += take;
        block = block * 3 + 7;
    }
    // The flush delivers the tail that still waits for later input. process and flush both append
    // to the vector, so the pieces join up in order.
    r.flush(pieces);
    ASSERT_EQ(pieces.size(), whole.size());
    // Equality is exact: block boundaries may not change even the rounding of a sample.
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(pieces[i], whole[i]) << i;
    // After a flush the resampler starts a new signal.
    std::vector<float> again;
    r.process(x.data(), x.size(), again);
    r.flush(again);
    EXPECT_EQ(again, whole);
}
