/*
 * Checks a log-mel front end against fixed values and against a slow, independently written
 * double-precision model of the same transform. The model builds its window, filter and DFT tables
 * once and shares them through a function-local static, so the tests that compare numbers read the
 * same tables. The tests cover three output layouts, band-major flat, frame-major flat and nested,
 * which differ in frame count, padding, pre-emphasis and silence floor. Frame counts and floors
 * are pinned first, then the tables, then whole spectrograms, and finally the relations between
 * layouts and between consecutive chunks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "Sonaro/Shared/Frontend/NeMoMelFrontEnd.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::testing;

namespace {

// The flat layouts add their floor to the energy before the logarithm, while the nested one clamps
// the energy from below, so silence yields a different constant in each.
constexpr float kSilentFlat = -16.635532f;     // ln(2^-24)
constexpr float kSilentNested = -23.025851f;   // ln(1e-10)

// An independent double-precision front end: exact pi, exact Slaney constants, a direct DFT.
struct Reference {
    std::vector<double> window;
    std::vector<std::vector<double>> filters;
    std::vector<std::vector<std::complex<double>>> twiddle;

    // The two branches meet at 1000 Hz, which is 15 mel. Above it, 27 mel span a frequency ratio
    // of 6.4, so 8000 Hz comes to about 45.25 mel.
    static double hzToMel(double hz) { return hz < 1000 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0); }
    static double melToHz(double mel) { return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0); }

    Reference() {
        // Dividing by 399 rather than 400 makes the window symmetric, with zeros at both ends and
        // its peak between samples 199 and 200.
        for (int n = 0; n < 400; ++n) window.push_back(0.5 * (1.0 - std::cos(2.0 * M_PI * n / 399.0)));
        std::vector<double> edges(130);
        // 128 overlapping triangles need 130 edges, because band i uses edges i, i + 1 and i + 2.
        // The mel step is about 0.351, so the first edges are 0, 23.4 and 46.8 Hz.
        for (int i = 0; i < 130; ++i) edges[i] = melToHz(i * hzToMel(8000.0) / 129.0);
        filters.assign(128, std::vector<double>(257, 0.0));
        for (int i = 0; i < 128; ++i)
            for (int j = 0; j < 257; ++j) {
                const double f = j * 31.25, lo = edges[i], c = edges[i + 1], hi = edges[i + 2];
                // Scales each triangle to unit area over frequency, so wide high bands get lower
                // peaks than narrow low ones.
                const double norm = 2.0 / (hi - lo);
                if (f >= lo && f < c) filters[i][j] = (f - lo) / (c - lo) * norm;
                else if (f >= c && f <= hi) filters[i][j] = (hi - f) / (hi - c) * norm;
            }
        twiddle.assign(257, std::vector<std::complex<double>>(512));
        for (int k = 0; k < 257; ++k)
            for (int n = 0; n < 512; ++n) twiddle[k][n] = std::polar(1.0, -2.0 * M_PI * k * n / 512.0);
    }

    // Band-major log-mel of computeFlat's definition.
    std::vector<double> flat(const std::vector<float>& x, double last) const {
        const int n = static_cast<int>(x.size());
        std::vector<double> p(n + 512, 0.0);
        // Pre-emphasis runs before padding: the 256 zeros on either side are not filtered, and
        // only sample 0 uses the carried-over value.
        for (int i = 0; i < n; ++i) p[256 + i] = x[i] - 0.97 * (i ? static_cast<double>(x[i - 1]) : last);
        // This is (n + 512 - 400) / 160 + 1: 47 samples give 1 frame and 48 give 2.
        const int frames = (n + 112) / 160 + 1;
        std::vector<double> out(128 * frames);
        std::vector<double> frame(512), power(257);
        for (int t = 0; t < frames; ++t) {
            std::fill(frame.begin(), frame.end(), 0.0);
            for (int k = 0; k < 400; ++k) {
                // The 400-point window sits centred in the 512-point frame, 56 zeros either side,
                // so frame t covers input samples 160t - 200 to 160t + 199. The last frame can run
                // past the padded buffer, hence the bound check below.
                const int s = 160 * t + 56 + k;
                if (s < n + 512) frame[56 + k] = p[s] * window[k];
            }
            for (int k = 0; k < 257; ++k) {
                std::complex<double> acc = 0;
                for (int m = 0; m < 512; ++m) acc += frame[m] * twiddle[k][m];
                power[k] = std::norm(acc);
            }
            for (int i = 0; i < 128; ++i) {
                double e = 0;
                for (int j = 0; j < 257; ++j) e += filters[i][j] * power[j];
                out[i * frames + t] = std::log(e + std::ldexp(1.0, -24));
            }
        }
        return out;
    }
};

const Reference& reference() {
    static const Reference r;
    return r;
}

// The amplitude is a standard deviation, not a peak limit. The fixed seed makes runs repeatable
// with a given standard library, but the distribution's algorithm may differ between libraries.
std::vector<float> noise(std::size_t n, unsigned seed, float amplitude) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, amplitude);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

}  // namespace

TEST(MelSpectrogram, FrameCountsOfTheThreeVariants) {
    NeMoMelSpectrogram mel;
    const std::pair<int, int> flat[] = {{1, 1}, {47, 1}, {48, 2}, {160, 2}, {208, 3}, {2560, 17}, {5120, 33}};
    for (auto [n, frames] : flat) {
        auto r = mel.computeFlat(std::vector<float>(n, 0.1f), 0.0f);
        EXPECT_EQ(r.numFrames, frames) << n;
        EXPECT_EQ(r.melLength, frames) << n;
        EXPECT_EQ(r.mel.size(), static_cast<std::size_t>(128 * frames)) << n;
    }
    // Here the count is n / 160 rounded down, so 5120 samples give 32 frames where the band-major
    // layout gives 33.
    const std::pair<int, int> transposed[] = {{160, 1}, {319, 1}, {320, 2}, {5120, 32}};
    for (auto [n, frames] : transposed) {
        auto r = mel.computeFlatTransposed(std::vector<float>(n, 0.1f), 0.0f);
        EXPECT_EQ(r.numFrames, frames) << n;
        EXPECT_EQ(r.mel.size(), static_cast<std::size_t>(128 * frames)) << n;
    }
    // Input too short for a frame still returns one frame of 128 values, and a melLength of 0
    // marks it as holding no real data.
    auto short159 = mel.computeFlatTransposed(std::vector<float>(159, 0.1f), 0.0f);
    EXPECT_EQ(short159.mel, std::vector<float>(128, 0.0f));
    EXPECT_EQ(short159.melLength, 0);
    EXPECT_EQ(short159.numFrames, 1);
    auto empty = mel.computeFlat({}, 0.0f);
    EXPECT_EQ(empty.mel.size(), 128u);
    EXPECT_EQ(empty.melLength, 0);
    EXPECT_EQ(empty.numFrames, 1);

    // These counts fit (n - 400) / 160 + 1 with division truncating toward zero: 241 samples give
    // -159 / 160 = 0 and so one frame, although the window is not filled, while 240 give none.
    const std::pair<int, int> nested[] = {{0, 0}, {240, 0}, {241, 1}, {400, 1}, {560, 2}};
    for (auto [n, frames] : nested) {
        auto r = mel.compute(std::vector<float>(n, 0.1f));
        EXPECT_EQ(r.numFrames, frames) << n;
        if (frames == 0) {
            EXPECT_TRUE(r.mel.empty());
        } else {
            ASSERT_EQ(r.mel.size(), 1u);
            ASSERT_EQ(r.mel[0].size(), 128u);
            EXPECT_EQ(r.mel[0][0].size(), static_cast<std::size_t>(frames));
        }
    }
}

TEST(MelSpectrogram, SilenceGivesTheFloorValues) {
    NeMoMelSpectrogram mel;
    const std::vector<float> silence(1600, 0.0f);
    const auto flat = mel.computeFlat(silence, 0.0f);
    const auto transposed = mel.computeFlatTransposed(silence, 0.0f);
    const auto nested = mel.compute(silence);
    for (float v : flat.mel) ASSERT_FLOAT_EQ(v, kSilentFlat);
    for (float v : transposed.mel) ASSERT_FLOAT_EQ(v, kSilentFlat);
    for (const auto& row : nested.mel[0])
        for (float v : row) ASSERT_FLOAT_EQ(v, kSilentNested);
}

TEST(MelSpectrogram, TablesFollowTheSlaneyScale) {
    NeMoMelSpectrogram mel;
    EXPECT_EQ(mel.hannWindow.size(), 400u);
    EXPECT_EQ(mel.hannWindow.front(), 0.0f);
    EXPECT_NEAR(mel.hannWindow.back(), 0.0f, 1e-6);
    // Sample 200 is half a step off the peak, about 1.6e-5 below 1, so the tolerance cannot be as
    // tight as for the periodic window.
    EXPECT_NEAR(mel.hannWindow[200], 1.0f, 1e-4);
    // A periodic window of 4 peaks exactly at index 2; a symmetric one would give 0.75 there.
    const auto periodic = NeMoMelSpectrogram::makeHannWindow(4, true);
    EXPECT_NEAR(periodic[2], 1.0f, 1e-6);
    EXPECT_TRUE(NeMoMelSpectrogram::makeHannWindow(0, false).empty());

    ASSERT_EQ(mel.melFilterbank.size(), 128u);
    ASSERT_EQ(mel.melFilterbankFlat.size(), 32896u);
    for (int i = 0; i < 128; ++i) {
        bool nonZero = false;
        for (int j = 0; j < 257; ++j) {
            ASSERT_EQ(mel.melFilterbankFlat[i * 257 + j], mel.melFilterbank[i][j]);
            nonZero |= mel.melFilterbank[i][j] != 0.0f;
            EXPECT_NEAR(mel.melFilterbank[i][j], reference().filters[i][j], 1e-5 + 1e-4 * reference().filters[i][j]);
        }
        EXPECT_TRUE(nonZero) << "band " << i;
    }
    // Band 0 spans 0 to about 46.8 Hz and bins are 31.25 Hz apart, so only bin 1 falls inside; bin
    // 0 lies on the lower edge, where the weight is zero.
    for (int j = 0; j < 257; ++j) EXPECT_EQ(mel.melFilterbank[0][j] != 0.0f, j == 1) << j;
}

TEST(MelSpectrogram, MatchesADoublePrecisionReferenceForToneAndNoise) {
    // Tolerance: 5e-3 in the natural-log domain (a relative energy error of 0.5 %), which
    // single-precision FFT and filterbank arithmetic stays well inside.
    constexpr double kTolerance = 5e-3;
    NeMoMelSpectrogram mel;
    const std::pair<const char*, std::vector<float>> signals[] = {
        {"tone", sine(1000.0, 16000.0, 4000, 0.5f)},
        {"noise", noise(4000, 7, 0.1f)},
    };
    for (const auto& [name, x] : signals) {
        SCOPED_TRACE(name);
        const float last = 0.3f;
        const auto got = mel.computeFlat(x, last);
        const auto want = reference().flat(x, last);
        ASSERT_EQ(got.mel.size(), want.size());
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got.mel[i] - want[i]));
        EXPECT_LT(worst, kTolerance);
    }
    // The tone's energy sits in the band around 1 kHz.
    const auto tone = mel.computeFlat(sine(1000.0, 16000.0, 4000, 0.5f), 0.0f);
    // The middle frame lies wholly inside the signal, clear of the padding and the tone's onset.
    const int frames = tone.numFrames, mid = frames / 2;
    int best = 0;
    for (int i = 1; i < 128; ++i)
        if (tone.mel[i * frames + mid] > tone.mel[best * frames + mid]) best = i;
    // Band i is centred on edge i + 1, hence best + 1. Centres near 1 kHz are roughly 23 to 25 Hz
    // apart, so 60 Hz allows about two bands of drift.
    EXPECT_LE(std::abs(Reference::melToHz(Reference::hzToMel(8000.0) * (best + 1) / 129.0) - 1000.0), 60.0);
}

TEST(MelSpectrogram, LayoutsAgreeAndChunksContinueThePreEmphasis) {
    NeMoMelSpectrogram mel;
    const auto x = noise(3200, 11, 0.2f);
    const auto bandMajor = mel.computeFlat(x, 0.0f);
    const auto frameMajor = mel.computeFlatTransposed(x, 0.0f);
    ASSERT_EQ(frameMajor.numFrames, 20);
    // Band-major output has 21 frames for 3200 samples, so its last frame has no counterpart here.
    // The two index formulas show the layouts: t * 128 + i against i * numFrames + t.
    for (int t = 0; t < frameMajor.numFrames; ++t)
        for (int i = 0; i < 128; ++i)
            ASSERT_NEAR(frameMajor.mel[t * 128 + i], bandMajor.mel[i * bandMajor.numFrames + t], 1e-4) << t << "," << i;

    // lastAudioSample changes only the first pre-emphasised sample: frames whose window does
    // not reach sample 0 are identical.
    const auto withLast = mel.computeFlat(x, 0.9f);
    for (int t = 3; t < bandMajor.numFrames; ++t)
        for (int i = 0; i < 128; ++i) ASSERT_EQ(withLast.mel[i * bandMajor.numFrames + t], bandMajor.mel[i * bandMajor.numFrames + t]);
    EXPECT_NE(withLast.mel[0], bandMajor.mel[0]);

    // A second chunk given the first chunk's last sample sees the joined signal: its middle
    // frames equal those of the whole signal at the same positions.
    const std::vector<float> first(x.begin(), x.begin() + 1600), second(x.begin() + 1600, x.end());
    const auto whole = mel.computeFlatTransposed(x, 0.0f);
    const auto part = mel.computeFlatTransposed(second, first.back());
    // The second chunk starts at sample 1600, which is 10 hops of 160, hence t + 10. The bounds
    // keep to frames whose windows lie inside the chunk, since its edges are zero-padded where the
    // whole signal has neighbours.
    for (int t = 2; t < part.numFrames - 3; ++t)
        for (int i = 0; i < 128; ++i)
            ASSERT_NEAR(part.mel[t * 128 + i], whole.mel[(t + 10) * 128 + i], 1e-4) << t << "," << i;
}

TEST(MelSpectrogram, NestedVariantHasNoPaddingOrPreEmphasis) {
    NeMoMelSpectrogram mel;
    const auto x = sine(500.0, 16000.0, 720, 0.5f);
    const auto r = mel.compute(x);
    ASSERT_EQ(r.numFrames, 3);
    // Frame 1 is the window over samples 160 ... 559, straight from the input.
    std::vector<double> frame(512, 0.0);
    // The window starts at index 0 here rather than 56. A shift within the zero-padded frame
    // changes only the phase, so the power is unaffected.
    for (int k = 0; k < 400; ++k) frame[k] = x[160 + k] * reference().window[k];
    for (int i = 0; i < 128; i += 9) {
        double e = 0;
        for (int j = 0; j < 257; ++j) {
            std::complex<double> acc = 0;
            for (int m = 0; m < 512; ++m) acc += frame[m] * reference().twiddle[j][m];
            e += reference().filters[i][j] * std::norm(acc);
        }
        // 0.5 % of the energy, plus 1e-12 absolute for bands at the edge of single precision.
        const double want = std::max(e, 1e-10);
        // Energies are compared instead of logarithms because a pure tone leaves distant bands
        // almost empty, where tiny rounding errors would become large log differences.
        EXPECT_NEAR(std::exp(static_cast<double>(r.mel[0][i][1])), want, 5e-3 * want + 1e-12) << i;
    }
}
