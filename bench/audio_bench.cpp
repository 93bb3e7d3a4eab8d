// Decoding and resampling one minute of 48 kHz stereo to 16 kHz mono: the audio layer against
// the ffmpeg command doing the same, in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>

#include "platform/audio/AudioFileReader.h"
#include "platform/audio/AudioFileWriter.h"

using namespace velto::platform::audio;

namespace {

const std::filesystem::path& minuteOfStereo() {
    static const std::filesystem::path path = [] {
        auto dir = std::filesystem::temp_directory_path() / "velto-audio-bench";
        std::filesystem::create_directories(dir);
        auto file = dir / "minute-48k-stereo.wav";
        AudioFileWriter writer(file, {AudioFileType::wav, {48000, 2}, PcmEncoding::int16, 0});
        PcmBuffer block({48000, 2}, 48000);
        block.setFrameLength(48000);
        for (int second = 0; second < 60; ++second) {
            for (std::size_t i = 0; i < 48000; ++i) {
                double t = second + static_cast<double>(i) / 48000;
                block.channel(0)[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * t));
                block.channel(1)[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 1250 * t));
            }
            writer.write(block);
        }
        writer.finish();
        return file;
    }();
    return path;
}

void BM_AudioLayerDecodeTo16kMono(benchmark::State& state) {
    const auto& file = minuteOfStereo();
    std::int64_t frames = 0;
    for (auto _ : state) {
        AudioFileReader reader(file, {16000.0, 1});
        PcmBuffer block(reader.processingFormat(), 16384);
        frames = 0;
        for (;;) {
            block.setFrameLength(0);
            std::size_t n = reader.read(block, block.frameCapacity());
            if (n == 0) break;
            frames += static_cast<std::int64_t>(n);
            benchmark::DoNotOptimize(block.channel(0)[0]);
        }
    }
    state.counters["output_frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_AudioLayerDecodeTo16kMono)->Unit(benchmark::kMillisecond)->UseRealTime();

// A minute of dictation as the recorder writes it: 48 kHz mono float in 1024-frame blocks, each
// reaching the file (and the WAV header's sizes) as it is written.
void BM_AudioLayerWriteRecordingMinute(benchmark::State& state) {
    const auto file = std::filesystem::temp_directory_path() / "velto-audio-bench" / "take.wav";
    std::filesystem::create_directories(file.parent_path());
    const AudioFormat format{48000, 1};
    PcmBuffer block(format, 1024);
    block.setFrameLength(1024);
    for (std::size_t i = 0; i < 1024; ++i)
        block.channel(0)[i] = 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * i / 48));
    for (auto _ : state) {
        AudioFileWriter writer(file, {AudioFileType::wav, format, PcmEncoding::float32, 0});
        for (int n = 0; n < 60 * 48000 / 1024; ++n) writer.write(block);
        writer.finish();
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_AudioLayerWriteRecordingMinute)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same conversion by the ffmpeg command, output discarded (process start included).
void runFfmpeg(benchmark::State& state, const std::string& filter) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        state.SkipWithError("the ffmpeg command is not installed");
        return;
    }
    std::string command = "ffmpeg -nostdin -v error -y -i '" + minuteOfStereo().string() + "' " + filter +
                          " -ac 1 -ar 16000 -f f32le /dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
}

void BM_FfmpegCommandDefaultResampler(benchmark::State& state) { runFfmpeg(state, ""); }
BENCHMARK(BM_FfmpegCommandDefaultResampler)->Unit(benchmark::kMillisecond)->UseRealTime();

// The resampler and precision the audio layer uses, for a like-for-like comparison.
void BM_FfmpegCommandSoxrResampler(benchmark::State& state) {
    runFfmpeg(state, "-af aresample=resampler=soxr:precision=28");
}
BENCHMARK(BM_FfmpegCommandSoxrResampler)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
