/*
 * Shapes the tone of audio samples in place by running up to three recursive filters one after
 * another. process fixes the order and the corner frequencies, and each filter reads what the one
 * before it wrote. The sample rate must be above zero, since every filter divides by it.
 */
#include "Sonaro/TTS/Kokoro/AudioPostProcessor.h"

#include <cmath>

namespace sonaro {

void AudioPostProcessor::process(std::vector<float>& samples, float sampleRate, float shelfGainDb,
                                 bool lowPass) {
    highPassFilter(samples, sampleRate, 80.0f);
    if (shelfGainDb < 0.0f && samples.size() >= 3)
        highShelfFilter(samples, sampleRate, 6000.0f, shelfGainDb);
    if (lowPass) lowPassFilter(samples, sampleRate, 10000.0f);
}

void AudioPostProcessor::highPassFilter(std::vector<float>& samples, float sampleRate,
                                        float cutoff) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoff * twoPi);
    const float dt = 1.0f / sampleRate;
    // At 24000 Hz and an 80 Hz cutoff, rc is about 0.00199 and dt 0.0000417, so alpha is about
    // 0.979.
    const float alpha = rc / (rc + dt);
    float v = 0.0f;
    // The unfiltered input is kept here because the loop overwrites samples[i]. The first sample
    // itself stays unchanged.
    float previous = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const float x = samples[i];
        v = ((v + x) - previous) * alpha;
        samples[i] = v;
        previous = x;
    }
}

void AudioPostProcessor::lowPassFilter(std::vector<float>& samples, float sampleRate,
                                       float cutoff) {
    if (samples.size() < 2) return;
    const float rc = 1.0f / (cutoff * twoPi);
    const float dt = 1.0f / sampleRate;
    // At 24000 Hz and a 10000 Hz cutoff alpha is about 0.72, the share of the new sample in each
    // output.
    const float alpha = dt / (rc + dt);
    float y = samples[0];
    for (std::size_t i = 1; i < samples.size(); ++i) {
        y = y * (1.0f - alpha) + samples[i] * alpha;
        samples[i] = y;
    }
}

void AudioPostProcessor::highShelfFilter(std::vector<float>& samples, float sampleRate,
                                         float corner, float gainDb) {
    if (samples.size() < 3) return;
    // Divided by 40, not 20, because the shelf reaches a squared: -6 dB gives a = 0.708 and an
    // amplitude factor of 0.501.
    const float a = std::pow(10.0f, gainDb / 40.0f);
    const float w0 = corner * twoPi / sampleRate;
    const float s = std::sin(w0), c = std::cos(w0);
    const float alpha = s / 1.414f;
    const float k = 2.0f * std::sqrt(a) * alpha;
    float ff0 = a * ((a + 1) + (a - 1) * c + k);
    float ff1 = -2 * a * ((a - 1) + (a + 1) * c);
    float ff2 = a * ((a + 1) + (a - 1) * c - k);
    const float fb0 = (a + 1) - (a - 1) * c + k;
    float fb1 = 2 * ((a - 1) - (a + 1) * c);
    float fb2 = (a + 1) - (a - 1) * c - k;
    // The recursion below assumes a leading feedback coefficient of 1.
    ff0 /= fb0, ff1 /= fb0, ff2 /= fb0, fb1 /= fb0, fb2 /= fb0;
    float z1 = 0, z2 = 0;
    for (auto& sample : samples) {
        const float x = sample;
        const float y = ff0 * x + z1;
        z1 = z2 + (ff1 * x - fb1 * y);
        z2 = ff2 * x - fb2 * y;
        sample = y;
    }
}

}  // namespace sonaro
