#pragma once

// Deterministic signals that sound enough like speech for an echo canceller: voiced syllables (a
// pulse train with a wandering pitch through three vowel formants, after a short noisy
// consonant) under a syllable envelope, in phrases of a few syllables between pauses. And a
// room: a direct path and sparse reflections that die away.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <vector>

namespace velto::test {

struct SpeechLikeVoice {
    double pitchHz = 120;
    double formantScale = 1.0;  // about 1.15 for a higher voice
    std::uint32_t seed = 1;
    // Every syllable at the one pitch, held level (a flat synthetic voice): the voice then
    // repeats itself at every multiple of its pitch period.
    bool monotone = false;
};

namespace speech_like_detail {
struct Resonator {
    double a1 = 0, a2 = 0, gain = 0, y1 = 0, y2 = 0;
    void tune(double hz, double bandwidthHz, double rate) {
        const double r = std::exp(-std::numbers::pi * bandwidthHz / rate);
        a1 = 2 * r * std::cos(2 * std::numbers::pi * hz / rate);
        a2 = -r * r;
        gain = 1 - r;
    }
    double step(double x) {
        const double y = gain * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};
}  // namespace speech_like_detail

// `seconds` of speech at `rate`, scaled so that the samples while the voice speaks (its pauses
// left out) have the RMS `activeRMS`.
inline std::vector<float> speechLike(double seconds, int rate, const SpeechLikeVoice& voice, float activeRMS) {
    using speech_like_detail::Resonator;
    static constexpr double vowels[][3] = {
        {730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010}, {570, 840, 2410}, {300, 870, 2240}};
    std::mt19937 random(voice.seed);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    std::normal_distribution<double> noise(0.0, 1.0);

    const auto total = static_cast<std::size_t>(seconds * rate);
    std::vector<double> out(total, 0.0);
    std::vector<std::uint8_t> kind(total, 0);  // 1: consonant, 2: vowel
    Resonator formants[3], hiss;
    hiss.tune(4500, 2000, rate);
    double phase = 0;
    std::size_t at = static_cast<std::size_t>(uniform(0.05, 0.2) * rate);
    while (at < total) {
        const int syllables = static_cast<int>(uniform(3, 9));
        for (int s = 0; s < syllables && at < total; ++s) {
            const auto& vowel = vowels[static_cast<std::size_t>(uniform(0, 5)) % 5];
            for (int f = 0; f < 3; ++f)
                formants[f].tune(vowel[f] * voice.formantScale * uniform(0.92, 1.08), 60 + 40 * f, rate);
            const double pitch = voice.pitchHz * uniform(0.85, 1.2), loudness = uniform(0.5, 1.0);
            const auto consonant = static_cast<std::size_t>(uniform(0.0, 0.05) * rate);
            const auto length = static_cast<std::size_t>(uniform(0.12, 0.28) * rate);
            for (std::size_t i = 0; i < consonant + length && at + i < total; ++i) {
                double x = 0;
                if (i < consonant) {
                    x = hiss.step(noise(random));
                } else {
                    const double t = double(i - consonant) / rate, span = double(length) / rate;
                    const double f0 =
                        voice.monotone
                            ? voice.pitchHz
                            : pitch * (1 + 0.06 * std::sin(2 * std::numbers::pi * 4 * t) -
                                       0.15 * t / span);
                    phase += f0 / rate;
                    double pulse = 0.02 * noise(random);
                    if (phase >= 1) {
                        phase -= 1;
                        pulse += 1;
                    }
                    double y = pulse;
                    for (auto& formant : formants) y = formant.step(y) * 3;
                    const double attack = std::min(1.0, t / 0.02), release = std::min(1.0, (span - t) / 0.04);
                    x = y * loudness * std::sin(std::numbers::pi / 2 * std::min(attack, release));
                }
                out[at + i] = x;
                kind[at + i] = i < consonant ? 1 : 2;
            }
            at += consonant + length + static_cast<std::size_t>(uniform(0.02, 0.08) * rate);
        }
        at += static_cast<std::size_t>(uniform(0.25, 0.6) * rate);
    }
    // Consonants 12 dB below the vowels; then the level asked for over both.
    double power[3] = {0, 0, 0};
    std::size_t count[3] = {0, 0, 0};
    for (std::size_t i = 0; i < total; ++i) {
        power[kind[i]] += out[i] * out[i];
        ++count[kind[i]];
    }
    if (power[1] > 0 && power[2] > 0) {
        const double consonantGain = 0.25 * std::sqrt(power[2] / double(count[2]) / (power[1] / double(count[1])));
        for (std::size_t i = 0; i < total; ++i)
            if (kind[i] == 1) out[i] *= consonantGain;
        power[1] *= consonantGain * consonantGain;
    }
    const auto active = count[1] + count[2];
    const double scale = active ? activeRMS / std::sqrt((power[1] + power[2]) / double(active)) : 0.0;
    std::vector<float> result(total);
    for (std::size_t i = 0; i < total; ++i) result[i] = static_cast<float>(out[i] * scale);
    return result;
}

// The reverberation of a room: reflections from 3 ms after the direct sound until `spanSeconds`
// after it, that die away by 60 dB in `rt60Seconds`. With a direct-to-reverberant ratio their
// energy is scaled to stand that many dB below the direct sound's; without, each reflection's
// amplitude is drawn around 0.35 of the direct sound's, decayed.
struct Reverberation {
    double rt60Seconds = 0.3;
    double spanSeconds = 0.12;
    int reflections = 40;
    std::optional<double> directToReverberantDb;
    // The reverberation reaches the microphone this much before the direct sound: a path whose
    // first arrival is not its loudest (as where the two come by separate chains of buffers).
    double leadSeconds = 0;

    // A room that rings out: reflections every 3 ms until 72 dB down.
    static Reverberation ringing(double rt60Seconds, double directToReverberantDb) {
        const double span = 1.2 * rt60Seconds;
        return {rt60Seconds, span, static_cast<int>(span / 0.003), directToReverberantDb};
    }
};

// A room between the speakers and the microphone: the direct sound after `delaySeconds` (the
// sound server's buffers and the air) with gain `gain`, then the reverberation (by default 40
// reflections over 120 ms that decay with a reverberation time of 0.3 s).
struct SimulatedRoom {
    std::vector<std::pair<std::size_t, float>> taps;  // delay in samples, gain

    SimulatedRoom(int rate, double delaySeconds, float gain, std::uint32_t seed = 7, const Reverberation& reverb = {}) {
        std::mt19937 random(seed);
        std::normal_distribution<double> amplitude(0.0, 0.35);
        const auto direct = static_cast<std::size_t>(delaySeconds * rate);
        taps.emplace_back(direct, gain);
        const auto lead = std::min(direct, static_cast<std::size_t>(reverb.leadSeconds * rate));
        double energy = 0;
        for (int i = 0; i < reverb.reflections; ++i) {
            const double t = 0.003 + (reverb.spanSeconds - 0.003) * std::uniform_real_distribution<double>(0, 1)(random);
            const double g = gain * amplitude(random) * std::pow(10.0, -3 * t / reverb.rt60Seconds);
            taps.emplace_back(direct - lead + static_cast<std::size_t>(t * rate),
                              static_cast<float>(g));
            energy += g * g;
        }
        if (reverb.directToReverberantDb && energy > 0) {
            const double scale = gain / std::sqrt(energy) * std::pow(10.0, -*reverb.directToReverberantDb / 20);
            for (std::size_t i = 1; i < taps.size(); ++i) taps[i].second = static_cast<float>(taps[i].second * scale);
        }
    }

    // What the microphone hears of `played` at the samples from `n` on, added to `out`.
    void addTo(std::span<const float> played, std::size_t n, std::span<float> out) const {
        for (auto [delay, gain] : taps) {
            // out[i] hears played[n + i - delay], where that exists.
            const std::size_t first = delay > n ? delay - n : 0;
            const std::size_t end = std::min(out.size(), played.size() + delay > n ? played.size() + delay - n : 0);
            if (first >= end) continue;
            // Raw pointers: the tests run this unoptimized, where each span index is a call.
            const float* from = played.data() + (n + first - delay);
            float* to = out.data() + first;
            for (std::size_t i = 0, count = end - first; i < count; ++i) to[i] += gain * from[i];
        }
    }
};

// The level of speech in `samples`: the RMS over its 10 ms blocks (of `blockFrames`) that are
// within 30 dB of the loudest one, so that pauses do not count.
inline double activeRMS(std::span<const float> samples, std::size_t blockFrames) {
    std::vector<double> powers;
    for (std::size_t at = 0; at + blockFrames <= samples.size(); at += blockFrames) {
        double power = 0;
        for (std::size_t i = at; i < at + blockFrames; ++i) power += double(samples[i]) * samples[i];
        powers.push_back(power / double(blockFrames));
    }
    const double loudest = powers.empty() ? 0.0 : *std::max_element(powers.begin(), powers.end());
    double sum = 0;
    std::size_t count = 0;
    for (double p : powers)
        if (p > 0 && p >= loudest * 1e-3) {
            sum += p;
            ++count;
        }
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

}  // namespace velto::test
