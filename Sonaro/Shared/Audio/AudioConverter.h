#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Audio/AudioPCMBuffer.h"
#include "runtime/KindError.h"

namespace sonaro {

struct AudioConverterErrorCases;
using AudioConverterError = velto::rt::KindError<AudioConverterErrorCases>;
struct AudioConverterErrorCases {
    enum class Kind {
        conversionFailed,
        sampleBufferCopyFailed,
        failedToCreateConverter,
        failedToCreateBuffer,
        sampleBufferFormatMissing,
        failedToCreateSourceFormat,
    };

    static AudioConverterError conversionFailed(std::optional<std::string> underlying) {
        AudioConverterError e(Kind::conversionFailed);
        e.underlyingDescription = std::move(underlying);
        return e;
    }
    static AudioConverterError sampleBufferCopyFailed(std::int32_t status) {
        AudioConverterError e(Kind::sampleBufferCopyFailed);
        e.status = status;
        return e;
    }

    std::string describe(Kind kind) const;

    std::optional<std::string> underlyingDescription;  // conversionFailed
    std::int32_t status = 0;                           // sampleBufferCopyFailed
};

// Turns any PCM buffer, audio file, sample buffer or float array into one channel of 32-bit
// floats at the target rate. One- and two-channel input goes through the band-limited
// converter (channels averaged, windowed-sinc resampling); three or more channels are mixed
// and linearly interpolated by manualResample. Immutable: any thread may use an instance.
class AudioConverter {
public:
    // Default target: 32-bit float, 16 kHz, one channel, non-interleaved.
    explicit AudioConverter(std::optional<AudioFormat> targetFormat = std::nullopt, bool debug = false);

    const AudioFormat& targetFormat() const { return targetFormat_; }
    bool debug() const { return debug_; }

    // A buffer already in the target format is copied (channel 0); any other is converted.
    std::vector<float> resampleBuffer(const AudioPCMBuffer& buffer) const;
    // The whole file, read into memory and converted. File errors pass through unchanged.
    std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;
    // Mono samples at `sampleRate` to the target rate; returned unchanged when empty or already
    // at the target rate.
    std::vector<float> resampleSamples(const std::vector<float>& samples, double sampleRate) const;
    // The sample buffer's frames in its own format.
    AudioPCMBuffer makePCMBuffer(const AudioSampleBuffer& sampleBuffer) const;
    std::vector<float> resampleSampleBuffer(const AudioSampleBuffer& sampleBuffer) const;
    // Channel 0 of the buffer converted to the destination's rate and channel count.
    std::vector<float> convertBuffer(const AudioPCMBuffer& buffer, const AudioFormat& destination) const;
    // Channel average, then linear interpolation to the destination rate (no low-pass).
    std::vector<float> manualResample(const AudioPCMBuffer& buffer, const AudioFormat& destination) const;
    bool isTargetFormat(const AudioFormat& format) const;

private:
    AppLogger logger_{"AudioConverter"};
    AudioFormat targetFormat_;
    bool debug_;
};

// Float samples to the bytes of a mono 16-bit PCM WAV file (peak-normalised).
struct AudioWAV {
    static std::vector<std::uint8_t> data(const std::vector<float>& samples, double sampleRate);
};

}  // namespace sonaro
