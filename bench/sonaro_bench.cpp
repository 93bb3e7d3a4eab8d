// Speed of the speech front end: log-mel features of a minute of audio, the FFT beneath them,
// and conversion of 48 kHz stereo to the recognisers' 16 kHz mono.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/Shared/Frontend/NeMoMelFrontEnd.h"
#include "platform/dsp/FFT.h"

namespace {

// Times the mel front end, a 512-point real FFT and the sample-rate converter on synthetic noise.
// The generator's seed is fixed, so repeated runs on one build work on the same samples. Each
// benchmark prepares its input and the object it measures before the loop, which leaves only the
// call and the handling of its result in the timing. DoNotOptimize on the output pointer keeps the
// compiler from dropping the work.
std::vector<float> noise(std::size_t n) {
    std::mt19937 rng(42);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

void BM_MelComputeFlat60s(benchmark::State& state) {
    const auto audio = noise(60 * 16000);
    sonaro::NeMoMelSpectrogram mel;
    // Summed over all iterations, because a kIsRate counter divides the total by the elapsed time
    // of the whole run.
    std::int64_t frames = 0;
    for (auto _ : state) {
        auto r = mel.computeFlat(audio, 0.0f);
        benchmark::DoNotOptimize(r.mel.data());
        frames += r.numFrames;
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    // Reads as a multiple of real time: 10 iterations in 0.5 s give 600 / 0.5 = 1,200 seconds of
    // audio per second.
    state.counters["audio_seconds_per_second"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MelComputeFlat60s)->Unit(benchmark::kMillisecond);

void BM_MelComputeFlatTransposed60s(benchmark::State& state) {
    const auto audio = noise(60 * 16000);
    sonaro::NeMoMelSpectrogram mel;
    std::int64_t frames = 0;
    for (auto _ : state) {
        auto r = mel.computeFlatTransposed(audio, 0.0f);
        benchmark::DoNotOptimize(r.mel.data());
        frames += r.numFrames;
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MelComputeFlatTransposed60s)->Unit(benchmark::kMillisecond);

void BM_RealFFT512Power(benchmark::State& state) {
    velto::platform::dsp::RealFFT fft(512);
    const auto frame = noise(512);
    // A real transform of 512 points has 512 / 2 + 1 = 257 distinct bins, so a change of size has
    // to change this too.
    std::vector<float> power(257);
    for (auto _ : state) {
        fft.powerSpectrum(frame.data(), power.data());
        benchmark::DoNotOptimize(power.data());
    }
    // One item is one transform, so the items rate reads as transforms per second.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RealFFT512Power);

void BM_Convert48kStereoTo16kMono60s(benchmark::State& state) {
    const std::uint32_t frames = 60 * 48000;
    auto buffer = sonaro::AudioPCMBuffer::make(sonaro::AudioFormat::standard(48000, 2), frames);
    buffer->setFrameLength(frames);
    const auto left = noise(frames);
    // The right channel is the left at half level: one noise vector fills both, and the mix to
    // mono still has two different inputs.
    for (std::uint32_t i = 0; i < frames; ++i) {
        buffer->floatChannel(0)[i] = left[i];
        buffer->floatChannel(1)[i] = 0.5f * left[i];
    }
    const sonaro::AudioConverter converter;
    for (auto _ : state) {
        auto out = converter.resampleBuffer(*buffer);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["audio_seconds_per_second"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Convert48kStereoTo16kMono60s)->Unit(benchmark::kMillisecond);

}  // namespace
