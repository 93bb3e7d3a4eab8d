#pragma once

#include <vector>

namespace sonaro {

// In-place filters for synthesized 24 kHz mono speech; single precision, fresh state per call.
struct AudioPostProcessor {
    static constexpr float twoPi = 6.283185f;

    // 80 Hz high-pass; a 6 kHz high shelf when the gain is below 0 dB (3 samples or more); a
    // 10 kHz low-pass when asked for.
    static void process(std::vector<float>& samples, float sampleRate, float shelfGainDb,
                        bool lowPass);
    static void highPassFilter(std::vector<float>& samples, float sampleRate, float cutoff);
    static void lowPassFilter(std::vector<float>& samples, float sampleRate, float cutoff);
    static void highShelfFilter(std::vector<float>& samples, float sampleRate, float corner,
                                float gainDb);
};

}  // namespace sonaro
