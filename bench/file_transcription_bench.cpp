// File transcription's metadata and 100-bar waveform of a one-hour 48 kHz stereo file, beside
// the ffmpeg command decoding the same file to mono float, and of a low-bitrate MP3 lasting up to
// 2.5 hours (a long recorded talk). Each run is a child process, so its peak resident memory is its
// own (counter peak_rss_mb); a ten-minute file beside the long one shows whether memory grows with
// the length.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Velto/Audio/AudioFileService.h"

namespace fs = std::filesystem;

namespace {

// A tone with a slow swell, made once per length by the ffmpeg command.
fs::path fixture(int seconds) {
    auto path = fs::temp_directory_path() / ("velto-bench-" + std::to_string(seconds) + "s.wav");
    if (!fs::exists(path)) {
        auto command = "ffmpeg -v error -y -f lavfi -i \"sine=frequency=220:sample_rate=48000\" "
                       "-af \"volume='0.5+0.4*sin(t/7)':eval=frame\" -ac 2 -t " +
                       std::to_string(seconds) + " -c:a pcm_s16le " + path.string();
        if (std::system(command.c_str()) != 0) std::abort();
    }
    return path;
}

// A 16 kHz mono tone at 16 kbit/s, as a voice recorder saves a long talk.
fs::path mp3Fixture(int seconds) {
    auto path = fs::temp_directory_path() / ("velto-bench-" + std::to_string(seconds) + "s.mp3");
    if (!fs::exists(path)) {
        auto command = "ffmpeg -v error -y -f lavfi -i \"sine=frequency=220:sample_rate=16000\" "
                       "-ac 1 -t " + std::to_string(seconds) + " -c:a libmp3lame -b:a 16k " +
                       path.string();
        if (std::system(command.c_str()) != 0) std::abort();
    }
    return path;
}

// Runs `body` in a child and returns its peak resident set in megabytes.
template <class F>
double inChild(F&& body) {
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void metadataAndWaveform(benchmark::State& state, const fs::path& file) {
    double peak = 0;
    for (auto _ : state) {
        peak = inChild([&] {
            velto::AudioFileService service;
            auto metadata = service.getMetadata(file);
            auto scan = service.scanWaveform(file, 100);
            benchmark::DoNotOptimize(metadata);
            benchmark::DoNotOptimize(scan);
        });
    }
    state.counters["peak_rss_mb"] = peak;
}

void BM_MetadataAndWaveform(benchmark::State& state) {
    metadataAndWaveform(state, fixture(static_cast<int>(state.range(0))));
}

void BM_MetadataAndWaveformMp3(benchmark::State& state) {
    metadataAndWaveform(state, mp3Fixture(static_cast<int>(state.range(0))));
}

void BM_FfmpegCommandDecode(benchmark::State& state) {
    auto file = fixture(static_cast<int>(state.range(0)));
    auto command = "exec ffmpeg -v error -nostdin -i " + file.string() +
                   " -ac 1 -c:a pcm_f32le -f null -";
    double peak = 0;
    for (auto _ : state) {
        peak = inChild([&] { execl("/bin/sh", "sh", "-c", command.c_str(), nullptr); });
    }
    state.counters["peak_rss_mb"] = peak;
}

}  // namespace

BENCHMARK(BM_MetadataAndWaveform)->Arg(600)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MetadataAndWaveformMp3)->Arg(600)->Arg(9000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FfmpegCommandDecode)->Arg(600)->Arg(3600)->Unit(benchmark::kMillisecond)->UseRealTime();
