/*
 * Turns 16 kHz samples into 128-band log-mel features. The constructor builds window and
 * filterbank once and keeps just the non-zero run of each filter for the energy sums. Both flat
 * calls go through computeFrames: windowFrame fills frame_, frameEnergies transforms it into
 * power_ and sums the bands, and the logarithm is taken over the whole output last. They share
 * frame_, power_ and fft_, so they must not overlap on one instance. compute runs its own loop on
 * local buffers.
 */
#include "Sonaro/Shared/Frontend/NeMoMelFrontEnd.h"

#include <algorithm>
#include <cmath>

#include "platform/dsp/Vector.h"

namespace sonaro {

namespace dsp = velto::platform::dsp;

namespace {

constexpr int kBins = 257;
constexpr int kBands = 128;

// Linear below 1 kHz, logarithmic above, the branches meeting at about 15 mel; melToHz must keep
// the same breakpoint and constants to stay its inverse. 8000 Hz gives 15 + ln(8) / 0.06875, about
// 45.25.
float hzToMel(float hz) {
    if (hz >= 1000.0f) return 15.000001f + std::log(hz / 1000.0f) / 0.06875177f;
    return hz / 66.666664f;
}

float melToHz(float mel) {
    if (mel >= 15.000001f) return 1000.0f * std::exp((mel - 15.000001f) * 0.06875177f);
    return 66.666664f * mel;
}

// A filter's few weights against its bins: too short for a vector routine's set-up to pay.
float bandEnergy(const float* weights, const float* power, int count) {
    float sum = 0.0f;
    for (int k = 0; k < count; ++k) sum += weights[k] * power[k];
    return sum;
}

std::vector<float> flatten(const std::vector<std::vector<float>>& rows) {
    std::vector<float> out;
    for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

}  // namespace

// A symmetric window divides by length - 1 so that both ends reach zero. With one sample that
// divisor is 0, and the single weight is set to 1 instead.
std::vector<float> NeMoMelSpectrogram::makeHannWindow(int length, bool periodic) {
    std::vector<float> w(static_cast<std::size_t>(std::max(length, 0)));
    if (length <= 0) return w;
    const float d = static_cast<float>(periodic ? length : length - 1);
    for (int n = 0; n < length; ++n)
        w[static_cast<std::size_t>(n)] =
            d == 0.0f ? 1.0f : 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(n) / d));
    return w;
}

std::vector<std::vector<float>> NeMoMelSpectrogram::makeMelFilterbank(int nFFT, int nMels,
                                                                      int sampleRate, float fMin,
                                                                      float fMax) {
    const int bins = nFFT / 2 + 1;
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    // Each filter's limits are its neighbours' centres, so nMels filters need nMels + 2 edges.
    // With 128 bands up to 8 kHz they lie about 45.25 / 129 = 0.35 mel apart, or 23.4 Hz in the
    // linear part.
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i)
        edges[static_cast<std::size_t>(i)] = melToHz(
            melMin + static_cast<float>(i) * (melMax - melMin) / static_cast<float>(nMels + 1));
    std::vector<float> freqs(static_cast<std::size_t>(bins));
    for (int j = 0; j < bins; ++j)
        freqs[static_cast<std::size_t>(j)] =
            static_cast<float>(j) * static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    std::vector<std::vector<float>> fb(static_cast<std::size_t>(nMels),
                                       std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
    for (int i = 0; i < nMels; ++i) {
        const float lower = edges[static_cast<std::size_t>(i)],
                    centre = edges[static_cast<std::size_t>(i + 1)],
                    upper = edges[static_cast<std::size_t>(i + 2)];
        // Gives every triangle unit area over Hz, so wide high bands don't outweigh narrow low
        // ones. Filter 0 peaks at 23.4 Hz and ends at 46.8; bin 1, at 31.25 Hz, gets (46.8 -
        // 31.25) x 0.0428 / 23.4, about 0.028.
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

// Members initialise in the order the class declares them, so melFilterbank must stay declared
// before melFilterbankFlat, which is built from it.
NeMoMelSpectrogram::NeMoMelSpectrogram()
    : hannWindow(makeHannWindow(400, false)),
      melFilterbank(makeMelFilterbank(512, 128, 16000, 0.0f, 8000.0f)),
      melFilterbankFlat(flatten(melFilterbank)),
      fft_(std::make_unique<dsp::RealFFT>(512)),
      frame_(512, 0.0f),
      power_(kBins, 0.0f) {
    for (const auto& row : melFilterbank) {
        BandSpan span;
        const auto nonZero = [](float w) { return w != 0.0f; };
        const auto first = std::find_if(row.begin(), row.end(), nonZero);
        // base() of the reverse search is one past the last non-zero weight, so [first, last) is
        // the run to keep. In an all-zero row first is the end and last the beginning; the span
        // then keeps count 0 and the band's energy sums to zero.
        const auto last = std::find_if(row.rbegin(), row.rend(), nonZero).base();
        span.offset = static_cast<int>(sparseWeights_.size());
        if (first < last) {
            span.first = static_cast<int>(first - row.begin());
            span.count = static_cast<int>(last - first);
            sparseWeights_.insert(sparseWeights_.end(), first, last);
        }
        bandSpans_.push_back(span);
    }
}

NeMoMelSpectrogram::~NeMoMelSpectrogram() = default;

void NeMoMelSpectrogram::windowFrame(const std::vector<float>& audio, float lastAudioSample,
                                     int t) {
    // The pre-emphasised signal p[i] = x[i] - 0.97 x[i - 1] (x[-1] the previous call's last
    // sample) with 256 zeros on each side; the window covers p[160 t - 200, 160 t + 200).
    // It sits centred in the 512-point frame, whose first and last 56 points stay zero.
    const int n = static_cast<int>(audio.size());
    const int start = 160 * t - 200;
    const float* x = audio.data();
    const float* w = hannWindow.data();
    float* out = frame_.data() + 56;
    // This path reads x[start - 1], hence start >= 1. Frame 2 starts at 120 and qualifies from 520
    // samples on; frames 0 and 1 start at -200 and -40 and need the checked loop.
    if (start >= 1 && start + 400 <= n) {
        for (int j = 0; j < 400; ++j) out[j] = (x[start + j - 1] * -preemph + x[start + j]) * w[j];
        return;
    }
    for (int j = 0; j < 400; ++j) {
        const int i = start + j;
        float p = 0.0f;
        // Sample 0 has no predecessor in this buffer and takes the caller's lastAudioSample.
        // Positions outside the audio stay zero, with no pre-emphasis tail after the last sample.
        if (i >= 0 && i < n) p = (i > 0 ? x[i - 1] : lastAudioSample) * -preemph + x[i];
        out[j] = p * w[j];
    }
}

void NeMoMelSpectrogram::frameEnergies(float* energies) {
    fft_->powerSpectrum(frame_.data(), power_.data());
    for (int band = 0; band < kBands; ++band) {
        const auto& span = bandSpans_[static_cast<std::size_t>(band)];
        energies[band] =
            bandEnergy(sparseWeights_.data() + span.offset, power_.data() + span.first, span.count);
    }
}

void NeMoMelSpectrogram::computeFrames(const std::vector<float>& audio, float lastAudioSample,
                                       int frames, bool bandMajor, std::vector<float>& out) {
    out.assign(static_cast<std::size_t>(frames) * kBands, 0.0f);
    float energies[kBands];
    for (int t = 0; t < frames; ++t) {
        windowFrame(audio, lastAudioSample, t);
        // A frame-major row is contiguous, so its energies are written in place; band-major values
        // lie `frames` apart and go through the local array.
        if (!bandMajor) {
            frameEnergies(out.data() + static_cast<std::size_t>(t) * kBands);
            continue;
        }
        frameEnergies(energies);
        for (int band = 0; band < kBands; ++band)
            out[static_cast<std::size_t>(band) * static_cast<std::size_t>(frames) +
                static_cast<std::size_t>(t)] = energies[band];
    }
    // The offset keeps silent bands finite: zero energy becomes ln(2^-24), about -16.64.
    dsp::logOffset(out.data(), logZeroGuard, out.data(), out.size());
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlat(const std::vector<float>& audio,
                                                               float lastAudioSample) {
    if (audio.empty()) return {std::vector<float>(128, 0.0f), 0, 1};
    const int n = static_cast<int>(audio.size());
    // The audio plus 512 padding zeros, less one 400-sample window, leaves n + 112 to step
    // through: 16000 samples give 100 + 1 = 101 frames.
    const int frames = (n + 112) / 160 + 1;
    FlatResult r;
    computeFrames(audio, lastAudioSample, frames, true, r.mel);
    r.melLength = r.numFrames = frames;
    return r;
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlatTransposed(
    const std::vector<float>& audio, float lastAudioSample) {
    const int n = static_cast<int>(audio.size());
    if (n < 160) return {std::vector<float>(128, 0.0f), 0, 1};
    // Whole hops only: 16000 samples give 100 frames, equal to the first 100 of computeFlat. No
    // audio is kept between calls, so a caller feeding pieces must pass the previous piece's last
    // sample.
    const int frames = n / 160;
    FlatResult r;
    computeFrames(audio, lastAudioSample, frames, false, r.mel);
    r.melLength = r.numFrames = frames;
    return r;
}

NeMoMelSpectrogram::NestedResult NeMoMelSpectrogram::compute(
    const std::vector<float>& audio) const {
    const int n = static_cast<int>(audio.size());
    if (n == 0) return {};
    // From 241 to 399 samples the negative quotient becomes 0 and one short frame remains, which
    // the sample bound in the copy loop below is for; at 240 it is -1 and the result is empty.
    const int frames = (n - 400) / 160 + 1;  // truncates toward zero
    if (frames <= 0) return {};
    dsp::RealFFT fft(512);
    std::vector<float> frame(512), power(kBins);
    std::vector<std::vector<float>> rows(128, std::vector<float>(static_cast<std::size_t>(frames)));
    for (int t = 0; t < frames; ++t) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        for (int k = 0; k < 400 && 160 * t + k < n; ++k)
            frame[static_cast<std::size_t>(k)] = audio[static_cast<std::size_t>(160 * t + k)] *
                                                 hannWindow[static_cast<std::size_t>(k)];
        fft.powerSpectrum(frame.data(), power.data());
        for (int i = 0; i < kBands; ++i) {
            const auto& span = bandSpans_[static_cast<std::size_t>(i)];
            // The energy is clamped here, not offset as in the flat calls: a silent band gives
            // ln(1e-10), about -23.03.
            const float e = bandEnergy(sparseWeights_.data() + span.offset,
                                       power.data() + span.first, span.count);
            rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(t)] =
                std::log(std::max(e, 1e-10f));
        }
    }
    NestedResult r;
    r.mel.push_back(std::move(rows));
    r.numFrames = frames;
    return r;
}

}  // namespace sonaro
