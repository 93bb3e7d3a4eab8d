// The two echo cancellers Debian packages, side by side on the same blocks: WebRTC's audio
// processing as the application uses it (the library Debian names 0.3, at the moderate
// suppression level) and WebRTC's AEC3 (libtgowt-dev). Both define the same C++ names, so one
// executable holds one of them: this source builds twice (VELTO_COMPARE_AEC3 picks AEC3). Every
// row plays the same speech-like reply through the same simulated room (tests/support/
// SpeechLikeSignal.h) at 48 kHz in 10 ms blocks, 30 ms late, with the microphone's hiss, over
// three seeds; from the third second on:
// - echo alone (user_dB 99): erle_dB, the echo's power over what is left; leaky_pct, the blocks
//   of audible echo (over 0.01) of which the canceller took less than 20 dB and left more than
//   0.004 (what a speech window would take for a voice); longest_leak_ms, the longest run of them;
// - the user speaking user_dB under the assistant's echo from 5 s on, the assistant talking on:
//   user_kept_pct, the blocks in which the user speaks that keep them within 6 dB; user_taken_dB,
//   the median dB taken off the user's blocks.
// Rows: rt60_ms / drr_dB (0: a dry room) / step_dB (the speakers that much louder from 5 s on,
// behind the canceller's back) / user_dB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tests/support/SpeechLikeSignal.h"

#ifdef VELTO_COMPARE_AEC3
#include "bench/Aec3EchoCanceller.h"
using Canceller = velto::bench::Aec3EchoCanceller;
Canceller makeCanceller(int rate) { return Canceller(rate); }
#else
#include "platform/audio/EchoCanceller.h"
using Canceller = velto::platform::audio::EchoCanceller;
Canceller makeCanceller(int rate) { return Canceller(rate, Canceller::Suppression::moderate); }
#endif

namespace {

constexpr int kRate = 48000;
constexpr std::size_t kFrames = 480;

double power(const std::vector<float>& s, std::size_t at) {
    double sum = 0;
    for (std::size_t i = at; i < at + kFrames; ++i) sum += double(s[i]) * s[i];
    return sum / kFrames;
}

void BM_EchoCanceller(benchmark::State& state) {
    const double rt60 = double(state.range(0)) / 1000, drr = double(state.range(1)), step = double(state.range(2));
    const double userDb = double(state.range(3));
    const bool alone = userDb > 50;
    double echoEnergy = 0, leftEnergy = 0;
    int audible = 0, leaky = 0, longest = 0, kept = 0, speaking = 0;
    std::vector<double> taken;
    for (auto _ : state) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            const auto voice = velto::test::speechLike(10, kRate, {.pitchHz = 200, .formantScale = 1.15, .seed = seed}, 0.2f);
            const velto::test::SimulatedRoom room(
                kRate, 0.03, 0.5f, seed + 50,
                rt60 > 0 ? velto::test::Reverberation::ringing(rt60, drr) : velto::test::Reverberation{.reflections = 0});
            std::vector<float> user(voice.size(), 0.0f);
            if (!alone) {
                const auto speech = velto::test::speechLike(5, kRate, {.pitchHz = 115, .seed = seed + 100},
                                                            static_cast<float>(0.1 * std::pow(10.0, userDb / 20)));
                std::copy(speech.begin(), speech.end(), user.begin() + 5 * kRate);
            }
            auto canceller = makeCanceller(kRate);
            canceller.setStreamDelayMs(30);
            std::mt19937 random(seed);
            std::normal_distribution<float> hiss(0.0f, 0.001f);
            std::vector<float> emitted, echo, processed;
            int run = 0;
            for (std::size_t at = 0; at + kFrames <= voice.size(); at += kFrames) {
                const float gain = step != 0 && at >= 5 * kRate ? static_cast<float>(std::pow(10.0, step / 20)) : 1.0f;
                std::vector<float> played(voice.begin() + static_cast<std::ptrdiff_t>(at),
                                          voice.begin() + static_cast<std::ptrdiff_t>(at + kFrames));
                for (float s : played) emitted.push_back(gain * s);
                std::vector<float> heard(kFrames, 0.0f);
                room.addTo(emitted, at, heard);
                echo.insert(echo.end(), heard.begin(), heard.end());
                for (std::size_t i = 0; i < kFrames; ++i) heard[i] += user[at + i] + hiss(random);
                canceller.analyzePlayback(played);
                canceller.processCapture(heard);
                processed.insert(processed.end(), heard.begin(), heard.end());
                if (at < 2 * kRate) continue;
                const double e = power(echo, at), left = power(processed, at), u = power(user, at);
                if (alone) {
                    echoEnergy += e;
                    leftEnergy += left;
                    const bool leaks = e > 1e-4 && left > e * 1e-2 && left > 0.004 * 0.004;
                    audible += e > 1e-4;
                    leaky += leaks;
                    run = leaks ? run + 1 : 0;
                    longest = std::max(longest, run);
                } else if (at >= 5 * kRate && u > 1e-4) {
                    ++speaking;
                    kept += left >= u / 4;
                    taken.push_back(10 * std::log10(u / std::max(left, 1e-12)));
                }
            }
        }
    }
    if (alone) {
        state.counters["erle_dB"] = 10 * std::log10(echoEnergy / std::max(leftEnergy, 1e-20));
        state.counters["leaky_pct"] = 100.0 * leaky / std::max(audible, 1);
        state.counters["longest_leak_ms"] = 10.0 * longest;
    } else {
        std::sort(taken.begin(), taken.end());
        state.counters["user_kept_pct"] = 100.0 * kept / std::max(speaking, 1);
        state.counters["user_taken_dB"] = taken.empty() ? NAN : taken[taken.size() / 2];
    }
}
BENCHMARK(BM_EchoCanceller)
    ->ArgNames({"rt60_ms", "drr_dB", "step_dB", "user_dB"})
    ->Args({0, 0, 0, 99})->Args({300, 10, 0, 99})->Args({600, 3, 0, 99})->Args({800, 0, 0, 99})->Args({800, 10, 0, 99})
    ->Args({0, 0, 10, 99})->Args({300, 10, 10, 99})->Args({800, 0, 10, 99})
    ->Args({0, 0, 0, 0})->Args({0, 0, 0, -6})->Args({800, 0, 0, 0})->Args({800, 0, 0, -6})->Args({800, 10, 0, 0})
    ->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
