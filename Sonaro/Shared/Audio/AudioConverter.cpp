/*
 * Turns PCM buffers, files, sample arrays and media sample buffers into float samples at a target
 * rate, 16 kHz mono unless another format is given, and packs samples into WAV bytes. Input that
 * needs converting goes through convertBuffer, which uses the library resampler for one or two
 * channels and hands three or more to manualResample. Files and media sample buffers are first
 * gathered into one PCM buffer. Problems detected here are thrown as AudioConverterError.
 */
#include "Sonaro/Shared/Audio/AudioConverter.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "Sonaro/Shared/Audio/AudioFile.h"
#include "platform/dsp/Resampler.h"
#include "platform/dsp/Vector.h"
#include "runtime/Text.h"

namespace sonaro {

namespace dsp = velto::platform::dsp;

std::string AudioConverterErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::conversionFailed:
            return "Audio conversion failed: " + (underlyingDescription ? *underlyingDescription : std::string("Unknown error"));
        case Kind::sampleBufferCopyFailed:
            return "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")";
        case Kind::failedToCreateConverter: return "Failed to create audio converter";
        case Kind::failedToCreateBuffer: return "Failed to create conversion buffer";
        case Kind::sampleBufferFormatMissing: return "Sample buffer is missing a valid audio format description.";
        case Kind::failedToCreateSourceFormat:
            return "Failed to create a source audio format description for CMSampleBuffer.";
    }
    return {};
}

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? *targetFormat : AudioFormat::standard(16000, 1)), debug_(debug) {}

// All four properties have to match before samples may be copied unconverted; a difference in
// interleaving alone is enough to take the conversion path.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    return format.sampleRate() == targetFormat_.sampleRate() && format.channelCount() == targetFormat_.channelCount() &&
           format.commonFormat() == targetFormat_.commonFormat() && format.isInterleaved() == targetFormat_.isInterleaved();
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPCMBuffer& buffer) const {
    if (isTargetFormat(buffer.format())) {
        const float* channel = buffer.floatChannel(0);
        // A missing float channel or a buffer without frames gives an empty result, not an error.
        if (!channel || buffer.frameLength() == 0) return {};
        std::vector<float> out(buffer.frameLength());
        // Steps through channel 0 by the buffer's stride, so the result is contiguous whatever the
        // spacing in the source.
        dsp::stridedCopy(channel, static_cast<std::ptrdiff_t>(buffer.stride()), out.data(), 1, out.size());
        return out;
    }
    return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& destination) const {
    const auto& input = buffer.format();
    if (input.channelCount() >= 3) return manualResample(buffer, destination);
    const double ratio = destination.sampleRate() / input.sampleRate();
    const double estimate = std::ceil(static_cast<double>(buffer.frameLength()) * ratio);
    // The estimate serves only as a range check. The negated test also catches NaN, as from 0
    // frames at an input rate of 0, and 4294967296 is the first count that no longer fits in 32
    // bits.
    if (!(estimate >= 0) || estimate >= 4294967296.0) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);

    // Channel reduction: a mono destination hears both channels equally; otherwise channel 0
    // of the result is channel 0 of the input.
    std::vector<float> source = buffer.channelAsFloat(0);
    if (input.channelCount() == 2 && destination.channelCount() == 1) {
        const auto right = buffer.channelAsFloat(1);
        dsp::add(source.data(), right.data(), source.data(), source.size());
        // Halving the sum makes it an average: 0.8 and 0.6 give 0.7, where the sum alone would be
        // 1.4.
        dsp::scale(source.data(), 0.5f, source.data(), source.size());
    }
    // At equal rates source is moved into the result and must not be read after this point.
    std::vector<float> result =
        input.sampleRate() == destination.sampleRate()
            ? std::move(source)
            : dsp::Resampler::resample(source.data(), source.size(), input.sampleRate(), destination.sampleRate());
    if (debug_) {
        const double r = buffer.frameLength() ? static_cast<double>(result.size()) / buffer.frameLength() : 0.0;
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " + velto::rt::text::numberText(r));
    }
    return result;
}

// Averages the channels to mono, then interpolates linearly between neighbouring frames. Only the
// destination's sample rate is used; the result is mono whatever its channel count.
std::vector<float> AudioConverter::manualResample(const AudioPCMBuffer& buffer, const AudioFormat& destination) const {
    const auto& input = buffer.format();
    const std::uint32_t c = input.channelCount();
    const std::size_t n = buffer.frameLength();
    const bool hasFloat = buffer.floatChannel(0) != nullptr;
    // The loop below reads through the channel pointers without testing them, so a buffer without
    // float data has to be refused first.
    if (!hasFloat) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    std::vector<float> mono(n, 0.0f);
    const float scale = 1.0f / static_cast<float>(c);
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::uint32_t ch = 0; ch < c; ++ch) sum += buffer.floatChannel(ch)[i * buffer.stride()];
        mono[i] = sum * scale;
    }
    if (input.sampleRate() == destination.sampleRate()) return mono;
    // Input frames per output frame: 48 kHz to 16 kHz gives 3, and 100 input frames then give 33
    // outputs, the fraction being dropped.
    const double step = input.sampleRate() / destination.sampleRate();
    const auto m = static_cast<std::size_t>(static_cast<double>(n) / step);
    std::vector<float> out(m, 0.0f);
    for (std::size_t i = 0; i < m; ++i) {
        // The output's position in the input. At a step of 1.5, output 3 falls at 4.5 and is half
        // of frame 4 plus half of frame 5.
        const double p = static_cast<double>(i) * step;
        const auto k = static_cast<std::size_t>(p);
        if (k + 1 < n) {
            const auto f = static_cast<float>(p - static_cast<double>(k));
            out[i] = mono[k] * (1.0f - f) + mono[k + 1] * f;
        } else if (k < n) {
            // The last frame has no right neighbour and is repeated. When 4 frames are doubled,
            // output 7 falls at 3.5 and takes frame 3 as it is.
            out[i] = mono[k];
        }
    }
    if (debug_) {
        char line[160];
        std::snprintf(line, sizeof line, "Manual resampling: %u channels → mono, %.1fHz → %.1fHz", c,
                      input.sampleRate(), destination.sampleRate());
        logger_.debug(line);
    }
    return out;
}

// Reads the file in blocks but converts it in one call, so that the resampler meets no seams
// between blocks. The whole decoded file is held in memory meanwhile.
std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
    auto file = AudioFile::open(path);
    const AudioFormat format = file->processingFormat();
    const std::uint32_t channels = format.channelCount();
    constexpr std::uint32_t kBlock = 1 << 16;
    auto block = AudioPCMBuffer::make(format, kBlock);
    if (!block) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    std::vector<std::vector<float>> planes(channels);
    for (;;) {
        file->read(*block, kBlock);
        // A read that delivers no frames marks the end and is the only normal way out of the loop.
        if (block->frameLength() == 0) break;
        for (std::uint32_t ch = 0; ch < channels; ++ch) {
            auto samples = block->channelAsFloat(ch);
            planes[ch].insert(planes[ch].end(), samples.begin(), samples.end());
        }
    }
    // Channel 0 gives the length for all channels; the copy below depends on the planes being
    // equally long.
    const std::size_t total = planes.empty() ? 0 : planes[0].size();
    // Buffer lengths are 32-bit, so this has to precede the casts below; at 48 kHz the limit is
    // nearly 25 hours.
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    auto whole = AudioPCMBuffer::make(AudioFormat::standard(format.sampleRate(), channels), static_cast<std::uint32_t>(total));
    if (!whole) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    whole->setFrameLength(static_cast<std::uint32_t>(total));
    // A plain memcpy needs each channel's floats to be contiguous in the standard format. Empty
    // audio skips it, since an empty vector's data pointer may be null.
    for (std::uint32_t ch = 0; ch < channels; ++ch)
        if (total) std::memcpy(whole->floatChannel(ch), planes[ch].data(), total * sizeof(float));
    return resampleBuffer(*whole);
}

std::vector<float> AudioConverter::resampleSamples(const std::vector<float>& samples, double sampleRate) const {
    // The samples are taken as mono, and at an equal rate they come back unchanged.
    if (samples.empty() || sampleRate == targetFormat_.sampleRate()) return samples;
    // Made only to reject a rate that AudioFormat does not accept; the buffer below is built from
    // the rate itself.
    auto source = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
    if (!source) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    if (samples.size() > std::numeric_limits<std::uint32_t>::max())
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    auto buffer = AudioPCMBuffer::mono(samples, sampleRate);
    auto destination = AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, targetFormat_.sampleRate(), 1, false);
    if (!destination) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    return convertBuffer(buffer, *destination);
}

AudioPCMBuffer AudioConverter::makePCMBuffer(const AudioSampleBuffer& sampleBuffer) const {
    const auto& description = sampleBuffer.formatDescription();
    if (!description) throw AudioConverterError(AudioConverterError::Kind::sampleBufferFormatMissing);
    auto format = AudioFormat::make(description->format, description->sampleRate, description->channelsPerFrame,
                                    description->interleaved);
    if (!format) throw AudioConverterError(AudioConverterError::Kind::failedToCreateSourceFormat);
    const std::int64_t frames = sampleBuffer.numSamples();
    // Checked before the cast to 32 bits, where -1 would turn into 4294967295 frames.
    if (frames < 0 || frames > std::numeric_limits<std::uint32_t>::max())
        throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    auto buffer = AudioPCMBuffer::make(*format, static_cast<std::uint32_t>(frames));
    if (!buffer) throw AudioConverterError(AudioConverterError::Kind::failedToCreateBuffer);
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    // A sample buffer without frames skips the copy and yields a valid buffer of length 0.
    if (frames > 0) {
        const std::int32_t status = sampleBuffer.copyPCMData(0, frames, *buffer);
        if (status != AudioSampleBuffer::noErr) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    // Without the move this would copy the buffer, because *buffer is not a plain local variable.
    return std::move(*buffer);
}

std::vector<float> AudioConverter::resampleSampleBuffer(const AudioSampleBuffer& sampleBuffer) const {
    return convertBuffer(makePCMBuffer(sampleBuffer), targetFormat_);
}

// Builds a mono 16-bit PCM WAV file in memory: a 44-byte header, then the samples scaled so that
// the loudest reaches full scale.
std::vector<std::uint8_t> AudioWAV::data(const std::vector<float>& samples, double sampleRate) {
    float peak = 0.0f;
    bool hasPeak = false;
    bool peakIsNaN = false;
    for (float s : samples) {
        const float a = std::fabs(s);
        // A NaN at any position switches scaling off. If it came first, peak would stay NaN, as no
        // later comparison with it holds, and dividing by it would spoil every sample.
        if (std::isnan(a)) peakIsNaN = true;
        if (!hasPeak || a > peak) peak = a;
        hasPeak = true;
    }
    // Silence has a peak of 0 and is left alone: 0 / 0 is NaN, which the loop below would write as
    // 32767.
    const bool normalise = hasPeak && !peakIsNaN && peak > 0.0f;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(44 + dataSize);
    // Pushes the low byte first, independent of the machine's byte order: 16000 (0x3E80) becomes
    // 80 3E 00 00.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    // Copies exactly four characters, which is why "fmt " carries a trailing space.
    auto text = [&](const char* s) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(s[i]));
    };
    text("RIFF");
    // Counts all that follows this field: the 44 header bytes less the first 8, plus the samples.
    u32(36 + dataSize);
    text("WAVE");
    text("fmt ");
    u32(16);
    u16(1);
    u16(1);
    u32(static_cast<std::uint32_t>(sampleRate));
    // Bytes per second, at two bytes per mono sample: 16000 Hz gives 32000. It has to change with
    // the channel count and sample width written around it.
    u32(static_cast<std::uint32_t>(sampleRate * 2.0));
    u16(2);
    u16(16);
    text("data");
    u32(dataSize);
    for (float x : samples) {
        // With a peak of 0.5, a sample of 0.25 becomes 0.5 and is stored as 16383, the fraction of
        // 16383.5 being cut off.
        if (normalise) x /= peak;
        float y;
        if (!(x < 1.0f)) y = 32767.0f;  // also a NaN sample
        else y = std::max(x, -1.0f) * 32767.0f;
        // Goes through the signed type first, as converting a negative float straight to an
        // unsigned one is undefined. The lowest value written is -32767, stored as 0x8001.
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(y)));
    }
    return out;
}

}  // namespace sonaro
