/*
 * Checks the conversion of audio from buffers, raw samples, sample buffers and files to the
 * converter's target format, 16 kHz mono float unless told otherwise, and the bytes of the WAV
 * encoder. Inputs are mostly synthetic tones or number patterns whose converted values can be
 * computed separately, so results are compared by length, by sample value or by error. The helpers
 * build planar buffers, measure level, capture a thrown converter error and read little-endian
 * fields. Each test makes its own converter, but the logging test also changes the logger's shared
 * minimum level and sets it to info before its checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "tests/Sonaro/SonaroTestSupport.h"

using namespace sonaro;
using namespace sonaro::testing;

namespace {

// Copies each vector into its own channel of a new float buffer. There must be at least one
// channel, and all must be as long as the first, because that length sizes the buffer while each
// copy uses its own vector's length.
AudioPCMBuffer planar(double rate, const std::vector<std::vector<float>>& channels) {
    auto b = AudioPCMBuffer::make(AudioFormat::standard(rate, static_cast<std::uint32_t>(channels.size())),
                                  static_cast<std::uint32_t>(channels[0].size()));
    b->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
    for (std::uint32_t c = 0; c < channels.size(); ++c)
        std::memcpy(b->floatChannel(c), channels[c].data(), channels[c].size() * sizeof(float));
    return std::move(*b);
}

// Root mean square over the half-open range [from, to). The range must not be empty, since the sum
// is divided by its length.
double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
    double s = 0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<double>(v[i]) * v[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// Runs `f` and hands back the converter error it throws, so a test can check its kind or text. If
// nothing is thrown, the failure is recorded without ending the test and a failedToCreateBuffer
// error is returned, which differs from the kinds the callers expect. Exceptions of other types
// pass through.
template <class F>
AudioConverterError converterError(F&& f) {
    try {
        f();
    } catch (const AudioConverterError& e) {
        return e;
    }
    ADD_FAILURE() << "no AudioConverterError";
    return AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened to unsigned before the shift, because a byte promotes to int and a
    // value of 128 or more shifted by 24 would reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Joins two little-endian bytes as an int, then narrows to get the sign: 0x01, 0x80 gives 0x8001,
// which is -32767.
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

TEST(AudioConverter, TargetFormatBuffersAreCopiedSampleForSample) {
    const AudioConverter converter;
    EXPECT_EQ(converter.targetFormat(), AudioFormat::standard(16000, 1));
    const auto samples = sine(300, 16000, 1234);
    auto buffer = AudioPCMBuffer::mono(samples, 16000);
    EXPECT_TRUE(converter.isTargetFormat(buffer.format()));
    EXPECT_EQ(converter.resampleBuffer(buffer), samples);
    buffer.setFrameLength(0);
    EXPECT_TRUE(converter.resampleBuffer(buffer).empty());
    EXPECT_FALSE(converter.isTargetFormat(AudioFormat::standard(16000, 2)));
    // Rate and channel count match here, so the sample type alone must rule the format out.
    EXPECT_FALSE(converter.isTargetFormat(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000, 1, false)));
}

TEST(AudioConverter, StereoAt48kBecomesMonoAt16kWithTheToneIntact) {
    const AudioConverter converter;
    const auto left = sine(1000, 48000, 48000, 0.5f), right = sine(1000, 48000, 48000, 0.5f);
    const auto out = converter.resampleBuffer(planar(48000, {left, right}));
    EXPECT_EQ(out.size(), 16000u);
    const auto expected = sine(1000, 16000, out.size(), 0.5f);
    // Samples 500 in from either end are compared, leaving the edges of the resampled signal out
    // of the tolerance check.
    for (std::size_t i = 500; i < out.size() - 500; i += 37) ASSERT_NEAR(out[i], expected[i], 2e-3) << i;

    // Opposite channels cancel when mixed down; interleaved int16 input converts as well.
    const auto opposite = converter.resampleBuffer(planar(48000, {left, sine(1000, 48000, 48000, -0.5f)}));
    EXPECT_LT(rms(opposite, 0, opposite.size()), 1e-6);
    auto ints = AudioPCMBuffer::make(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 48000, 2, true), 4800);
    ints->setFrameLength(4800);
    for (std::uint32_t i = 0; i < 4800; ++i) {
        // Interleaved layout: each channel's samples lie two apart, hence the index i * 2 from
        // that channel's own start.
        ints->int16Channel(0)[i * 2] = static_cast<std::int16_t>(std::lround(left[i] * 32767));
        ints->int16Channel(1)[i * 2] = static_cast<std::int16_t>(std::lround(left[i] * 32767));
    }
    const auto fromInts = converter.resampleBuffer(*ints);
    ASSERT_EQ(fromInts.size(), 1600u);
    // The 4800 frames are the first tenth of a second of the same tone, so the earlier `expected`
    // values still apply.
    for (std::size_t i = 200; i < 1400; i += 13) ASSERT_NEAR(fromInts[i], expected[i], 3e-3) << i;
}

TEST(AudioConverter, ManyChannelsAreAveragedAndLinearlyInterpolated) {
    const AudioConverter converter;
    std::vector<std::vector<float>> channels(6, std::vector<float>(48000));
    for (std::uint32_t c = 0; c < 6; ++c)
        for (std::size_t i = 0; i < 48000; ++i) channels[c][i] = static_cast<float>((i * 7 + c * 13) % 101) / 100.0f - 0.5f;
    auto average = [&](std::size_t i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < 6; ++c) sum += channels[c][i];
        // Multiplies by the reciprocal instead of dividing by 6, as the two can round differently
        // and the results are compared for exact equality.
        return sum * (1.0f / 6.0f);
    };
    const auto out = converter.resampleBuffer(planar(48000, channels));
    ASSERT_EQ(out.size(), 16000u);
    // At 48000 to 16000 the step is exactly 3 frames, so output i lands on input frame 3 * i and
    // no interpolation blurs the comparison.
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], average(3 * i)) << i;

    // With equal rates the frame count stays at 48000 and just the averaging of channels remains.
    const auto same = converter.convertBuffer(planar(16000, channels), AudioFormat::standard(16000, 1));
    ASSERT_EQ(same.size(), 48000u);
    for (std::size_t i = 0; i < same.size(); i += 101) ASSERT_EQ(same[i], average(i));

    // Upsampling: the position of the last output falls on the last frame, which is copied;
    // positions between frames interpolate.
    std::vector<std::vector<float>> three(3, std::vector<float>{0.0f, 3.0f});
    const auto up = converter.manualResample(planar(8000, three), AudioFormat::standard(16000, 1));
    // Output i sits at input position i / 2: 0 gives 0.0, 0.5 gives the midpoint 1.5, 1 gives 3.0,
    // and 1.5 has no following frame to blend with, so it repeats 3.0.
    EXPECT_EQ(up, (std::vector<float>{0.0f, 1.5f, 3.0f, 3.0f}));
}

TEST(AudioConverter, ResampleSamplesPassesThroughWhatNeedsNoWork) {
    const AudioConverter converter;
    EXPECT_TRUE(converter.resampleSamples({}, 44100).empty());
    const std::vector<float> x{0.1f, 0.2f, 0.3f};
    EXPECT_EQ(converter.resampleSamples(x, 16000), x);
    EXPECT_EQ(converter.resampleSamples(sine(440, 44100, 44100), 44100).size(), 16000u);
    EXPECT_EQ(converterError([&] { converter.resampleSamples(x, -5); }).kind,
              AudioConverterError::Kind::failedToCreateSourceFormat);
    const AudioConverter to24k(AudioFormat::standard(24000, 1));
    // A tenth of a second is 1600 samples at 16000 and 2400 at 24000, so the constructor's format
    // sets the output rate.
    EXPECT_EQ(to24k.resampleSamples(sine(440, 16000, 1600), 16000).size(), 2400u);
}

TEST(AudioConverter, SampleBuffersAndTheirErrors) {
    const AudioConverter converter;
    const auto tone = sine(1000, 48000, 960, 0.25f);
    // One stereo frame takes 8 bytes: left at i * 8 and right 4 bytes later, both holding the same
    // tone.
    std::vector<std::uint8_t> bytes(tone.size() * 4 * 2);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        std::memcpy(&bytes[i * 8], &tone[i], 4);
        std::memcpy(&bytes[i * 8 + 4], &tone[i], 4);
    }
    const AudioStreamBasicDescription stereo{48000, AudioCommonFormat::pcmFormatFloat32, 2, true};
    const AudioSampleBuffer good(stereo, bytes, 960);
    const auto pcm = converter.makePCMBuffer(good);
    EXPECT_EQ(pcm.frameLength(), 960u);
    // Stepping by the stride reaches frame 5 of the right channel whatever the buffer's layout.
    EXPECT_EQ(pcm.floatChannel(1)[pcm.stride() * 5], tone[5]);
    EXPECT_EQ(converter.resampleSampleBuffer(good).size(), 320u);

    const AudioSampleBuffer noFormat(std::nullopt, bytes, 960);
    auto e = converterError([&] { converter.makePCMBuffer(noFormat); });
    EXPECT_EQ(e.description(), "Sample buffer is missing a valid audio format description.");
    const AudioSampleBuffer badFormat(AudioStreamBasicDescription{0, AudioCommonFormat::pcmFormatFloat32, 2, true}, bytes, 960);
    EXPECT_EQ(converterError([&] { converter.makePCMBuffer(badFormat); }).kind,
              AudioConverterError::Kind::failedToCreateSourceFormat);
    // 960 stereo float frames need 7680 bytes; with 100 the format is accepted and the copy of the
    // samples is what fails.
    const AudioSampleBuffer shortData(stereo, std::vector<std::uint8_t>(100), 960);
    e = converterError([&] { converter.resampleSampleBuffer(shortData); });
    EXPECT_EQ(e.description(), "Failed to copy samples from CMSampleBuffer (status: -12731)");
    // No frames and no bytes is valid input and gives an empty result, not an error.
    const AudioSampleBuffer empty(stereo, {}, 0);
    EXPECT_TRUE(converter.resampleSampleBuffer(empty).empty());

    EXPECT_EQ(AudioConverterError::conversionFailed(std::nullopt).description(), "Audio conversion failed: Unknown error");
    EXPECT_EQ(AudioConverterError::conversionFailed("bad input").description(), "Audio conversion failed: bad input");
    EXPECT_EQ(AudioConverterError(AudioConverterError::Kind::failedToCreateConverter).description(),
              "Failed to create audio converter");
    EXPECT_EQ(AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer).description(),
              "Failed to create conversion buffer");
    EXPECT_EQ(AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat).description(),
              "Failed to create a source audio format description for CMSampleBuffer.");
}

TEST(AudioConverter, FilesAreReadWholeThroughTheDecoder) {
    const AudioConverter converter;
    // The opener decides by file name alone, so the paths below need not exist on disk. Its file
    // holds 66150 frames, 1.5 seconds at 44100, which becomes 24000 samples.
    ScopedAudioOpener opener([](const std::filesystem::path& p) -> std::unique_ptr<AudioFile> {
        if (p.filename() == "missing.wav") throw velto::rt::GenericError("The file doesn't exist.");
        return std::make_unique<GeneratedAudioFile>(44100, 2, 44100 * 3 / 2);
    });
    EXPECT_EQ(converter.resampleAudioFile("/recordings/long.m4a").size(), 24000u);
    try {
        converter.resampleAudioFile("/recordings/missing.wav");
        FAIL();
    } catch (const velto::rt::GenericError& e) {
        // The opener's error must arrive with its own type and text; wrapped in an
        // AudioConverterError it would miss this catch.
        EXPECT_EQ(e.description(), "The file doesn't exist.");
    }
}

TEST(AudioConverter, DebugLinesDescribeTheConversion) {
    LogCapture logs;
    velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::debug);
    const AudioConverter converter(std::nullopt, true);
    converter.resampleBuffer(planar(48000, {std::vector<float>(4800, 0.1f)}));
    // Three channels take the manual resampling path, which logs a line of its own.
    converter.resampleBuffer(planar(48000, std::vector<std::vector<float>>(3, std::vector<float>(48, 0.1f))));
    converter.resampleBuffer(planar(32000, {std::vector<float>(3200, 0.1f)}));
    velto::rt::Logger::setMinimumLevel(velto::rt::LogLevel::info);
    EXPECT_TRUE(logs.contains("Audio conversion: 4800 samples → 1600 samples, ratio: 0.333"));
    // The ratio is the shortest number that reads back as it, with no padding zeros.
    EXPECT_TRUE(std::any_of(logs.records.begin(), logs.records.end(), [](const auto& r) {
        // Compares the whole message, so a ratio written as "0.500" would not match.
        return r.message == "Audio conversion: 3200 samples → 1600 samples, ratio: 0.5";
    }));
    EXPECT_TRUE(logs.contains("Manual resampling: 3 channels → mono, 48000.0Hz → 16000.0Hz"));
}

TEST(AudioWAV, HeaderAndNormalisedSamples) {
    const auto bytes = AudioWAV::data({0.25f, -0.5f}, 24000);
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes: 48 - 8 = 40.
    EXPECT_EQ(u32(bytes, 4), 40u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(bytes, 16), 16u);
    EXPECT_EQ(s16(bytes, 20), 1);
    EXPECT_EQ(s16(bytes, 22), 1);
    EXPECT_EQ(u32(bytes, 24), 24000u);
    EXPECT_EQ(u32(bytes, 28), 48000u);
    EXPECT_EQ(s16(bytes, 32), 2);
    EXPECT_EQ(s16(bytes, 34), 16);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32(bytes, 40), 4u);
    // Samples are scaled by the peak, here 0.5: 0.25 becomes 0.5, and 0.5 * 32767 = 16383.5 is cut
    // to 16383, while -0.5 becomes -1.0 and so -32767.
    EXPECT_EQ(s16(bytes, 44), 16383);
    EXPECT_EQ(s16(bytes, 46), -32767);

    const auto empty = AudioWAV::data({}, 16000);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32(empty, 4), 36u);
    EXPECT_EQ(u32(empty, 40), 0u);

    const auto silence = AudioWAV::data({0.0f, 0.0f, 0.0f}, 16000);
    // A peak of zero must not be divided by; silence stays zero.
    for (std::size_t i = 44; i < silence.size(); ++i) EXPECT_EQ(silence[i], 0);

    // A NaN peak leaves the samples as they are: 1.0 and above and NaN are full scale.
    const auto raw = AudioWAV::data({std::nanf(""), 2.0f, -3.0f, 0.5f}, 16000);
    EXPECT_EQ(s16(raw, 44), 32767);
    EXPECT_EQ(s16(raw, 46), 32767);
    EXPECT_EQ(s16(raw, 48), -32767);
    // 0.5 keeps its value here; scaled by a peak of 3 it would come out near 5461.
    EXPECT_EQ(s16(raw, 50), 16383);
    // The byte rate is worked out from the fractional rate: 22050.5 * 2 = 44101, where cutting the
    // rate first would give 44100.
    EXPECT_EQ(u32(AudioWAV::data({1.0f}, 22050.5), 28), 44101u);
}
