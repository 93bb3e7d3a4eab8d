#pragma once

#include <vector>

namespace sonaro {

// 128-band log-mel features of 16 kHz mono audio as Whisper-family encoders expect them:
// 400-sample periodic Hann frames every 160 samples (no centring, zero-padded at the end), a
// direct DFT, HTK-scale filters with area normalisation, log10, floored at the maximum minus 8,
// then (v + 4) / 4. Single precision. compute() reuses work buffers: one call at a time.
class WhisperMelSpectrogram {
public:
    static constexpr int nFFT = 400;
    static constexpr int hopLength = 160;
    static constexpr int nMels = 128;
    static constexpr int sampleRate = 16000;
    static constexpr int bins = nFFT / 2 + 1;

    WhisperMelSpectrogram();

    // 128 rows of floor(n / 160) values; empty for fewer than 160 samples.
    std::vector<std::vector<float>> compute(const std::vector<float>& audio);

    const std::vector<float>& hannWindow() const { return hannWindow_; }
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

private:
    static std::vector<float> makeHannWindow(int length);
    static std::vector<std::vector<float>> makeMelFilterbank(int frameLength, int bands, int rate,
                                                             float fMin, float fMax);

    std::vector<float> hannWindow_;
    std::vector<float> melFilterbankFlat_;  // band * 201 + bin
    std::vector<float> dftCos_;             // bin * 400 + sample
    std::vector<float> dftSin_;
    std::vector<float> windowedFrame_;
    std::vector<float> realPart_;
    std::vector<float> imagPart_;
    std::vector<float> powerSpec_;
    std::vector<float> imagSq_;
    std::vector<float> melFrame_;
};

}  // namespace sonaro
