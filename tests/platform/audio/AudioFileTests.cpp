// Files over FFmpeg: writing, probing, decoding, resampling, tempo changes, seeking and failures,
// with fixtures the tests write themselves.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AudioTestSupport.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/AudioFileInfo.h"
#include "platform/audio/AudioFileReader.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/PcmConverter.h"
#include "platform/audio/TempoChanger.h"

namespace velto::platform::audio {
namespace {

using test::rms;
using test::TempDir;
using test::toneBuffer;
using test::zeroCrossingFrequency;

// The RMS of a sine is its peak divided by the square root of two, so a tone of peak 0.5 should
// measure about 0.354.
constexpr float kToneRms = 0.5f / static_cast<float>(M_SQRT2);

// Writes the whole buffer through a writer of the buffer's own format, so write() sees no format
// mismatch. An empty buffer skips the loop and still produces a finished file.
void writeFile(const std::filesystem::path& path, const PcmBuffer& audio, AudioFileType type,
               PcmEncoding encoding = PcmEncoding::int16) {
    AudioFileWriter writer(path, {type, audio.format(), encoding, 0});
    // In uneven blocks, as a recorder would.
    std::size_t at = 0;
    while (at < audio.frameLength()) {
        // The capacity follows the position, which gives blocks of 1000, 1001, 1003, 1007 frames
        // and so on, up to 1332. Sizes like these do not line up with a codec's fixed packet size,
        // so the writer has to carry leftover frames from one call to the next.
        PcmBuffer block(audio.format(), 1000 + at % 333);
        at += block.append(audio, at);
        writer.write(block);
    }
    // Callers probe or decode the path as soon as this function returns, so the file has to be
    // completed here.
    writer.finish();
}

// A file that cannot be opened gives an empty vector rather than an error, so callers check the
// size before they index into the result.
std::vector<char> bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian unsigned number of up to four bytes. The caller must make sure that at +
// size lies within the vector, since the access is unchecked.
std::uint32_t le(const std::vector<char>& b, std::size_t at, int size) {
    std::uint32_t v = 0;
    // Going from the last byte to the first puts the most significant byte on top: 80 BB 00 00
    // gives 0, 0, 0xBB and then 0xBB80, which is 48000. The cast to unsigned char matters where
    // char is signed, because 0x80 would otherwise widen to 0xFFFFFF80 and overwrite the higher
    // bits.
    for (int i = size - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Runs fn and returns the kind of the AudioError it throws. Exceptions of other types pass through
// to the test framework.
AudioError::Kind errorKindOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const AudioError& e) {
        return e.kind;
    }
    // The value returned below is itself a kind that some tests expect, so this recorded failure
    // is what makes a call that did not throw fail the test.
    ADD_FAILURE() << "no AudioError thrown";
    return AudioError::Kind::invalidArgument;
}

// --- WAV -----------------------------------------------------------------------------------

struct WavCase {
    PcmEncoding encoding;
    const char* codec;
    std::uint32_t formatTag;
    std::uint32_t bits;
    // Largest allowed difference of a single sample after writing and decoding; 0 demands equal
    // values.
    float tolerance;
};

class WavRoundTrip : public ::testing::TestWithParam<WavCase> {};

TEST_P(WavRoundTrip, KeepsSamplesAndWritesAPlainHeader) {
    const auto& c = GetParam();
    TempDir dir;
    auto path = dir / "take.wav";
    AudioFormat format{48000, 2};
    PcmBuffer audio = toneBuffer(440, format, 0.5, 0.5f);
    for (std::size_t i = 0; i < audio.frameLength(); ++i)
        audio.channel(1)[i] *= -0.5f;  // tell the channels apart
    writeFile(path, audio, AudioFileType::wav, c.encoding);

    auto bytes = bytesOf(path);
    // A plain PCM header takes 44 bytes: 12 for RIFF and WAVE, 24 for the fmt chunk and 8 for the
    // data chunk's head. The check must stop the test, because the reads below index the bytes
    // directly.
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
    EXPECT_EQ(std::string(bytes.data() + 8, 8), "WAVEfmt ");
    // 32-bit samples get the extensible header, whose sub-format GUID starts with the tag.
    std::uint32_t tag = le(bytes, 20, 2);
    // The fmt fields start at byte 20 and the sub-format lies 24 bytes into them, hence offset 44.
    if (tag == 0xFFFE) tag = le(bytes, 44, 2);
    EXPECT_EQ(tag, c.formatTag);
    EXPECT_EQ(le(bytes, 22, 2), 2u);
    EXPECT_EQ(le(bytes, 24, 4), 48000u);
    EXPECT_EQ(le(bytes, 34, 2), c.bits);
    // The RIFF size leaves out the four-byte tag and the size field itself, so a file of 96044
    // bytes must store 96036.
    EXPECT_EQ(le(bytes, 4, 4) + 8, bytes.size()) << "RIFF size covers the whole file";

    auto info = probeAudioFile(path);
    EXPECT_EQ(info.container, "wav");
    EXPECT_NEAR(info.duration, 0.5, 1e-6);
    EXPECT_EQ(info.fileSize, static_cast<std::int64_t>(bytes.size()));
    ASSERT_TRUE(info.audioTrack);
    EXPECT_EQ(info.audioTrack->codec, c.codec);
    EXPECT_EQ(info.audioTrack->sampleRate, 48000);
    EXPECT_EQ(info.audioTrack->channelCount, 2);
    // Uncompressed audio has an exact rate: 48000 * 2 * 16 is 1,536,000 bits per second, and twice
    // that for 32-bit samples.
    EXPECT_EQ(info.audioTrack->bitRate, std::optional<std::int64_t>(48000LL * 2 * c.bits));

    PcmBuffer back = decodeAudioFile(path);
    // Format and length must both match before the loop below, which uses the same channel and
    // frame indices on both buffers.
    ASSERT_EQ(back.format(), format);
    ASSERT_EQ(back.frameLength(), audio.frameLength());
    float worst = 0;
    for (int ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < back.frameLength(); ++i)
            worst = std::max(worst, std::abs(back.channel(ch)[i] - audio.channel(ch)[i]));
    EXPECT_LE(worst, c.tolerance);
}

// The 16-bit case may be off by one quantisation step, about 0.00003, while float samples must
// come back unchanged. The lambda names the cases, and the framework requires those names to be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Encodings, WavRoundTrip,
    ::testing::Values(WavCase{PcmEncoding::int16, "pcm_s16le", 1, 16, 1.0f / 32767},
                      WavCase{PcmEncoding::float32, "pcm_f32le", 3, 32, 0.0f}),
    [](const auto& info) { return info.param.bits == 16 ? "int16" : "float32"; });

// --- every supported type ------------------------------------------------------------------

struct FormatCase {
    AudioFileType type;
    // The codec name the probe must report. It depends on the stream and not on the extension,
    // which is why m4a and aac share one.
    const char* codec;
};

class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

// Takes each type through the same path: write 44.1 kHz stereo, probe it, then read it as 16 kHz
// mono. That one read covers decoding, resampling and down-mixing together.
TEST_P(EveryFormat, ProbesAndDecodesToMonoAtAChosenRate) {
    const auto& c = GetParam();
    TempDir dir;
    auto path = dir / ("tone." + std::string(fileExtension(c.type)));
    writeFile(path, toneBuffer(440, {44100, 2}, 1.0, 0.5f), c.type);

    auto info = probeAudioFile(path);
    ASSERT_TRUE(info.audioTrack);
    EXPECT_EQ(info.audioTrack->codec, c.codec);
    EXPECT_EQ(info.audioTrack->sampleRate, 44100);
    EXPECT_EQ(info.audioTrack->channelCount, 2);
    EXPECT_NEAR(info.duration, 1.0, 0.06);  // lossy codecs pad to whole frames
    // Stops the test if the rate is absent, since the next line dereferences the optional.
    ASSERT_TRUE(info.audioTrack->bitRate);
    EXPECT_GT(*info.audioTrack->bitRate, 16000);

    AudioFileReader reader(path, {16000.0, 1});
    // The reader reports two formats: the file's own, and the requested one in which it delivers
    // frames.
    EXPECT_EQ(reader.fileFormat(), (AudioFormat{44100, 2}));
    EXPECT_EQ(reader.processingFormat(), (AudioFormat{16000, 1}));
    PcmBuffer mono = reader.readAll();
    // The same 6% of padding as for the duration, here 960 frames at 16 kHz.
    EXPECT_NEAR(static_cast<double>(mono.frameLength()), 16000, 16000 * 0.06);
    // The position counts frames at the output rate, so after a full read it equals the number of
    // frames delivered and not the 44100 or so of the file.
    EXPECT_EQ(reader.framePosition(), static_cast<std::int64_t>(mono.frameLength()));
    // The span from 0.25 s to 0.75 s stays clear of codec padding and of the resampling filter's
    // edges, which would disturb both measurements.
    auto middle = mono.samples(0).subspan(4000, 8000);
    EXPECT_NEAR(zeroCrossingFrequency(middle, 16000), 440, 1.0);
    // Averaging two equal channels gives the same tone again, so the level stays at that of one
    // channel. Adding them without halving would double it.
    EXPECT_NEAR(rms(middle), kToneRms, 0.02);
}

INSTANTIATE_TEST_SUITE_P(Types, EveryFormat,
                         ::testing::Values(FormatCase{AudioFileType::wav, "pcm_s16le"},
                                           FormatCase{AudioFileType::mp3, "mp3"},
                                           FormatCase{AudioFileType::m4a, "aac"},
                                           FormatCase{AudioFileType::aac, "aac"},
                                           FormatCase{AudioFileType::flac, "flac"},
                                           FormatCase{AudioFileType::ogg, "vorbis"},
                                           FormatCase{AudioFileType::aiff, "pcm_s16be"},
                                           FormatCase{AudioFileType::caf, "pcm_s16le"}),
                         [](const auto& info) {
                             // The extension serves as the test name, so two types in this list
                             // must not share one.
                             return std::string(fileExtension(info.param.type));
                         });

TEST(AudioFileType, ExtensionsAreCaseInsensitive) {
    EXPECT_EQ(audioFileTypeForExtension("MP3"), AudioFileType::mp3);
    EXPECT_EQ(audioFileTypeForExtension("m4a"), AudioFileType::m4a);
    // The short spelling is not accepted as an alias of aiff. An unknown extension yields no value
    // rather than a default type.
    EXPECT_EQ(audioFileTypeForExtension("aif"), std::nullopt);
    EXPECT_EQ(audioFileTypeForExtension(""), std::nullopt);
}

// --- resampling ----------------------------------------------------------------------------

struct RateCase {
    double from;
    double to;
};

class Resampling : public ::testing::TestWithParam<RateCase> {};

// Compares the decoded file with a tone computed directly at the target rate. This catches delay
// as well as distortion: at 16 kHz, a shift of one frame in a 1 kHz tone already gives an error of
// about 0.195.
TEST_P(Resampling, MatchesTheIdealToneAndKeepsTheLength) {
    const auto& c = GetParam();
    TempDir dir;
    auto path = dir / "tone.wav";
    // Float samples keep 16-bit rounding, about 0.00003 a sample, out of a comparison whose limit
    // is 0.0001.
    writeFile(path, toneBuffer(1000, {c.from, 1}, 1.0, 0.5f), AudioFileType::wav,
              PcmEncoding::float32);

    PcmBuffer out = decodeAudioFile(path, {c.to, 1});
    // One second of audio must give as many frames as the target rate, with one frame allowed for
    // rounding.
    EXPECT_NEAR(static_cast<double>(out.frameLength()), c.to, 1.0);
    auto ideal = test::sine(1000, c.to, out.frameLength(), 0.5f);
    float worst = 0;
    // One percent of a second at each end, 160 frames at 16 kHz, is left out of the comparison.
    auto edge = static_cast<std::size_t>(c.to * 0.01);  // the filter rings at the cut ends
    // Written as i + edge < length, because length - edge is unsigned and would wrap around if the
    // output were shorter than the edge.
    for (std::size_t i = edge; i + edge < out.frameLength(); ++i)
        worst = std::max(worst, std::abs(out.channel(0)[i] - ideal[i]));
    // The limit is relative to the peak: 0.0001 / 0.5 is 0.0002, or about -74 dB.
    EXPECT_LT(worst, 1e-4f) << "more than -74 dB of error against the ideal tone";
}

INSTANTIATE_TEST_SUITE_P(Rates, Resampling,
                         ::testing::Values(RateCase{48000, 16000}, RateCase{44100, 16000},
                                           RateCase{16000, 48000}, RateCase{22050, 44100}),
                         [](const auto& info) {
                             // Test names may not contain a dot, so the rates are cut to integers,
                             // as in 48000_to_16000.
                             return std::to_string(static_cast<int>(info.param.from)) + "_to_" +
                                    std::to_string(static_cast<int>(info.param.to));
                         });

TEST(Resampling, RemovesWhatTheNewRateCannotHold) {
    TempDir dir;
    auto path = dir / "high.wav";
    // 10 kHz is above the 8 kHz Nyquist limit of 16 kHz audio: kept, it would alias to 6 kHz.
    writeFile(path, toneBuffer(10000, {48000, 1}, 0.5, 0.5f), AudioFileType::wav,
              PcmEncoding::float32);
    PcmBuffer out = decodeAudioFile(path, {16000.0, 1});
    // Of the 8000 output frames, 800 are skipped at each end, where the tone's sudden start and
    // stop spread energy into the band that is kept. The limit of 0.0005 lies 60 dB below the
    // tone's peak of 0.5.
    EXPECT_LT(rms(out.samples(0).subspan(800, 6400)), 0.5 * 1e-3);
}

TEST(PcmConverter, BlockByBlockEqualsAllAtOnce) {
    PcmBuffer input = toneBuffer(1000, {48000, 2}, 0.5, 0.5f);
    // The right channel becomes a constant, so the average holds a tone of peak 0.25 around an
    // offset of 0.05. Their powers add: 0.25² / 2 + 0.05² is 0.03375, whose root is the expected
    // RMS of about 0.184.
    for (std::size_t i = 0; i < input.frameLength(); ++i) input.channel(1)[i] = 0.1f;
    PcmBuffer whole = PcmConverter::convertAll(input, {16000, 1});
    ASSERT_EQ(whole.frameLength(), 8000u);

    PcmConverter converter({48000, 2}, {16000, 1});
    // Room for more than the 8000 frames expected, so that surplus output shows up in the length
    // check.
    PcmBuffer joined({16000, 1}, 9000);
    for (std::size_t at = 0; at < input.frameLength();) {
        // At a ratio of 3 to 1, a block of 1024 frames comes to 341.33 output frames. The
        // converter therefore has to keep its fractional position and filter history between
        // calls, or the joined output would drift from the whole one. The last block holds the
        // remaining 448 frames.
        PcmBuffer block(input.format(), 1024);
        at += block.append(input, at);
        joined.append(converter.convert(block));
    }
    // Collects what the converter still holds after the last block; the length comparison depends
    // on it.
    joined.append(converter.flush());
    ASSERT_EQ(joined.frameLength(), whole.frameLength());
    for (std::size_t i = 0; i < whole.frameLength(); ++i)
        ASSERT_NEAR(joined.channel(0)[i], whole.channel(0)[i], 1e-6f) << i;
    // The mono mix is the channels' average: the 0.1 offset of one channel halves.
    EXPECT_NEAR(rms(whole.samples(0).subspan(1000, 6000)), std::sqrt(0.25 * 0.25 / 2 + 0.05 * 0.05),
                1e-3);

    // A block must have the input format given to the constructor. The next line shows that
    // fractional sample rates are refused on construction.
    EXPECT_THROW(converter.convert(PcmBuffer({44100, 2}, 16)), AudioError);
    EXPECT_THROW(PcmConverter({44100.5, 1}, {16000, 1}), AudioError);
}

// Changing the speed by plain resampling would shift the pitch too: at rate 1.5 the left channel's
// 440 Hz would become 660 Hz. Separate tones on the two channels also reveal any mix-up of the
// interleaved samples.
TEST(TempoChanger, ChangesTheLengthAndKeepsEachChannelsPitch) {
    // Interleaved stereo: 440 Hz on the left, 660 Hz on the right.
    const auto left = test::sine(440, 48000, 48000, 0.5f);
    const auto right = test::sine(660, 48000, 48000, 0.5f);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < left.size(); ++i)
        interleaved.insert(interleaved.end(), {left[i], right[i]});
    // 0.25 and 3 run as chains of stages.
    for (double rate : {0.25, 0.5, 0.8, 1.5, 2.0, 3.0}) {
        SCOPED_TRACE(rate);
        const auto out = TempoChanger::changeAll(interleaved, rate, {48000, 2});
        // The length must be exact and not approximate: 192000 frames at rate 0.25, 60000 at 0.8
        // and 16000 at 3.
        const auto frames = static_cast<std::size_t>(std::llround(48000 / rate));
        ASSERT_EQ(out.size(), 2 * frames);
        std::vector<float> channel[2];
        // Splits the channels again and leaves out a tenth at either end, so the frequency is
        // measured on the steady part.
        for (std::size_t i = frames / 10; i < frames - frames / 10; ++i)
            for (std::size_t c = 0; c < 2; ++c) channel[c].push_back(out[2 * i + c]);
        // Both tolerances are just under 1% of their tone.
        EXPECT_NEAR(zeroCrossingFrequency(channel[0], 48000), 440, 4);
        EXPECT_NEAR(zeroCrossingFrequency(channel[1], 48000), 660, 6);
    }
    // NaN needs its own case because every ordered comparison with it is false, so a test such as
    // rate <= 0 would let it pass. HUGE_VAL stands for infinity.
    for (double rate : {0.0, -1.0, std::nan(""), HUGE_VAL})
        EXPECT_EQ(errorKindOf([&] { TempoChanger(rate, {48000, 2}); }),
                  AudioError::Kind::invalidArgument);
}

// --- streaming reads and seeks -------------------------------------------------------------

TEST(AudioFileReader, BlockReadsEqualOneWholeRead) {
    TempDir dir;
    auto path = dir / "tone.flac";
    // 0.7 s at 44.1 kHz comes to about 33600 frames at 48 kHz, which is not a multiple of 777, so
    // the last read is a short one.
    writeFile(path, toneBuffer(440, {44100, 2}, 0.7, 0.5f), AudioFileType::flac);

    PcmBuffer whole = decodeAudioFile(path, {48000.0, 2});
    AudioFileReader reader(path, {48000.0, 2});
    // The ten spare frames let surplus output show as a wrong length.
    PcmBuffer joined(reader.processingFormat(), whole.frameLength() + 10);
    PcmBuffer block(reader.processingFormat(), 1000);
    for (;;) {
        // The block is reused, so it is emptied first; its length after the read then speaks for
        // that read alone.
        block.setFrameLength(0);
        // The request is smaller than the block's capacity of 1000, so the argument must limit the
        // read and not the space available.
        std::size_t n = reader.read(block, 777);
        if (n == 0) break;
        EXPECT_EQ(block.frameLength(), n);
        joined.append(block);
    }
    // The samples are compared for exact equality, since the size of the reads must not influence
    // decoding or resampling at all.
    ASSERT_EQ(joined.frameLength(), whole.frameLength());
    for (int c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < whole.frameLength(); ++i)
            ASSERT_EQ(joined.channel(c)[i], whole.channel(c)[i])
                << "channel " << c << " frame " << i;
    EXPECT_EQ(reader.read(block, 100), 0u) << "the end stays the end";
}

// A long file read a block at a time keeps about a block in memory, also when the reads end
// inside a packet's frames (an MP3 packet holds 1,152, a Vorbis one a varying count).
class LongRead : public ::testing::TestWithParam<AudioFileType> {};

TEST_P(LongRead, HoldsAboutOneBlockWhateverTheLength) {
    TempDir dir;
    auto path = dir / ("talk." + std::string(fileExtension(GetParam())));
    // Twenty seconds at 16 kHz are 320000 frames, far above the limit checked at the end, so a
    // reader that kept the whole decoded file would fail.
    writeFile(path, toneBuffer(220, {16000, 1}, 20.0, 0.5f), GetParam());
    AudioFileReader reader(path);
    constexpr std::size_t blockFrames = 1000;
    PcmBuffer block(reader.processingFormat(), blockFrames);
    std::size_t read = 0, mostHeld = 0;
    for (;;) {
        block.setFrameLength(0);
        const auto n = reader.read(block, blockFrames);
        if (n == 0) break;
        read += n;
        // Sampled after every read that delivers frames, when what remains is what the reader
        // carries over to the next call. The limit below works out to 10192 frames, about 3% of
        // the audio.
        mostHeld = std::max(mostHeld, reader.heldFrames());
    }
    // At least, not exactly, because lossy codecs may pad the end.
    EXPECT_GE(read, 16000u * 20);
    // A block and the packet that completed it, twice over at most.
    EXPECT_LE(mostHeld, 2 * (blockFrames + 4096));
}

INSTANTIATE_TEST_SUITE_P(Types, LongRead,
                         ::testing::Values(AudioFileType::wav, AudioFileType::mp3,
                                           AudioFileType::ogg, AudioFileType::m4a),
                         [](const auto& info) { return std::string(fileExtension(info.param)); });

struct SeekCase {
    AudioFileType type;
    float tolerance;  // 0: the samples after the seek are bit-identical to a full decode
};

class Seeking : public ::testing::TestWithParam<SeekCase> {};

// Decodes the file once from the start as a reference, then seeks with a fresh reader for each
// time and compares up to 2400 frames at the matching position.
TEST_P(Seeking, StartsExactlyAtTheAskedTime) {
    const auto& c = GetParam();
    TempDir dir;
    auto path = dir / ("sweep." + std::string(fileExtension(c.type)));
    // A tone whose frequency rises, so a sample offset shows as a mismatch.
    AudioFormat format{48000, 1};
    PcmBuffer audio(format, 96000);
    // Declares all frames as filled before they are written directly through the channel pointer.
    audio.setFrameLength(96000);
    for (std::size_t i = 0; i < 96000; ++i) {
        double t = static_cast<double>(i) / 48000;
        // The phase 200t + 300t² means a frequency of 200 + 600t, rising from 200 Hz to 1400 Hz
        // over the two seconds. A steady tone would match itself again after a shift of one full
        // period.
        audio.channel(0)[i] =
            0.5f * static_cast<float>(std::sin(2 * M_PI * (200 * t + 300 * t * t)));
    }
    writeFile(path, audio, c.type);
    PcmBuffer whole = decodeAudioFile(path);

    // Covers a seek to the very start and one close to the end; 1.9 s is frame 91200 of 96000.
    for (double at : {1.25, 0.5, 0.0, 1.9}) {
        AudioFileReader reader(path);
        // Moves the reader on by 0.1 s, so that seeking to 0.0 really has to go back. The
        // temporary buffer lives until the end of this statement.
        reader.read(*std::make_unique<PcmBuffer>(format, 4800), 4800);  // not at the start
        reader.seek(at);
        // Rounds instead of truncating, because a product such as 1.9 * 48000 may land just below
        // the whole number.
        auto first = static_cast<std::size_t>(std::llround(at * 48000));
        EXPECT_EQ(reader.framePosition(), static_cast<std::int64_t>(first));
        PcmBuffer after(format, 2400);
        reader.read(after, 2400);
        // Without this check, an empty read would skip the loop and pass with a worst error of 0.
        ASSERT_GT(after.frameLength(), 0u);
        float worst = 0;
        for (std::size_t i = 0; i < after.frameLength() && first + i < whole.frameLength(); ++i)
            worst = std::max(worst, std::abs(after.channel(0)[i] - whole.channel(0)[first + i]));
        EXPECT_LE(worst, c.tolerance) << "seek to " << at;
    }
}

// Uncompressed and FLAC audio must match exactly. Lossy decoders build on preceding packets, so a
// restart in mid-stream may differ slightly. The tolerance still exposes an offset: at 1.25 s the
// tone is at 950 Hz, where one frame changes a sample by up to about 0.062.
INSTANTIATE_TEST_SUITE_P(
    Types, Seeking,
    ::testing::Values(SeekCase{AudioFileType::wav, 0.0f}, SeekCase{AudioFileType::flac, 0.0f},
                      SeekCase{AudioFileType::aiff, 0.0f}, SeekCase{AudioFileType::mp3, 0.05f},
                      SeekCase{AudioFileType::m4a, 0.05f}, SeekCase{AudioFileType::ogg, 0.05f}),
    [](const auto& info) { return std::string(fileExtension(info.param.type)); });

TEST(AudioFileReader, MixesChannelsDownToTheirAverage) {
    TempDir dir;
    auto path = dir / "three.wav";
    PcmBuffer audio(AudioFormat{16000, 3}, 1600);
    audio.setFrameLength(1600);
    // The plain average is (0.3 + 0.6 - 0.3) / 3 = 0.2. The levels differ, so dropping a channel
    // or weighting the channels unequally would give another value.
    const float levels[] = {0.3f, 0.6f, -0.3f};
    for (int c = 0; c < 3; ++c) std::fill_n(audio.channel(c), 1600, levels[c]);
    writeFile(path, audio, AudioFileType::wav, PcmEncoding::float32);

    // With no rate given, the file's own is kept, which is why the length stays at 1600 frames.
    PcmBuffer mono = decodeAudioFile(path, {std::nullopt, 1});
    ASSERT_EQ(mono.frameLength(), 1600u);
    for (float s : mono.samples(0)) ASSERT_NEAR(s, 0.2f, 1e-6f);
}

// --- failures ------------------------------------------------------------------------------

TEST(AudioFileErrors, DamagedAndForeignFilesGiveClearErrors) {
    TempDir dir;
    auto wav = dir / "good.wav";
    writeFile(wav, toneBuffer(440, {48000, 1}, 0.5, 0.5f), AudioFileType::wav);
    auto m4a = dir / "good.m4a";
    writeFile(m4a, toneBuffer(440, {48000, 1}, 0.5, 0.5f), AudioFileType::m4a);

    // Copies the first keep bytes of a file to a new name. keep must not exceed the source's size,
    // since that many bytes are read from the vector. The temporary stream closes at the end of
    // its statement, so the copy is complete when the path is returned.
    auto cut = [&](const std::filesystem::path& from, const std::string& name, std::size_t keep) {
        auto bytes = bytesOf(from);
        std::ofstream(dir / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(keep));
        return dir / name;
    };
    // The extension fits but the content does not, so the name alone must not decide what counts
    // as audio.
    auto text = dir / "notes.wav";
    std::ofstream(text) << "These are meeting notes, not audio.\n";

    // The 30-byte WAV ends inside its fmt chunk, which runs to byte 36, so its format is
    // incomplete. The directory does exist, and so it counts as unreadable and not as missing.
    struct Case {
        std::filesystem::path path;
        AudioError::Kind kind;
    } cases[] = {
        {dir / "missing.wav", AudioError::Kind::fileNotFound},
        {text, AudioError::Kind::unreadableFile},
        {cut(wav, "header.wav", 30), AudioError::Kind::unreadableFile},
        {cut(m4a, "half.m4a", std::filesystem::file_size(m4a) / 2),
         AudioError::Kind::unreadableFile},
        {dir.path(), AudioError::Kind::unreadableFile},
    };
    // Probing and opening must agree on the kind of error for each path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        EXPECT_EQ(errorKindOf([&] { probeAudioFile(c.path); }), c.kind);
        EXPECT_EQ(errorKindOf([&] { AudioFileReader reader(c.path); }), c.kind);
    }

    // The loop above already requires this file to be refused, so here just the wording is
    // checked.
    try {
        AudioFileReader reader(text);
    } catch (const AudioError& e) {
        // Finding the text at position 0 makes this a prefix test; the detail inside the brackets
        // is left open.
        EXPECT_EQ(e.description().rfind("The file \"notes.wav\" could not be read as audio (", 0),
                  0u)
            << e.description();
        EXPECT_EQ(e.description().find(dir.path().string()), std::string::npos)
            << "no full paths in messages";
    }
}

TEST(AudioFileErrors, ATruncatedWavGivesTheAudioItStillHolds) {
    TempDir dir;
    auto wav = dir / "long.wav";
    writeFile(wav, toneBuffer(440, {48000, 1}, 1.0, 0.5f), AudioFileType::wav);
    auto bytes = bytesOf(wav);
    auto cutPath = dir / "cut.wav";
    // Keeps a 44-byte header and 12000 two-byte samples. The header still announces the full 48000
    // frames, so the reader has to stop at the real end of the data and return the 0.25 s that is
    // there.
    std::ofstream(cutPath, std::ios::binary).write(bytes.data(), 44 + 2 * 12000);

    PcmBuffer audio = decodeAudioFile(cutPath);
    EXPECT_EQ(audio.frameLength(), 12000u);
}

// A recording cut by a kill (the out-of-memory killer, a crash, a forced logout) keeps every
// frame handed to write() before it, in a WAV file a reader takes as it is.
struct KillCase {
    // Becomes part of the test's name, so it must be unique and alphanumeric.
    const char* name;
    PcmEncoding encoding;
    double seconds;  // audio written, in 10 ms blocks as the microphone delivers it
};

class KilledRecording : public ::testing::TestWithParam<KillCase> {};

// A child process records and is killed while its writer is still open, so neither finish() nor
// the writer's destructor runs. The parent then checks the file that is left behind.
TEST_P(KilledRecording, KeepsWhatWasWrittenInAReadableWav) {
    const auto& c = GetParam();
    TempDir dir;
    const auto path = dir / "take.wav";
    const AudioFormat format{48000, 1};
    // Built before the fork, so both processes have it: the child as its source, the parent for
    // the expected length.
    const PcmBuffer audio = toneBuffer(440, format, c.seconds, 0.5f);

    // The pipe tells the parent when the last write() has returned. Killing the child after a
    // fixed delay instead could hit it in the middle of writing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return from this block, or it would go on running the test program as a
    // second copy. It ends through _exit or the parent's signal.
    if (child == 0) {
        ::close(ready[0]);
        AudioFileWriter writer(path, {AudioFileType::wav, format, c.encoding, 0});
        for (std::size_t at = 0; at < audio.frameLength();) {
            // 480 frames are 10 ms at 48 kHz.
            PcmBuffer block(format, 480);
            at += block.append(audio, at);
            writer.write(block);
        }
        // Everything is handed over: tell the parent, then wait to be killed.
        if (::write(ready[1], "W", 1) != 1) ::_exit(2);
        // pause() returns after a handled signal, hence the loop.
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char seen = 0;
    // The parent has closed its own copy of the write end, so if the child ends early this read
    // returns 0 instead of blocking forever.
    const bool signalled = ::read(ready[0], &seen, 1) == 1;
    ::kill(child, SIGKILL);
    // Waiting reaps the child and makes sure it is gone before its file is examined.
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // Comes after the kill, the wait and the close, so a failure here leaves no process or
    // descriptor behind.
    ASSERT_TRUE(signalled) << "the child ended before it was killed";

    const auto bytes = bytesOf(path);
    ASSERT_GE(bytes.size(), 44u) << "the header is on disk";
    EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
    EXPECT_EQ(std::string(bytes.data() + 8, 4), "WAVE");
    // With no finish() to correct the header, its size must already be right when the constructor
    // or the last write() returns.
    EXPECT_EQ(le(bytes, 4, 4) + 8, bytes.size()) << "RIFF size covers the whole file";

    const auto info = probeAudioFile(path);
    EXPECT_EQ(info.container, "wav");
    EXPECT_NEAR(info.duration, c.seconds, 1e-6);
    const PcmBuffer back = decodeAudioFile(path);
    EXPECT_EQ(back.frameLength(), audio.frameLength());
}

// NothingYet makes no write() call, so the constructor alone must leave a valid, empty WAV on
// disk. FirstBlocks stops after 5 blocks, and the three-second cases after 300.
INSTANTIATE_TEST_SUITE_P(
    Moments, KilledRecording,
    ::testing::Values(KillCase{"NothingYet", PcmEncoding::float32, 0.0},
                      KillCase{"FirstBlocks", PcmEncoding::float32, 0.05},
                      KillCase{"SecondsIn", PcmEncoding::float32, 3.0},
                      KillCase{"SecondsInInt16", PcmEncoding::int16, 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refusal comes from the constructor, before any audio is written, except for the mismatched
// buffer, which write() refuses.
TEST(AudioFileWriter, RefusesWhatTheTypeCannotHoldAndMismatchedBuffers) {
    TempDir dir;
    EXPECT_EQ(errorKindOf([&] {
                  AudioFileWriter(dir / "x.mp3", {AudioFileType::mp3, {44100, 3}});
              }),
              AudioError::Kind::unsupportedFormat);
    // 7000 Hz is not among the sample rates AAC defines.
    EXPECT_EQ(errorKindOf([&] {
                  AudioFileWriter(dir / "x.m4a", {AudioFileType::m4a, {7000, 1}});
              }),
              AudioError::Kind::unsupportedFormat);
    EXPECT_EQ(errorKindOf([&] {
                  AudioFileWriter(dir / "x.wav", {AudioFileType::wav, {44100.5, 1}});
              }),
              AudioError::Kind::unsupportedFormat);
    // A missing target folder counts as a failure to encode and not as fileNotFound, the kind
    // given for a missing input.
    EXPECT_EQ(
        errorKindOf([&] {
            AudioFileWriter(dir / "no-such-folder" / "x.wav", {AudioFileType::wav, {16000, 1}});
        }),
        AudioError::Kind::encodeFailed);

    // A refused buffer must leave the writer usable and add nothing to the file: the valid 0.1 s
    // afterwards gives exactly 1600 frames.
    AudioFileWriter writer(dir / "y.wav", {AudioFileType::wav, {16000, 1}});
    EXPECT_EQ(errorKindOf([&] {
                  writer.write(toneBuffer(440, {48000, 1}, 0.1, 0.5f));
              }),
              AudioError::Kind::invalidArgument);
    writer.write(toneBuffer(440, {16000, 1}, 0.1, 0.5f));
    writer.finish();
    EXPECT_EQ(decodeAudioFile(dir / "y.wav").frameLength(), 1600u);
}

// A refused rate, tempo or format is named in the sentence as it was asked for ("44100.5",
// "48000"), not as a fixed six-decimal print of a double.
TEST(AudioFileErrors, RefusedNumbersReadAsTheyWereAsked) {
    TempDir dir;
    const auto wav = dir / "tone.wav";
    writeFile(wav, toneBuffer(440, {16000, 1}, 0.1, 0.5f), AudioFileType::wav);
    AudioFileWriter writer(dir / "out.wav", {AudioFileType::wav, {16000, 1}});
    PcmConverter converter({44100, 1}, {16000, 1});
    // The cases call the converter and writer above by reference, so those must outlive the table.
    const struct {
        const char* name;
        std::function<void()> fn;
        // The complete sentence, compared for equality, so any change to the wording of these
        // messages has to be made here as well.
        std::string said;
    } cases[] = {
        {"buffer", [] { PcmBuffer({-8000, 1}, 16); },
         "Invalid audio argument: format (sample rate -8000, 1 channels)."},
        {"converter input", [] { PcmConverter({44100.5, 1}, {16000, 1}); },
         "Invalid audio argument: input format (44100.5 Hz, 1 channels)."},
        {"converter buffer", [&] { converter.convert(PcmBuffer({48000, 2}, 16)); },
         "Invalid audio argument: buffer format (48000 Hz, 2 channels)."},
        {"tempo", [] { TempoChanger(-1.5, {48000, 2}); }, "Invalid audio argument: tempo (-1.5)."},
        {"tempo format", [] { TempoChanger(1.5, {22050.25, 2}); },
         "Invalid audio argument: tempo format (22050.25 Hz, 2 channels)."},
        {"reader rate", [&] { AudioFileReader(wav, {.sampleRate = 8000.5}); },
         "Invalid audio argument: output rate (sample rate 8000.5)."},
        {"writer format",
         [&] { AudioFileWriter(dir / "x.wav", {AudioFileType::wav, {44100.5, 1}}); },
         "Unsupported audio format wav (sample rate 44100.5, 1 channels)."},
        {"writer buffer", [&] { writer.write(toneBuffer(440, {48000, 1}, 0.1, 0.5f)); },
         "Invalid audio argument: buffer format (48000 Hz, 1 channels)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fn();
            ADD_FAILURE() << "no AudioError thrown";
        } catch (const AudioError& e) {
            EXPECT_EQ(e.description(), c.said);
        }
    }
}

TEST(ExportToWav, ConvertsACompressedFileAndCleansUpAfterAFailure) {
    TempDir dir;
    auto mp3 = dir / "voice.mp3";
    writeFile(mp3, toneBuffer(440, {44100, 2}, 1.0, 0.5f), AudioFileType::mp3);

    // The export takes no format: sample rate and channel count must carry over from the source,
    // and the samples become 16-bit PCM.
    exportToWav(mp3, dir / "voice.wav");
    auto info = probeAudioFile(dir / "voice.wav");
    ASSERT_TRUE(info.audioTrack);
    EXPECT_EQ(info.audioTrack->codec, "pcm_s16le");
    EXPECT_EQ(info.audioTrack->sampleRate, 44100);
    EXPECT_EQ(info.audioTrack->channelCount, 2);
    PcmBuffer audio = decodeAudioFile(dir / "voice.wav", {std::nullopt, 1});
    // Measures from about 0.23 s to 0.68 s, away from the padding that MP3 adds at the ends.
    EXPECT_NEAR(zeroCrossingFrequency(audio.samples(0).subspan(10000, 20000), 44100), 440, 1.0);

    auto broken = dir / "broken.mp3";
    std::ofstream(broken) << "not audio";
    EXPECT_THROW(exportToWav(broken, dir / "broken.wav"), AudioError);
    // A failed export must not leave an output file behind, since its mere presence could be taken
    // for success.
    EXPECT_FALSE(std::filesystem::exists(dir / "broken.wav"));
}

}  // namespace
}  // namespace velto::platform::audio
