// Audio files: validation, metadata, streamed waveforms and preparation for a recogniser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <unordered_set>

#include "AudioAppTestSupport.h"
#include "Velto/Audio/AudioFileClient.h"
#include "Velto/Audio/AudioFileService.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioFileReader.h"
#include "platform/audio/AudioFileWriter.h"

using namespace velto;
using namespace velto::test;
namespace fs = std::filesystem;
using platform::audio::AudioFileType;
using platform::audio::AudioFormat;

namespace {

// Writes real audio files into a directory of its own and runs the service on them. The service's
// temporary directory is the same one, so the place where converted copies land can be checked.
struct Files : ::testing::Test {
    TempDir dir;
    AudioFileService service;

    Files() { service.temporaryDirectory = dir.path(); }

    // Gives each channel the same signal, as sample depends on the frame alone.
    fs::path write(const std::string& name, std::size_t frames,
                   const std::function<float(std::size_t)>& sample,
                   AudioFileType type = AudioFileType::wav, AudioFormat format = {16'000, 1}) {
        platform::audio::AudioFileSettings settings;
        settings.type = type;
        settings.format = format;
        // Float samples keep values such as 0.2 precise enough for the 1e-6 comparisons; one
        // 16-bit step is about 3e-5, which would already exceed that.
        settings.pcmEncoding = platform::audio::PcmEncoding::float32;
        auto path = dir / name;
        platform::audio::AudioFileWriter writer(path, settings);
        writer.write(makeBuffer(format, frames, [&](int, std::size_t i) { return sample(i); }));
        // Finishing before the path is returned means the file is complete when a test opens it.
        writer.finish();
        return path;
    }

    // The waveform computed from the whole decoded file, as the definition reads.
    static std::vector<double> reference(const fs::path& path, int bins) {
        platform::audio::DecodeOptions options;
        options.channelCount = 1;
        auto all = platform::audio::decodeAudioFile(path, options);
        auto frames = static_cast<std::int64_t>(all.frameLength());
        // Integer division drops the remainder: 1050 frames in 100 bins give 10 each, so the last
        // 50 are not used. With 40 frames the quotient is 0, and the minimum of 1 keeps one frame
        // per bin.
        std::int64_t perBin = std::max<std::int64_t>(1, frames / bins);
        std::vector<double> out;
        for (int i = 0; i < bins; ++i) {
            float sum = 0;
            // Past the end of a short file from reaches or passes to, and the bin becomes 0. With
            // 40 frames, bin 39 covers frame 39, while bin 40 has from = 40 and to = 40.
            std::int64_t from = i * perBin, to = std::min(from + perBin, frames);
            for (auto f = from; f < to; ++f) sum += std::fabs(all.channel(0)[f]);
            out.push_back(
                to > from
                    ? std::min(1.0, static_cast<double>(sum / static_cast<float>(to - from)) * 3.0)
                    : 0.0);
        }
        return out;
    }
};

}  // namespace

TEST(AudioFileNames, ValidityFollowsTheExtension) {
    struct Case {
        const char* name;
        bool valid;
    };
    // Letter case does not matter, and only the last path component counts, so a directory called
    // dir.wav does not make its file valid. The list is literal: "aiff" is accepted but "aif" is
    // not.
    for (Case c : {Case{"Take.MP3", true}, Case{"a.m4a", true}, Case{"x.flac", true},
                   Case{"x.caf", true}, Case{"a.aif", false}, Case{"a.opus", false},
                   Case{"noextension", false}, Case{"/dir.wav/file", false}})
        EXPECT_EQ(AudioFileService::isValidAudioFile(c.name), c.valid) << c.name;
    EXPECT_EQ(AudioFileService::supportedExtensions(),
              (std::vector<std::string>{"wav", "mp3", "m4a", "aac", "flac", "ogg", "aiff", "caf"}));
}

TEST(AudioFileNames, DurationText) {
    struct Case {
        double seconds;
        const char* text;
    };
    // Seconds are cut off, not rounded, so 59.99 stays at 0:59. Minutes run on past the hour: 3725
    // = 62 * 60 + 5.
    for (Case c : {Case{0, "0:00"}, Case{7.9, "0:07"}, Case{59.99, "0:59"}, Case{60, "1:00"},
                   Case{600, "10:00"}, Case{3725, "62:05"}}) {
        AudioFileMetadata m;
        m.duration = c.seconds;
        EXPECT_EQ(m.formattedDuration(), c.text) << c.seconds;
    }
}

TEST(AudioFileNames, MetadataEqualityTellsAbsentBitRateFromZero) {
    AudioFileMetadata a{"a.wav", 1, "WAV", 44'100, 2, 10, std::nullopt};
    // The copy differs from the original in the bit rate alone, so the result rests on an unknown
    // rate being distinct from a known rate of 0.
    auto b = a;
    b.bitRate = 0;
    EXPECT_NE(a, b);
    b.bitRate.reset();
    EXPECT_EQ(a, b);
}

TEST(AudioFileErrorTests, DescriptionsEqualityAndHashingByCase) {
    using K = AudioFileError::Kind;
    const std::vector<std::pair<K, std::string>> cases{
        {K::invalidFormat, "Invalid audio format"},
        {K::bufferCreationFailed, "Failed to create audio buffer"},
        {K::noAudioData, "No audio data found in file"},
        {K::exportFailed, "Failed to export audio file"},
        {K::fileNotFound, "Audio file not found"},
        {K::unsupportedFormat, "Unsupported audio format"},
    };
    std::hash<AudioFileError> hash;
    std::unordered_set<AudioFileError> set;
    for (auto& [kind, text] : cases) {
        AudioFileError error(kind);
        EXPECT_EQ(error.description(), text);
        EXPECT_EQ(error, AudioFileError(kind));
        EXPECT_EQ(hash(error), hash(AudioFileError(kind)));
        // Each kind goes in twice as separate but equal objects. The final size matches the number
        // of kinds only if equal errors collapse, which needs equality and hash to agree, and if
        // different kinds stay apart.
        set.insert(error);
        set.insert(AudioFileError(kind));
    }
    EXPECT_EQ(set.size(), cases.size());
}

TEST_F(Files, MetadataOfAWaveFile) {
    // 24,000 frames at 16 kHz last 1.5 s, which the text form cuts to 0:01. The space in the name
    // checks that the path comes back unchanged.
    auto path = write("Voice Memo.wav", 24'000, [](std::size_t) { return 0.1f; });
    auto m = service.getMetadata(path);
    EXPECT_EQ(m.url, path);
    EXPECT_NEAR(m.duration, 1.5, 1e-6);
    EXPECT_EQ(m.format, "WAV");
    EXPECT_EQ(m.sampleRate, 16'000);
    EXPECT_EQ(m.channels, 1);
    EXPECT_EQ(m.fileSize, static_cast<std::int64_t>(fs::file_size(path)));
    // 16,000 samples * 32 bits * 1 channel = 512,000 bits per second, so the field counts in
    // kilobits.
    EXPECT_EQ(m.bitRate, 512);  // 32-bit float at 16 kHz
    EXPECT_EQ(m.formattedDuration(), "0:01");
    // A missing file surfaces as the platform layer's exception, not as an AudioFileError.
    EXPECT_THROW(service.getMetadata(dir / "missing.wav"), platform::audio::AudioError);
}

TEST_F(Files, WaveformNumbers) {
    struct Case {
        std::string name;
        std::size_t frames;
        std::function<float(std::size_t)> sample;
        std::function<double(int)> expected;
    };
    // sample takes a frame index and expected takes a bin index, for 100 bins. Levels follow the
    // mean absolute sample times three: the square wave has a mean of 1 and is capped from 3 to 1,
    // and mixing signs in the 0.2 case shows that samples do not cancel out. In the ramp, bin 50
    // holds 0.05 and gives 0.15.
    const std::vector<Case> cases{
        {"full-scale square", 1000, [](std::size_t i) { return i % 2 ? 1.0f : -1.0f; },
         [](int) { return 1.0; }},
        {"silence", 1000, [](std::size_t) { return 0.0f; }, [](int) { return 0.0; }},
        {"constant 0.2", 1000, [](std::size_t i) { return i % 3 ? 0.2f : -0.2f; },
         [](int) { return 0.6; }},
        // Ten frames a bin: bin i holds the level i / 1000.
        {"ramp of bins", 1000, [](std::size_t i) { return static_cast<float>(i / 10) / 1000.0f; },
         [](int i) { return i * 3.0 / 1000.0; }},
        // 1050 frames: still ten a bin, and the last 50 (loud) frames are not looked at.
        {"tail ignored", 1050, [](std::size_t i) { return i >= 1000 ? 1.0f : 0.1f; },
         [](int) { return 0.3; }},
        // Fewer frames than bins: one frame each, the rest empty.
        {"short file", 40, [](std::size_t) { return 0.25f; },
         [](int i) { return i < 40 ? 0.75 : 0.0; }},
    };
    for (const auto& c : cases) {
        auto path = write(c.name + ".wav", c.frames, c.sample);
        auto waveform = service.extractWaveform(path, 100);
        ASSERT_EQ(waveform.size(), 100u) << c.name;
        for (int i = 0; i < 100; ++i)
            ASSERT_NEAR(waveform[i], c.expected(i), 1e-6) << c.name << " bin " << i;
    }
    // Asking for zero bins must return an empty result instead of dividing by zero.
    EXPECT_TRUE(service.extractWaveform(write("zero.wav", 100, [](std::size_t) { return 0.5f; }), 0)
                    .empty());
}

TEST_F(Files, ContentDecidesWhatIsAudioWhateverTheName) {
    using Kind = AudioFileError::Kind;
    auto tone = [](std::size_t i) { return i % 2 ? 0.25f : -0.25f; };
    // Real wave data under a text name: the probe must accept it, although the extension check
    // would refuse it.
    fs::copy_file(write("speech.wav", 1600, tone), dir / "speech.txt");
    // Written under an .ogg name and then renamed, so the content stays Ogg while the extension
    // becomes one that isValidAudioFile rejects.
    write("speech.opus.ogg", 1600, tone, AudioFileType::ogg);
    fs::rename(dir / "speech.opus.ogg", dir / "speech.opus");
    // Both streams are temporaries that close at the end of their statement, so the files are on
    // disk before they are probed. A file of no bytes must be told apart from one whose bytes are
    // not audio.
    std::ofstream(dir / "empty.wav").flush();
    std::ofstream(dir / "notes.mp3") << "these are notes, not audio";
    struct Case {
        const char* name;
        std::optional<Kind> error;
    };
    // An empty optional means that the content was accepted.
    for (auto c : {Case{"speech.txt", std::nullopt}, Case{"speech.opus", std::nullopt},
                   Case{"empty.wav", Kind::noAudioData}, Case{"notes.mp3", Kind::unsupportedFormat},
                   Case{"gone.wav", Kind::fileNotFound}}) {
        auto error = AudioFileService::audioContentError(dir / c.name);
        EXPECT_EQ(error ? std::optional(error->kind) : std::nullopt, c.error) << c.name;
    }
}

// A pipe or a device exists but holds no file to probe: reading one would block (a pipe without
// a writer) or never end (/dev/zero), so it is refused by what it is, unread.
TEST_F(Files, SomethingThatIsNotARegularFileIsRefusedUnread) {
    // The pipe, the folder and the link all carry a .wav name, so a refusal can only come from
    // what they are.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.wav");
    // The link must be judged by its target, the pipe, and not as a harmless file of its own.
    fs::create_symlink(dir / "pipe.wav", dir / "link.wav");
    for (const auto& path : {dir / "pipe.wav", fs::path("/dev/zero"), dir / "folder.wav",
                             dir / "link.wav"}) {
        auto error = AudioFileService::audioContentError(path);
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->kind, AudioFileError::Kind::unsupportedFormat) << path;
    }
    // A link to nothing is a file that is not there.
    fs::create_symlink(dir / "gone.wav", dir / "dangling.wav");
    // Following the link finds no target, so the answer is the same as for a missing file and
    // differs from the refusal of the pipe.
    auto error = AudioFileService::audioContentError(dir / "dangling.wav");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, AudioFileError::Kind::fileNotFound);
}

TEST_F(Files, AScanCountsTheDecodedFramesAndReportsItsProgress) {
    auto path = write("long.wav", 200'000, [](std::size_t) { return 0.1f; });
    std::vector<double> steps;
    auto scan = service.scanWaveform(path, 100, [&](double f) { steps.push_back(f); });
    EXPECT_EQ(scan.frames, 200'000);
    // 200,000 / 16,000 is 12.5, which a double holds exactly, so no tolerance is needed.
    EXPECT_EQ(scan.duration, 12.5);  // at 16 kHz
    EXPECT_EQ(scan.levels, service.extractWaveform(path, 100));
    // One report a block read, rising to the whole file.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
    EXPECT_GT(steps.front(), 0.0);
    EXPECT_EQ(steps.back(), 1.0);
    // The frame count is the true length even when there are fewer frames than bins: 40, not
    // padded to 100.
    EXPECT_EQ(service.scanWaveform(write("short.wav", 40, [](std::size_t) { return 0.1f; }), 100)
                  .frames,
              40);
}

TEST_F(Files, CompressedFilesGiveTheWaveformOfTheirDecodedFrames) {
    // Encoders pad and prime, so the container's length is only an estimate of the frames.
    auto tone = [](std::size_t i) {
        // The amplitude climbs from 0 towards 0.5 over each 8000 frames, half a second, and then
        // drops back. Neighbouring bins therefore have different levels, and frames assigned to
        // the wrong bin would change the numbers.
        return 0.5f *
               static_cast<float>(
                   std::sin(2 * 3.14159265 * 330.0 * static_cast<double>(i) / 16'000.0)) *
               static_cast<float>(i % 8000) / 8000.0f;
    };
    for (auto [name, type] :
         {std::pair{"tone.m4a", AudioFileType::m4a}, std::pair{"tone.flac", AudioFileType::flac},
          std::pair{"tone.ogg", AudioFileType::ogg}}) {
        // 48,017 frames do not divide evenly into 100 bins, so the handling of the remainder is
        // exercised as well.
        auto path = write(name, 48'017, tone, type);
        auto waveform = service.extractWaveform(path, 100);
        // Computed from the same encoded file and not from the tone formula, so losses in the
        // codec affect both sides alike and the tight tolerance holds.
        auto expected = reference(path, 100);
        ASSERT_EQ(waveform.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_NEAR(waveform[i], expected[i], 1e-6) << name << " " << i;
    }
}

TEST_F(Files, PreparationConvertsOnlyWhatARecogniserCannotReadAndRemovesItsCopies) {
    auto flac = write(
        "x.flac", 1600, [](std::size_t) { return 0.1f; }, AudioFileType::flac);
    // A format that can be used directly comes back as the very same path, with no copy made.
    EXPECT_EQ(service.prepareForTranscription(flac), flac);

    // The count is shared by the whole process, so the test compares against a starting value
    // instead of assuming zero.
    auto before = AudioFileService::temporaryCopyCount();
    auto caf = write(
        "x.caf", 1600, [](std::size_t) { return 0.1f; }, AudioFileType::caf);
    auto first = service.prepareForTranscription(caf);
    // Preparing one source twice must yield two separate files, so that releasing the first cannot
    // take the second from its user.
    auto second = service.prepareForTranscription(caf);
    EXPECT_NE(first, second);
    for (const auto& copy : {first, second}) {
        EXPECT_EQ(copy.parent_path(), dir.path());
        EXPECT_EQ(copy.extension(), ".wav");
        EXPECT_EQ(service.getMetadata(copy).format, "WAV");
    }
    EXPECT_EQ(AudioFileService::temporaryCopyCount(), before + 2);

    EXPECT_TRUE(AudioFileService::releaseTemporaryCopy(first));
    EXPECT_FALSE(fs::exists(first));
    // Release must delete only files registered as copies; a user's own file returns false and
    // stays on disk.
    EXPECT_FALSE(AudioFileService::releaseTemporaryCopy(caf));  // not a copy: left alone
    EXPECT_TRUE(fs::exists(caf));
    auto client = AudioFileClient::liveValue();
    // The copy was made by the fixture's service but is released through a client, which works
    // because the record of copies belongs to no single service object.
    client.releasePreparedFile(second);
    EXPECT_FALSE(fs::exists(second));
    EXPECT_EQ(AudioFileService::temporaryCopyCount(), before);
}

TEST_F(Files, ErrorsOfTheAudioLayerPassThrough) {
    // A valid extension on bytes that cannot be decoded gets past any check by name, so the
    // failure comes from the decoder and must reach the caller with its type unchanged.
    std::ofstream(dir / "broken.mp3") << "not audio at all";
    EXPECT_THROW(service.extractWaveform(dir / "broken.mp3", 100), platform::audio::AudioError);
    EXPECT_THROW(service.prepareForTranscription(dir / "missing.aac"), platform::audio::AudioError);
}

TEST(AudioFileClientValues, PreviewServesSampleData) {
    auto client = AudioFileClient::previewValue();
    // The preview accepts any name, even one with an extension that its own list below lacks.
    EXPECT_TRUE(client.isValidAudioFile("anything.xyz"));
    EXPECT_EQ(client.getMetadata("a.wav"),
              (AudioFileMetadata{"a.wav", 30.5, "WAV", 44'100, 2, 1'500'000, 320}));
    auto waveform = client.extractWaveform("a.wav", 64);
    ASSERT_EQ(waveform.size(), 64u);
    // Only the range is checked, so the sample levels may vary inside it; the number of bins must
    // still follow the request.
    for (double v : waveform) EXPECT_TRUE(v >= 0.2 && v <= 0.8);
    EXPECT_EQ(client.supportedExtensions(), (std::vector<std::string>{"wav", "mp3", "m4a"}));
}
