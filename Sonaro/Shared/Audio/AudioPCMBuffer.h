#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sonaro {

// Sample formats of PCM audio (the platform's common formats).
enum class AudioCommonFormat { otherFormat = 0, pcmFormatFloat32 = 1, pcmFormatFloat64 = 2, pcmFormatInt16 = 3, pcmFormatInt32 = 4 };

// The shape of PCM audio: sample format, rate, channel count and whether channels are
// interleaved in one buffer or held in one plane each.
class AudioFormat {
public:
    // None when the rate is not a positive finite number, there are no channels, or the
    // sample format is not PCM.
    static std::optional<AudioFormat> make(AudioCommonFormat format, double sampleRate, std::uint32_t channels,
                                           bool interleaved);
    // 32-bit float, non-interleaved (the package's working format at any rate).
    static AudioFormat standard(double sampleRate, std::uint32_t channels);

    AudioCommonFormat commonFormat() const { return format_; }
    double sampleRate() const { return sampleRate_; }
    std::uint32_t channelCount() const { return channels_; }
    bool isInterleaved() const { return interleaved_; }
    std::size_t bytesPerSample() const;
    std::size_t bytesPerFrame() const { return bytesPerSample() * channels_; }

    // "<2 ch, 44100 Hz, Float32, interleaved>"
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(AudioCommonFormat f, double r, std::uint32_t c, bool i)
        : format_(f), sampleRate_(r), channels_(c), interleaved_(i) {}
    AudioCommonFormat format_;
    double sampleRate_;
    std::uint32_t channels_;
    bool interleaved_;
};

// A block of PCM audio in one format: room for `frameCapacity` frames, of which the first
// `frameLength` hold samples. Interleaved audio lives in one buffer, non-interleaved audio in
// one buffer per channel. A value type: copies copy the samples.
class AudioPCMBuffer {
public:
    // None when the capacity would need more than 2 GiB per buffer.
    static std::optional<AudioPCMBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return capacity_; }
    std::uint32_t frameLength() const { return length_; }
    // Throws std::out_of_range beyond the capacity.
    void setFrameLength(std::uint32_t frames);

    // Number of buffers (1 when interleaved, else one per channel) and their bytes.
    std::size_t bufferCount() const { return buffers_.size(); }
    std::uint8_t* bufferData(std::size_t index) { return buffers_[index].data(); }
    const std::uint8_t* bufferData(std::size_t index) const { return buffers_[index].data(); }
    std::size_t bufferByteSize(std::size_t index) const { return buffers_[index].size(); }

    // Elements between consecutive samples of one channel (the channel count when interleaved).
    std::size_t stride() const { return format_.isInterleaved() ? format_.channelCount() : 1; }

    // The first sample of channel `c` when the samples have this type, else null. Step by
    // stride() to the next sample of the channel.
    float* floatChannel(std::uint32_t c);
    const float* floatChannel(std::uint32_t c) const;
    std::int16_t* int16Channel(std::uint32_t c);
    std::int32_t* int32Channel(std::uint32_t c);
    double* doubleChannel(std::uint32_t c);

    // Sample `frame` of channel `c` as a float in [-1, 1] scale (integers divided by 2^15 or
    // 2^31).
    float sampleAsFloat(std::uint32_t c, std::uint32_t frame) const;
    // The first frameLength() samples of channel `c` as floats.
    std::vector<float> channelAsFloat(std::uint32_t c) const;
    // A buffer of one channel of floats.
    static AudioPCMBuffer mono(const std::vector<float>& samples, double sampleRate);

private:
    AudioPCMBuffer(AudioFormat format, std::uint32_t capacity);
    std::uint8_t* channelBase(std::uint32_t c);
    const std::uint8_t* channelBase(std::uint32_t c) const;

    AudioFormat format_;
    std::uint32_t capacity_;
    std::uint32_t length_ = 0;
    std::vector<std::vector<std::uint8_t>> buffers_;
};

// The layout description carried by a timed sample buffer.
struct AudioStreamBasicDescription {
    double sampleRate = 0;
    AudioCommonFormat format = AudioCommonFormat::pcmFormatFloat32;
    std::uint32_t channelsPerFrame = 0;
    bool interleaved = true;
};

// A timed block of raw PCM bytes as a capture pipeline hands it over: an optional format
// description, the bytes (interleaved frames, or one plane per channel one after the other)
// and the number of frames.
class AudioSampleBuffer {
public:
    static constexpr std::int32_t noErr = 0;
    // The bytes hold fewer frames than the buffer claims.
    static constexpr std::int32_t insufficientDataStatus = -12731;

    AudioSampleBuffer(std::optional<AudioStreamBasicDescription> description, std::vector<std::uint8_t> data,
                      std::int64_t numSamples, std::optional<double> presentationTime = std::nullopt)
        : description_(description), data_(std::move(data)), numSamples_(numSamples), time_(presentationTime) {}

    const std::optional<AudioStreamBasicDescription>& formatDescription() const { return description_; }
    const std::vector<std::uint8_t>& data() const { return data_; }
    std::int64_t numSamples() const { return numSamples_; }
    std::optional<double> presentationTime() const { return time_; }

    // Copies `frames` frames from frame `offset` into the buffers of `into` (same layout) and
    // returns noErr or a negative status.
    std::int32_t copyPCMData(std::int64_t offset, std::int64_t frames, AudioPCMBuffer& into) const;

private:
    std::optional<AudioStreamBasicDescription> description_;
    std::vector<std::uint8_t> data_;
    std::int64_t numSamples_;
    std::optional<double> time_;
};

}  // namespace sonaro
