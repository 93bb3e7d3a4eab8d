/*
 * Describes PCM layouts, holds blocks of samples in them and reads samples back as floats. A
 * format is checked once, when it is made, and then drives the size and offset arithmetic: the
 * constructor sizes zero-filled byte buffers from it, channelBase finds a channel's first sample,
 * and the typed accessors and sampleAsFloat work from that address. A block from make starts with
 * frame length 0, so its filler has to call setFrameLength before channelAsFloat returns any
 * samples. AudioSampleBuffer copies raw bytes into such a block and takes the layout from the
 * destination.
 */
#include "Sonaro/Shared/Audio/AudioPCMBuffer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace sonaro {

namespace {
// An inclusive limit on one buffer, not on the whole block: 2^31 bytes is 536870912 frames of one
// Float32 channel.
constexpr std::size_t kMaxBufferBytes = std::size_t{1} << 31;

const char* formatName(AudioCommonFormat f) {
    switch (f) {
        case AudioCommonFormat::pcmFormatFloat32: return "Float32";
        case AudioCommonFormat::pcmFormatFloat64: return "Float64";
        case AudioCommonFormat::pcmFormatInt16: return "Int16";
        case AudioCommonFormat::pcmFormatInt32: return "Int32";
        case AudioCommonFormat::otherFormat: break;
    }
    return "Other";
}
}  // namespace

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat format, double sampleRate, std::uint32_t channels,
                                             bool interleaved) {
    // The form !(sampleRate > 0) also refuses NaN, which fails any ordered comparison; infinity
    // passes it and is caught by isfinite.
    if (format == AudioCommonFormat::otherFormat || !(sampleRate > 0) || !std::isfinite(sampleRate) || channels == 0)
        return std::nullopt;
    // One channel has no interleaving to speak of; keep the two spellings equal.
    if (channels == 1) interleaved = false;
    return AudioFormat(format, sampleRate, channels, interleaved);
}

// Unlike make, this throws on a bad rate or zero channels, so callers need not test the result.
AudioFormat AudioFormat::standard(double sampleRate, std::uint32_t channels) {
    auto f = make(AudioCommonFormat::pcmFormatFloat32, sampleRate, channels, false);
    if (!f) throw std::invalid_argument("invalid audio format");
    return *f;
}

std::size_t AudioFormat::bytesPerSample() const {
    switch (format_) {
        case AudioCommonFormat::pcmFormatInt16: return 2;
        case AudioCommonFormat::pcmFormatFloat64: return 8;
        // Float32 and Int32 end up here; make lets no otherFormat through.
        default: return 4;
    }
}

std::string AudioFormat::description() const {
    char rate[32];
    // %g keeps six significant digits: 44100 prints in full, 1234567 prints as 1.23457e+06.
    std::snprintf(rate, sizeof rate, "%g", sampleRate_);
    return "<" + std::to_string(channels_) + " ch, " + rate + " Hz, " + formatName(format_) +
           (interleaved_ ? ", interleaved>" : ", deinterleaved>");
}

AudioPCMBuffer::AudioPCMBuffer(AudioFormat format, std::uint32_t capacity) : format_(format), capacity_(capacity) {
    // For 100 frames of stereo Int16, interleaved gives one buffer of 100 * 2 * 2 = 400 bytes,
    // non-interleaved two buffers of 200.
    const std::size_t perBuffer =
        static_cast<std::size_t>(capacity) * format.bytesPerSample() * (format.isInterleaved() ? format.channelCount() : 1);
    buffers_.assign(format.isInterleaved() ? 1 : format.channelCount(), std::vector<std::uint8_t>(perBuffer, 0));
}

std::optional<AudioPCMBuffer> AudioPCMBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    const std::size_t perBuffer = static_cast<std::size_t>(frameCapacity) * format.bytesPerSample() *
                                  (format.isInterleaved() ? format.channelCount() : 1);
    // Checked before anything is allocated; an allocation that fails below this limit gives the
    // same empty result.
    if (perBuffer > kMaxBufferBytes) return std::nullopt;
    try {
        return AudioPCMBuffer(format, frameCapacity);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Moves only the mark of valid frames. Raising it exposes whatever the storage holds, which is
// zeros where nothing was written.
void AudioPCMBuffer::setFrameLength(std::uint32_t frames) {
    if (frames > capacity_) throw std::out_of_range("frame length beyond the buffer's capacity");
    length_ = frames;
}

// Interleaved channels share buffer 0, each starting one sample after the previous: in stereo
// Int16, channel 1 begins at byte 2. A channel out of range gives null.
std::uint8_t* AudioPCMBuffer::channelBase(std::uint32_t c) {
    if (c >= format_.channelCount()) return nullptr;
    if (format_.isInterleaved()) {
        // An empty buffer has no storage: no offset may be applied to its null pointer.
        std::uint8_t* base = buffers_[0].data();
        return base ? base + c * format_.bytesPerSample() : nullptr;
    }
    return buffers_[c].data();
}

const std::uint8_t* AudioPCMBuffer::channelBase(std::uint32_t c) const {
    return const_cast<AudioPCMBuffer*>(this)->channelBase(c);
}

float* AudioPCMBuffer::floatChannel(std::uint32_t c) {
    return format_.commonFormat() == AudioCommonFormat::pcmFormatFloat32 ? reinterpret_cast<float*>(channelBase(c)) : nullptr;
}
const float* AudioPCMBuffer::floatChannel(std::uint32_t c) const { return const_cast<AudioPCMBuffer*>(this)->floatChannel(c); }
std::int16_t* AudioPCMBuffer::int16Channel(std::uint32_t c) {
    return format_.commonFormat() == AudioCommonFormat::pcmFormatInt16 ? reinterpret_cast<std::int16_t*>(channelBase(c)) : nullptr;
}
std::int32_t* AudioPCMBuffer::int32Channel(std::uint32_t c) {
    return format_.commonFormat() == AudioCommonFormat::pcmFormatInt32 ? reinterpret_cast<std::int32_t*>(channelBase(c)) : nullptr;
}
double* AudioPCMBuffer::doubleChannel(std::uint32_t c) {
    return format_.commonFormat() == AudioCommonFormat::pcmFormatFloat64 ? reinterpret_cast<double*>(channelBase(c)) : nullptr;
}

float AudioPCMBuffer::sampleAsFloat(std::uint32_t c, std::uint32_t frame) const {
    const std::uint8_t* base = channelBase(c);
    // The bound is the capacity, not the frame length, so a frame past the valid ones reads stored
    // bytes rather than being refused.
    if (!base || frame >= capacity_) return 0.0f;
    const std::size_t index = static_cast<std::size_t>(frame) * stride();
    switch (format_.commonFormat()) {
        case AudioCommonFormat::pcmFormatFloat32: return reinterpret_cast<const float*>(base)[index];
        case AudioCommonFormat::pcmFormatFloat64: return static_cast<float>(reinterpret_cast<const double*>(base)[index]);
        case AudioCommonFormat::pcmFormatInt16: return reinterpret_cast<const std::int16_t*>(base)[index] / 32768.0f;
        case AudioCommonFormat::pcmFormatInt32:
            // Divided as double and narrowed last, because a float has only 24 significant bits
            // for a 32-bit sample.
            return static_cast<float>(reinterpret_cast<const std::int32_t*>(base)[index] / 2147483648.0);
        case AudioCommonFormat::otherFormat: break;
    }
    return 0.0f;
}

std::vector<float> AudioPCMBuffer::channelAsFloat(std::uint32_t c) const {
    std::vector<float> out(length_);
    // A channel that does not exist yields frameLength() zeros, not an empty vector.
    if (c >= format_.channelCount()) return out;
    // Contiguous floats are copied in one go; other types and interleaved channels are converted
    // sample by sample.
    if (const float* f = floatChannel(c); f && stride() == 1) {
        if (length_) std::memcpy(out.data(), f, length_ * sizeof(float));
        return out;
    }
    for (std::uint32_t i = 0; i < length_; ++i) out[i] = sampleAsFloat(c, i);
    return out;
}

// The frame length is set here, so the result can be read at once. An invalid rate throws from
// standard, even for an empty vector.
AudioPCMBuffer AudioPCMBuffer::mono(const std::vector<float>& samples, double sampleRate) {
    if (samples.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many samples");
    AudioPCMBuffer b(AudioFormat::standard(sampleRate, 1), static_cast<std::uint32_t>(samples.size()));
    if (!samples.empty()) std::memcpy(b.buffers_[0].data(), samples.data(), samples.size() * sizeof(float));
    b.length_ = static_cast<std::uint32_t>(samples.size());
    return b;
}

// Leaves the frame length of `into` alone; the caller sets it after noErr. The description only
// has to be present: offsets are computed from the format of `into`.
std::int32_t AudioSampleBuffer::copyPCMData(std::int64_t offset, std::int64_t frames, AudioPCMBuffer& into) const {
    if (!description_ || offset < 0 || frames < 0) return insufficientDataStatus;
    const auto& format = into.format();
    if (frames > into.frameCapacity()) return insufficientDataStatus;
    const std::size_t bytesPerSample = format.bytesPerSample();
    const std::size_t channels = format.channelCount();
    if (format.isInterleaved()) {
        const std::size_t frameBytes = bytesPerSample * channels;
        // Stereo Int16 has 4-byte frames, so 5 frames from offset 10 are bytes 40 to 59 and need
        // at least 60 bytes of data.
        const std::size_t begin = static_cast<std::size_t>(offset) * frameBytes;
        const std::size_t bytes = static_cast<std::size_t>(frames) * frameBytes;
        if (begin + bytes > data_.size()) return insufficientDataStatus;
        if (bytes) std::memcpy(into.bufferData(0), data_.data() + begin, bytes);
        return noErr;
    }
    // Planes are spaced by the total frame count, not by the frames requested: with 100 Float32
    // frames a plane is 400 bytes, and frame 10 of channel 1 lies at byte 440.
    const std::size_t plane = static_cast<std::size_t>(numSamples_) * bytesPerSample;
    if (plane * channels > data_.size()) return insufficientDataStatus;
    for (std::size_t c = 0; c < channels; ++c) {
        const std::size_t begin = c * plane + static_cast<std::size_t>(offset) * bytesPerSample;
        const std::size_t bytes = static_cast<std::size_t>(frames) * bytesPerSample;
        // Tested against the end of this plane, not of the data, so a long range cannot run into
        // the next channel's samples. The range is the same in each plane, so a failure shows at
        // channel 0, before any copy.
        if (begin + bytes > (c + 1) * plane) return insufficientDataStatus;
        if (bytes) std::memcpy(into.bufferData(c), data_.data() + begin, bytes);
    }
    return noErr;
}

}  // namespace sonaro
