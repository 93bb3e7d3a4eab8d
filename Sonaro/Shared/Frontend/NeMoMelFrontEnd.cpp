#include "Sonaro/Shared/Frontend/NeMoMelFrontEnd.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/Matrix.h"
#include "platform/dsp/Vector.h"

namespace sonaro {

namespace dsp = velto::platform::dsp;

namespace {

constexpr int kBins = 257;
constexpr int kBlockFrames = 256;  // frames whose spectra are gathered for one filterbank product

float hzToMel(float hz) {
    if (hz >= 1000.0f) return 15.000001f + std::log(hz / 1000.0f) / 0.06875177f;
    return hz / 66.666664f;
}

float melToHz(float mel) {
    if (mel >= 15.000001f) return 1000.0f * std::exp((mel - 15.000001f) * 0.06875177f);
    return 66.666664f * mel;
}

std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
    std::vector<float> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

std::vector<float> NeMoMelSpectrogram::makeHannWindow(int length, bool periodic) {
    std::vector<float> w(static_cast<std::size_t>(std::max(length, 0)));
    if (length <= 0) return w;
    const float d = static_cast<float>(periodic ? length : length - 1);
    for (int n = 0; n < length; ++n)
        w[static_cast<std::size_t>(n)] =
            d == 0.0f ? 1.0f : 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(n) / d));
    return w;
}

std::vector<std::vector<float>> NeMoMelSpectrogram::makeMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                                      float fMax) {
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i)
        edges[static_cast<std::size_t>(i)] =
            melToHz(melMin + static_cast<float>(i) * (melMax - melMin) / static_cast<float>(nMels + 1));
    std::vector<float> freqs(static_cast<std::size_t>(bins));
    for (int j = 0; j < bins; ++j)
        freqs[static_cast<std::size_t>(j)] = static_cast<float>(j) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    std::vector<std::vector<float>> fb(static_cast<std::size_t>(nMels), std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int i = 0; i < nMels; ++i) {
        const float lower = edges[static_cast<std::size_t>(i)], centre = edges[static_cast<std::size_t>(i + 1)],
                    upper = edges[static_cast<std::size_t>(i + 2)];
        const float enorm = 2.0f / (upper - lower);
        for (int j = 0; j < bins; ++j) {
            const float f = freqs[static_cast<std::size_t>(j)];
            float w = 0.0f;
            if (f >= lower && f < centre)
                w = (f - lower) * enorm / (centre - lower);
            else if (f >= centre && f <= upper)
                w = (upper - f) * enorm / (upper - centre);
            fb[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)] = w;
        }
    }
    return fb;
}

NeMoMelSpectrogram::NeMoMelSpectrogram()
    : hannWindow(makeHannWindow(400, false)),
      melFilterbank(makeMelFilterbank(512, 128, 16000, 0.0f, 8000.0f)),
      melFilterbankFlat(flatten(melFilterbank)),
      fft_(std::make_unique<dsp::RealFFT>(512)),
      frame_(512, 0.0f),
      powerBlock_(static_cast<std::size_t>(kBlockFrames) * kBins, 0.0f) {}

NeMoMelSpectrogram::~NeMoMelSpectrogram() = default;

void NeMoMelSpectrogram::framePowers(const std::vector<float>& padded, int n, int first, int count, float* power) {
    const int paddedLength = n + 512;
    for (int f = 0; f < count; ++f) {
        const int t = first + f;
        dsp::clear(frame_.data(), frame_.size());
        const int s = 160 * t + 56;
        const int m = std::min(400, paddedLength - s);
        // The 400-sample window sits centred in the 512-point frame (zeros at 0-55 and 456-511).
        if (m > 0) dsp::multiply(padded.data() + s, hannWindow.data(), frame_.data() + 56, static_cast<std::size_t>(m));
        fft_->powerSpectrum(frame_.data(), power + static_cast<std::ptrdiff_t>(f) * kBins);
    }
}

void NeMoMelSpectrogram::computeFrames(const std::vector<float>& audio, float lastAudioSample, int frames,
                                       bool bandMajor, std::vector<float>& out) {
    const int n = static_cast<int>(audio.size());
    // Pre-emphasis into a zero-padded buffer: p[256 + i] = x[i] - 0.97 x[i - 1].
    std::vector<float> padded(static_cast<std::size_t>(n) + 512, 0.0f);
    if (n > 0) {
        padded[256] = audio[0] - preemph * lastAudioSample;
        if (n > 1) dsp::scaleAdd(audio.data(), -preemph, audio.data() + 1, padded.data() + 257, static_cast<std::size_t>(n - 1));
    }
    out.assign(static_cast<std::size_t>(frames) * 128, 0.0f);
    for (int first = 0; first < frames; first += kBlockFrames) {
        const int count = std::min(kBlockFrames, frames - first);
        framePowers(padded, n, first, count, powerBlock_.data());
        if (bandMajor) {
            // out[band][first + f] = sum_j F[band][j] * P[f][j]
            dsp::matmulTransposedB(melFilterbankFlat.data(), powerBlock_.data(), out.data() + first, 128,
                                   static_cast<std::size_t>(count), kBins, static_cast<std::size_t>(frames));
        } else {
            dsp::matmulTransposedB(powerBlock_.data(), melFilterbankFlat.data(),
                                   out.data() + static_cast<std::size_t>(first) * 128, static_cast<std::size_t>(count),
                                   128, kBins);
        }
    }
    dsp::logOffset(out.data(), logZeroGuard, out.data(), out.size());
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlat(const std::vector<float>& audio, float lastAudioSample) {
    if (audio.empty()) return {std::vector<float>(128, 0.0f), 0, 1};
    const int n = static_cast<int>(audio.size());
    const int frames = (n + 112) / 160 + 1;
    FlatResult r;
    computeFrames(audio, lastAudioSample, frames, true, r.mel);
    r.melLength = r.numFrames = frames;
    return r;
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlatTransposed(const std::vector<float>& audio,
                                                                         float lastAudioSample) {
    const int n = static_cast<int>(audio.size());
    if (n < 160) return {std::vector<float>(128, 0.0f), 0, 1};
    const int frames = n / 160;
    FlatResult r;
    computeFrames(audio, lastAudioSample, frames, false, r.mel);
    r.melLength = r.numFrames = frames;
    return r;
}

NeMoMelSpectrogram::NestedResult NeMoMelSpectrogram::compute(const std::vector<float>& audio) const {
    const int n = static_cast<int>(audio.size());
    if (n == 0) return {};
    const int frames = (n - 400) / 160 + 1;  // truncates toward zero
    if (frames <= 0) return {};
    dsp::RealFFT fft(512);
    std::vector<float> frame(512), power(kBins);
    std::vector<std::vector<float>> rows(128, std::vector<float>(static_cast<std::size_t>(frames)));
    for (int t = 0; t < frames; ++t) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        for (int k = 0; k < 400 && 160 * t + k < n; ++k)
            frame[static_cast<std::size_t>(k)] = audio[static_cast<std::size_t>(160 * t + k)] * hannWindow[static_cast<std::size_t>(k)];
        fft.powerSpectrum(frame.data(), power.data());
        for (int i = 0; i < 128; ++i) {
            const auto& row = melFilterbank[static_cast<std::size_t>(i)];
            const std::size_t common = std::min(row.size(), power.size());
            const float e = dsp::dot(row.data(), power.data(), common);
            rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(t)] = std::log(std::max(e, 1e-10f));
        }
    }
    NestedResult r;
    r.mel.push_back(std::move(rows));
    r.numFrames = frames;
    return r;
}

}  // namespace sonaro
