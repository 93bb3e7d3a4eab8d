// The Whisper-style mel front end against a reference computed here in double precision with a
// complex DFT of each frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

#include "Sonaro/ASR/Qwen3/WhisperMelFrontEnd.h"

using namespace sonaro;

namespace {

// Checks the single-precision mel front end against a slow reference that follows the definition
// directly. The reference windows each 400-sample frame, takes a plain DFT, weights the power by
// the triangles and converts to a clamped, rescaled log. It needs two passes, since the clamp
// depends on the maximum over the whole clip. The remaining tests fix frame counts, the values for
// silence, and the shapes of window and filters.
double hzToMel(double hz) {
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}
// Exact inverse of hzToMel, needed because the edges are spaced evenly in mel while the bins are
// spaced in Hz.
double melToHz(double mel) {
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

// Triangles between consecutive HTK-mel edges, each scaled to unit area.
double weight(int band, int bin) {
    const double top = hzToMel(8000.0);
    // Band b uses edges b, b + 1 and b + 2, so 128 bands need edges 0 to 129, and edge 129 falls
    // on 8000 Hz.
    auto edge = [&](int i) { return melToHz(top * i / 129.0); };
    const double lo = edge(band), mid = edge(band + 1), hi = edge(band + 2);
    // Bins of a 400-point transform at 16000 Hz lie 40 Hz apart.
    const double f = bin * 40.0;
    double w = 0;
    if (f > lo && f < mid)
        w = (f - lo) / (mid - lo);
    else if (f >= mid && f < hi)
        w = (hi - f) / (hi - mid);
    return w * 2.0 / (hi - lo);
}

std::vector<std::vector<double>> reference(const std::vector<float>& audio) {
    // Partial hops are dropped: 4077 samples give 25 frames.
    const std::size_t frames = audio.size() / 160;
    std::vector<std::vector<double>> out(128, std::vector<double>(frames));
    double maxValue = -1e300;
    for (std::size_t t = 0; t < frames; ++t) {
        std::vector<double> power(201);
        for (int j = 0; j < 201; ++j) {
            std::complex<double> sum;
            for (int k = 0; k < 400; ++k) {
                const std::size_t s = t * 160 + static_cast<std::size_t>(k);
                // Frames start at t * 160 without centring, so the last ones run past the audio
                // and read zeros. With 4077 samples that affects frames 23 and 24.
                const double x = s < audio.size() ? audio[s] : 0.0;
                // Dividing by 400 rather than 399 gives the periodic window: it peaks at exactly k
                // = 200 and is still above zero at k = 399.
                const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * k / 400.0);
                sum += x * w * std::polar(1.0, -2 * std::numbers::pi * j * k / 400.0);
            }
            power[static_cast<std::size_t>(j)] = std::norm(sum);
        }
        for (int b = 0; b < 128; ++b) {
            double e = 0;
            for (int j = 0; j < 201; ++j) e += weight(b, j) * power[static_cast<std::size_t>(j)];
            // The lower bound keeps the logarithm finite; a band with no energy becomes -10.
            const double v = std::log10(std::max(e, 1e-10));
            out[static_cast<std::size_t>(b)][t] = v;
            maxValue = std::max(maxValue, v);
        }
    }
    // This has to wait until every frame is done, because maxValue is the maximum over the clip.
    for (auto& row : out)
        for (auto& v : row) v = (std::max(v, maxValue - 8.0) + 4.0) / 4.0;
    return out;
}

// Unsigned arithmetic wraps by definition, so the sequence is the same on each run. The top 24
// bits scale to noise from -0.1 up to just under 0.1.
std::vector<float> noisyTone(std::size_t n) {
    std::vector<float> v(n);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.2;
        v[i] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / 16000.0) + noise);
    }
    return v;
}

TEST(WhisperMelTest, MatchesTheDoublePrecisionReference) {
    WhisperMelSpectrogram mel;
    const auto audio = noisyTone(4000 + 77);
    const auto got = mel.compute(audio);
    const auto want = reference(audio);
    ASSERT_EQ(got.size(), 128u);
    ASSERT_EQ(got[0].size(), 25u);
    double worst = 0;
    for (std::size_t b = 0; b < 128; ++b)
        for (std::size_t t = 0; t < 25; ++t)
            worst = std::max(worst, std::abs(got[b][t] - want[b][t]));
    // The compared values are log10 divided by 4, so this allows 0.008 in log10 of the energy.
    EXPECT_LT(worst, 2e-3);
}

TEST(WhisperMelTest, FrameCountsFollowTheHop) {
    WhisperMelSpectrogram mel;
    struct Case {
        std::size_t samples, frames;
    } cases[] = {{159, 0}, {160, 1}, {16000, 100}, {16159, 100}, {16160, 101}};
    for (const auto& c : cases) {
        auto rows = mel.compute(std::vector<float>(c.samples, 0.1f));
        // Without a full hop the result has no rows at all, not 128 empty ones.
        if (c.frames == 0) {
            EXPECT_TRUE(rows.empty());
            continue;
        }
        ASSERT_EQ(rows.size(), 128u);
        for (const auto& row : rows) EXPECT_EQ(row.size(), c.frames) << c.samples;
    }
}

TEST(WhisperMelTest, SilenceIsFlatAndQuietFramesAreFlooredEightDecadesBelowTheMaximum) {
    WhisperMelSpectrogram mel;
    // In silence each value is -10, which is also the maximum, so the clamp at -18 does nothing
    // and (-10 + 4) / 4 = -1.5.
    for (const auto& row : mel.compute(std::vector<float>(1600, 0.0f)))
        for (float v : row) EXPECT_FLOAT_EQ(v, -1.5f);

    auto audio = noisyTone(3200);
    audio.resize(9600, 0.0f);  // 20 frames of sound, then silence
    const auto rows = mel.compute(audio);
    float top = -1e30f;
    for (const auto& row : rows) top = std::max(top, *std::max_element(row.begin(), row.end()));
    const float floorValue = top - 2.0f;  // (M - 8 + 4) / 4 against M' = (M + 4) / 4
    for (const auto& row : rows) {
        for (float v : row) EXPECT_GE(v, floorValue - 1e-6f);
        // The last of the 60 frames starts at sample 9440, well inside the silence, so each band
        // sits on the floor there.
        EXPECT_NEAR(row.back(), floorValue, 1e-5f);
    }
}

TEST(WhisperMelTest, WindowAndFirstFilterShapes) {
    WhisperMelSpectrogram mel;
    EXPECT_EQ(mel.hannWindow()[0], 0.0f);
    EXPECT_FLOAT_EQ(mel.hannWindow()[200], 1.0f);
    EXPECT_GT(mel.hannWindow()[399], 0.0f);
    const auto& bank = mel.melFilterbankFlat();
    ASSERT_EQ(bank.size(), 128u * 201u);
    // The peak bound 2 / (hi - lo) for band 0, whose lower edge is 0 Hz and whose upper edge is
    // about 28 Hz. Bins from 4 on, at 160 Hz and above, must be zero.
    const double scale = 2.0 / melToHz(2.0 * hzToMel(8000.0) / 129.0);
    for (int j = 0; j < 201; ++j) {
        EXPECT_GE(bank[static_cast<std::size_t>(j)], 0.0f);
        EXPECT_LE(bank[static_cast<std::size_t>(j)], scale * 1.0001);
        if (j > 3) EXPECT_EQ(bank[static_cast<std::size_t>(j)], 0.0f) << j;
    }
}

}  // namespace
