#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace velto::platform::audio {

// The shape of PCM audio in this layer: 32-bit float samples, one plane per channel.
struct AudioFormat {
    double sampleRate = 0;
    int channelCount = 0;

    bool isValid() const { return sampleRate > 0 && channelCount > 0; }
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// A block of planar float audio: `frameCapacity` frames of room per channel, of which the first
// `frameLength` hold samples. A value type; copying it copies the samples (a deep copy), so a
// consumer may keep a copy of a buffer that its producer reuses.
class PcmBuffer {
public:
    PcmBuffer() = default;
    // Throws AudioError(invalidArgument) for an invalid format.
    PcmBuffer(AudioFormat format, std::size_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    double sampleRate() const { return format_.sampleRate; }
    int channelCount() const { return format_.channelCount; }
    std::size_t frameCapacity() const { return capacity_; }
    std::size_t frameLength() const { return length_; }
    bool empty() const { return length_ == 0; }
    // Throws AudioError(invalidArgument) beyond the capacity. Samples past the old length are
    // whatever the buffer held; call clear() or fill them.
    void setFrameLength(std::size_t frames);

    // Channel c's samples: frameLength() of them (or frameCapacity() for the *Capacity forms).
    float* channel(int c) { return data_.data() + static_cast<std::size_t>(c) * capacity_; }
    const float* channel(int c) const {
        return data_.data() + static_cast<std::size_t>(c) * capacity_;
    }
    std::span<float> samples(int c) { return {channel(c), length_}; }
    std::span<const float> samples(int c) const { return {channel(c), length_}; }
    std::span<float> capacitySamples(int c) { return {channel(c), capacity_}; }

    // Sets every sample of the capacity to 0; the length stays.
    void clear();
    // Appends up to frameCapacity() - frameLength() frames of `other` (same channel count),
    // starting at its frame `offset`; returns the frames taken.
    std::size_t append(const PcmBuffer& other, std::size_t offset = 0);
    // Appends interleaved samples (channelCount() per frame); returns the frames taken.
    std::size_t appendInterleaved(const float* samples, std::size_t frames);
    // Writes the first frameLength() frames interleaved into `out` (channelCount() per frame).
    void copyInterleaved(float* out) const;

    // A buffer of `samples` as one channel at `sampleRate`.
    static PcmBuffer mono(std::span<const float> samples, double sampleRate);

private:
    AudioFormat format_;
    std::size_t capacity_ = 0;
    std::size_t length_ = 0;
    std::vector<float> data_;
};

}  // namespace velto::platform::audio
