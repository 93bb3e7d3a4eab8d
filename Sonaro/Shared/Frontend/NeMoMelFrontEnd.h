#pragma once

#include <memory>
#include <vector>

#include "platform/dsp/FFT.h"

namespace sonaro {

// 128-band log-mel features of 16 kHz mono audio: 25 ms Hann window (400 samples) in a
// 512-point DFT, 10 ms hop, Slaney-scale filters from 0 to 8 kHz, natural logarithm.
// The two flat operations reuse the instance's scratch buffers: one call at a time per
// instance. compute(audio) touches no instance state.
class NeMoMelSpectrogram {
public:
    const int sampleRate = 16000;
    const int nFFT = 512;
    const int hopLength = 160;
    const int winLength = 400;
    const int nMels = 128;
    const float fMin = 0.0f;
    const float fMax = 8000.0f;
    const float preemph = 0.97f;
    const float logZeroGuard = 5.9604645e-8f;  // 2^-24
    const float logZero = 0.0f;
    const std::vector<float> hannWindow;
    const std::vector<std::vector<float>> melFilterbank;  // 128 rows of 257 weights
    const std::vector<float> melFilterbankFlat;           // band * 257 + bin

    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;
        int numFrames = 0;
    };
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;  // [1][128][T]
        int numFrames = 0;
    };

    NeMoMelSpectrogram();
    ~NeMoMelSpectrogram();
    NeMoMelSpectrogram(const NeMoMelSpectrogram&) = delete;
    NeMoMelSpectrogram& operator=(const NeMoMelSpectrogram&) = delete;

    // Pre-emphasised (continuing from `lastAudioSample`), 256 zeros on each side,
    // T = (N + 112) / 160 + 1 frames, ln(x + 2^-24), band-major (128 rows of T). An empty
    // input gives 128 zeros with melLength 0 and one frame.
    FlatResult computeFlat(const std::vector<float>& audio, float lastAudioSample = 0.0f);
    // As computeFlat but T = N / 160 frames and frame-major (T rows of 128); fewer than 160
    // samples give 128 zeros with melLength 0 and one frame.
    FlatResult computeFlatTransposed(const std::vector<float>& audio, float lastAudioSample = 0.0f);
    // No pre-emphasis or padding; T = (N - 400) / 160 + 1 (truncating), ln(max(x, 1e-10)).
    NestedResult compute(const std::vector<float>& audio) const;

    static std::vector<float> makeHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> makeMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                             float fMin, float fMax);

private:
    // The non-zero stretch of one filter: bins [first, first + count), weights from `offset`
    // in sparseWeights_. Each filter covers a few bins, so this is a fraction of the dense
    // product.
    struct BandSpan {
        int first = 0;
        int count = 0;
        int offset = 0;
    };

    // Writes frame `t` of the pre-emphasised, padded and windowed signal into frame_.
    void windowFrame(const std::vector<float>& audio, float lastAudioSample, int t);
    // The 128 band energies of frame_.
    void frameEnergies(float* energies);
    void computeFrames(const std::vector<float>& audio, float lastAudioSample, int frames,
                       bool bandMajor, std::vector<float>& out);

    std::vector<BandSpan> bandSpans_;
    std::vector<float> sparseWeights_;
    std::unique_ptr<velto::platform::dsp::RealFFT> fft_;
    std::vector<float> frame_;
    std::vector<float> power_;
};

}  // namespace sonaro
