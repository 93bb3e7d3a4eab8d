/*
 * Implements the planar sample buffer: filling it from other buffers or interleaved audio, and
 * writing it out interleaved. Each append starts at the current length, takes only what still fits
 * and returns that count, so the caller has to handle the rest.
 */
#include "platform/audio/PcmBuffer.h"

#include <algorithm>
#include <string>

#include "platform/audio/AudioError.h"
#include "runtime/Text.h"

namespace velto::platform::audio {

PcmBuffer::PcmBuffer(AudioFormat format, std::size_t frameCapacity)
    : format_(format), capacity_(frameCapacity) {
    if (!format.isValid())
        throw AudioError(AudioError::Kind::invalidArgument, "format",
                         "sample rate " + rt::text::numberText(format.sampleRate) + ", " +
                             std::to_string(format.channelCount) + " channels");
    // Planes are spaced by capacity, not length: two channels of 1024 frames take 2048 floats,
    // with the second starting at 1024.
    data_.assign(static_cast<std::size_t>(format.channelCount) * frameCapacity, 0.0f);
}

void PcmBuffer::setFrameLength(std::size_t frames) {
    if (frames > capacity_)
        throw AudioError(AudioError::Kind::invalidArgument, "frame length",
                         std::to_string(frames) + " frames exceed the capacity of " +
                             std::to_string(capacity_));
    length_ = frames;
}

void PcmBuffer::clear() { std::fill(data_.begin(), data_.end(), 0.0f); }

std::size_t PcmBuffer::append(const PcmBuffer& other, std::size_t offset) {
    if (other.channelCount() != channelCount())
        throw AudioError(AudioError::Kind::invalidArgument, "channel count",
                         std::to_string(other.channelCount()) + " instead of " +
                             std::to_string(channelCount()));
    if (offset >= other.frameLength()) return 0;
    // The length never exceeds the capacity, so the subtraction cannot wrap. With 1000 of 1024
    // frames filled, 24 more are taken.
    std::size_t n = std::min(capacity_ - length_, other.frameLength() - offset);
    for (int c = 0; c < channelCount(); ++c)
        std::copy_n(other.channel(c) + offset, n, channel(c) + length_);
    length_ += n;
    return n;
}

std::size_t PcmBuffer::appendInterleaved(const float* samples, std::size_t frames) {
    std::size_t n = std::min(capacity_ - length_, frames);
    int channels = channelCount();
    for (int c = 0; c < channels; ++c) {
        float* dst = channel(c) + length_;
        const float* src = samples + c;
        // In stereo, channel 1 reads samples 1, 3, 5 and so on.
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i * channels];
    }
    length_ += n;
    return n;
}

// The caller provides room for the frame length times the channel count.
void PcmBuffer::copyInterleaved(float* out) const {
    int channels = channelCount();
    for (int c = 0; c < channels; ++c) {
        const float* src = channel(c);
        for (std::size_t i = 0; i < length_; ++i) out[i * channels + c] = src[i];
    }
}

// The capacity equals the sample count, so the result is full and a later append takes nothing. A
// sample rate of zero or less throws in the constructor.
PcmBuffer PcmBuffer::mono(std::span<const float> samples, double sampleRate) {
    PcmBuffer buffer(AudioFormat{sampleRate, 1}, samples.size());
    std::copy(samples.begin(), samples.end(), buffer.channel(0));
    buffer.length_ = samples.size();
    return buffer;
}

}  // namespace velto::platform::audio
