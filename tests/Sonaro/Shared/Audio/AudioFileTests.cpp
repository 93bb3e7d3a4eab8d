/*
 * Encodes stereo tones into real WAV and FLAC files and converts them to 16 kHz mono, either into
 * one vector or into a source backed by a raw file on disk. The results are held against a formula
 * for the mixed tones, and then the two routes are held against each other. Missing and malformed
 * input must surface as the error type that belongs to the route taken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/Shared/Audio/StreamingAudioSampleSource.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioFileWriter.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::testing;
namespace fs = std::filesystem;
namespace audio = velto::platform::audio;

namespace {

// A real file, encoded by the audio layer: 440 Hz on the left, 880 Hz on the right.
fs::path writeStereoFile(const fs::path& dir, const char* name, audio::AudioFileType type, double rate, double seconds) {
    // The cast truncates, so the durations used here are chosen to give whole frames: 44100 * 1.5
    // is 66150.
    const auto frames = static_cast<std::size_t>(rate * seconds);
    audio::PcmBuffer buffer(audio::AudioFormat{rate, 2}, frames);
    buffer.setFrameLength(frames);
    const auto left = sine(440, rate, frames, 0.4f), right = sine(880, rate, frames, 0.4f);
    std::copy(left.begin(), left.end(), buffer.channel(0));
    std::copy(right.begin(), right.end(), buffer.channel(1));
    const auto path = dir / name;
    audio::AudioFileWriter writer(path, audio::AudioFileSettings{type, audio::AudioFormat{rate, 2},
                                                                 audio::PcmEncoding::float32, 0});
    writer.write(buffer);
    // The writer has to finish before the path is returned, because callers open the file at once.
    writer.finish();
    return path;
}

// Averaging two channels of amplitude 0.4 leaves each tone at 0.2.
double expectedMix(double t) { return 0.2 * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 880 * t)); }

}  // namespace

TEST(AudioFiles, WholeFilesAreDecodedAndConverted) {
    TempDir dir;
    const auto wav = writeStereoFile(dir.path(), "tone.wav", audio::AudioFileType::wav, 44100, 1.5);
    const AudioConverter converter;
    const auto samples = converter.resampleAudioFile(wav);
    EXPECT_EQ(samples.size(), 24000u);
    // The first and last 1000 samples are not compared; the step of 311 spreads the checks over
    // the rest.
    for (std::size_t i = 1000; i < 23000; i += 311) ASSERT_NEAR(samples[i], expectedMix(i / 16000.0), 3e-3) << i;

    const auto flac = writeStereoFile(dir.path(), "tone.flac", audio::AudioFileType::flac, 48000, 0.5);
    // 24000 frames at 48 kHz shrink by three to 8000, with two samples of leeway.
    EXPECT_NEAR(static_cast<double>(converter.resampleAudioFile(flac).size()), 8000.0, 2.0);

    try {
        converter.resampleAudioFile(dir.path() / "missing.wav");
        FAIL();
    } catch (const audio::AudioError& e) {
        EXPECT_EQ(e.kind, audio::AudioError::Kind::fileNotFound);
    }
}

TEST(AudioFiles, LongFilesBecomeDiskBackedSources) {
    TempDir dir;
    const auto path = writeStereoFile(dir.path(), "meeting.wav", audio::AudioFileType::wav, 44100, 3.2);
    LogCapture logs;
    auto [source, seconds] = StreamingAudioSourceFactory{}.makeDiskBackedSource(path, 16000);
    EXPECT_GT(seconds, 0.0);
    EXPECT_EQ(source.sampleCount(), 51200);
    // The file holds bare 4-byte floats with no header, so its size follows from the sample count:
    // 204800 bytes.
    EXPECT_EQ(fs::file_size(source.fileURL()), 51200u * 4);
    EXPECT_FALSE(logs.contains("Mapped sample count mismatch"));
    std::vector<float> window(64);
    // Offset 32000 is the two-second mark, which the expected value below uses as its time base.
    source.copySamples(window.data(), 32000, 64);
    for (int i = 0; i < 64; i += 5) ASSERT_NEAR(window[i], expectedMix((32000.0 + i) / 16000.0), 3e-3);
    source.cleanup();

    // Whole-file and piecewise conversion agree.
    const auto whole = AudioConverter().resampleAudioFile(path);
    auto [again, _] = StreamingAudioSourceFactory{}.makeDiskBackedSource(path, 16000);
    // A mismatch must end the test here, since the loop below indexes both vectors with one
    // counter.
    ASSERT_EQ(again.sampleCount(), static_cast<std::int64_t>(whole.size()));
    std::vector<float> all(whole.size());
    again.copySamples(all.data(), 0, again.sampleCount());
    for (std::size_t i = 0; i < all.size(); i += 97) ASSERT_NEAR(all[i], whole[i], 1e-6) << i;
}

TEST(AudioFiles, UnreadableFilesAreProcessingFailures) {
    TempDir dir;
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the file is opened below.
    std::ofstream(dir.path() / "notes.wav") << "this is not audio at all";
    for (const char* name : {"missing.wav", "notes.wav"}) {
        SCOPED_TRACE(name);
        try {
            StreamingAudioSourceFactory{}.makeDiskBackedSource(dir.path() / name, 16000);
            FAIL();
        } catch (const StreamingAudioError& e) {
            // rfind with position 0 matches at the very start or not at all, so this is a prefix
            // test; the rest of the message depends on the cause.
            EXPECT_EQ(e.description().rfind("Processing failed: Streaming audio source creation failed: ", 0), 0u)
                << e.description();
        }
    }
}
