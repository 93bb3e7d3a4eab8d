/*
 * Turns audio samples into a grid of normalised log-mel values, one row per band and one column
 * per frame. The constructor builds the window, the filter weights and the cosine and sine tables
 * once; compute then takes each frame through windowing, a direct Fourier sum, squared magnitude,
 * band sums and log10. Scaling waits until all frames are done, since its floor depends on the
 * largest value of the whole clip. The work buffers are members that compute overwrites for each
 * frame.
 */
#include "Sonaro/ASR/Qwen3/WhisperMelFrontEnd.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace sonaro {

WhisperMelSpectrogram::WhisperMelSpectrogram()
    : hannWindow_(makeHannWindow(nFFT)),
      dftCos_(static_cast<std::size_t>(bins) * nFFT),
      dftSin_(static_cast<std::size_t>(bins) * nFFT),
      windowedFrame_(nFFT),
      realPart_(bins),
      imagPart_(bins),
      powerSpec_(bins),
      imagSq_(bins),
      melFrame_(nMels) {
    // Bands are laid end to end, 128 rows of 201 weights, which lets compute find band b at offset
    // b * bins.
    for (const auto& row : makeMelFilterbank(nFFT, nMels, sampleRate, 0.0f, 8000.0f))
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
    // The minus sign is that of the forward transform; it flips the imaginary part alone and so
    // drops out when that is squared.
    const float c = static_cast<float>(-2.0 * std::numbers::pi / nFFT);
    for (int j = 0; j < bins; ++j) {
        const float step = static_cast<float>(j) * c;
        for (int k = 0; k < nFFT; ++k) {
            const float theta = static_cast<float>(k) * step;
            dftCos_[static_cast<std::size_t>(j) * nFFT + k] = std::cos(theta);
            dftSin_[static_cast<std::size_t>(j) * nFFT + k] = std::sin(theta);
        }
    }
}

// Dividing by length, not length - 1, makes the window periodic: for 400 it is 0 at n = 0 and 1 at
// n = 200, and the closing 0 would fall at n = 400. A negative length gives an empty window.
std::vector<float> WhisperMelSpectrogram::makeHannWindow(int length) {
    std::vector<float> w(static_cast<std::size_t>(std::max(length, 0)));
    const float twoPi = static_cast<float>(2.0 * std::numbers::pi);
    for (int n = 0; n < length; ++n)
        w[static_cast<std::size_t>(n)] =
            0.5f * (1.0f - std::cos(twoPi * static_cast<float>(n) / static_cast<float>(length)));
    return w;
}

// Neighbouring bands share edges: band b rises from h[b] to h[b + 1] and falls to h[b + 2], which
// is why bands + 2 points, evenly spaced in mel, are needed.
std::vector<std::vector<float>> WhisperMelSpectrogram::makeMelFilterbank(int frameLength, int bands,
                                                                         int rate, float fMin,
                                                                         float fMax) {
    const int nBins = frameLength / 2 + 1;
    std::vector<float> f(static_cast<std::size_t>(nBins));
    // Bin centres in Hz: 16000 / 400 puts them 40 Hz apart, and the last, bin 200, lies at 8000.
    for (int j = 0; j < nBins; ++j)
        f[static_cast<std::size_t>(j)] =
            static_cast<float>(j) * static_cast<float>(rate) / static_cast<float>(frameLength);
    auto mel = [](float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); };
    const float melMin = mel(fMin), melMax = mel(fMax);
    std::vector<float> h(static_cast<std::size_t>(bands + 2));
    for (int i = 0; i < bands + 2; ++i) {
        const float m =
            static_cast<float>(i) * (melMax - melMin) / static_cast<float>(bands + 1) + melMin;
        h[static_cast<std::size_t>(i)] = 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f);
    }
    std::vector<std::vector<float>> bank(static_cast<std::size_t>(bands),
                                         std::vector<float>(static_cast<std::size_t>(nBins)));
    for (int b = 0; b < bands; ++b) {
        const auto i = static_cast<std::size_t>(b);
        const float lower = h[i + 1] - h[i], upper = h[i + 2] - h[i + 1];
        // The triangle's base is h[i + 2] - h[i], so a peak of 2 / base gives it unit area, and
        // wide high bands do not outweigh narrow low ones.
        const float area = 2.0f / (h[i + 2] - h[i]);
        for (int j = 0; j < nBins; ++j) {
            const float fj = f[static_cast<std::size_t>(j)];
            const float rising = (fj - h[i]) / lower, falling = (h[i + 2] - fj) / upper;
            // The smaller of the two slopes gives the triangle; outside the band it is negative,
            // and max turns it to 0.
            bank[i][static_cast<std::size_t>(j)] = std::max(0.0f, std::min(rising, falling)) * area;
        }
    }
    return bank;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(const std::vector<float>& audio) {
    const auto n = audio.size();
    if (n < static_cast<std::size_t>(hopLength)) return {};
    // Whole hops only: 16000 samples make 100 frames. The last begins at sample 15840 and has 160
    // real samples; its other 240 are zeros.
    const auto frames = n / hopLength;
    std::vector<std::vector<float>> rows(nMels, std::vector<float>(frames, 0.0f));
    constexpr float largest = std::numeric_limits<float>::max();
    for (std::size_t t = 0; t < frames; ++t) {
        for (int i = 0; i < nFFT; ++i) {
            const auto s = t * hopLength + static_cast<std::size_t>(i);
            windowedFrame_[static_cast<std::size_t>(i)] =
                s < n ? audio[s] * hannWindow_[static_cast<std::size_t>(i)] : 0.0f;
        }
        for (int j = 0; j < bins; ++j) {
            const float* cosRow = &dftCos_[static_cast<std::size_t>(j) * nFFT];
            const float* sinRow = &dftSin_[static_cast<std::size_t>(j) * nFFT];
            float re = 0, im = 0;
            for (int k = 0; k < nFFT; ++k) {
                re += cosRow[k] * windowedFrame_[static_cast<std::size_t>(k)];
                im += sinRow[k] * windowedFrame_[static_cast<std::size_t>(k)];
            }
            realPart_[static_cast<std::size_t>(j)] = re;
            imagPart_[static_cast<std::size_t>(j)] = im;
            powerSpec_[static_cast<std::size_t>(j)] = re * re;
            imagSq_[static_cast<std::size_t>(j)] = im * im;
            powerSpec_[static_cast<std::size_t>(j)] += imagSq_[static_cast<std::size_t>(j)];
        }
        for (int b = 0; b < nMels; ++b) {
            const float* row = &melFilterbankFlat_[static_cast<std::size_t>(b) * bins];
            float sum = 0;
            for (int j = 0; j < bins; ++j) sum += row[j] * powerSpec_[static_cast<std::size_t>(j)];
            // The lower limit keeps the log finite: a band with no energy gives -10. The upper one
            // does the same for a sum that overflowed to infinity.
            melFrame_[static_cast<std::size_t>(b)] = std::log10(std::clamp(sum, 1e-10f, largest));
            rows[static_cast<std::size_t>(b)][t] = melFrame_[static_cast<std::size_t>(b)];
        }
    }
    float maxValue = -std::numeric_limits<float>::infinity();
    for (const auto& row : rows)
        for (float v : row) maxValue = std::max(maxValue, v);
    // The floor is relative to the loudest value in this clip, so a frame's output depends on the
    // other frames. With a maximum of 0, values are held to -8 to 0 and come out as -1 to 1; pure
    // silence is -10 throughout and gives -1.5.
    const float floorValue = maxValue - 8.0f;
    for (auto& row : rows)
        for (float& v : row) v = (std::clamp(v, floorValue, largest) + 4.0f) / 4.0f;
    return rows;
}

}  // namespace sonaro
