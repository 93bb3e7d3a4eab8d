#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/audio/AudioFileReader.h"
#include "platform/audio/PcmBuffer.h"

namespace velto::platform::audio {

// The file types this layer reads and writes, named by their usual extension.
enum class AudioFileType { wav, mp3, m4a, aac, flac, ogg, aiff, caf };

std::string_view fileExtension(AudioFileType type);
// Case-insensitive, without the dot ("WAV", "m4a"); nothing for other extensions.
std::optional<AudioFileType> audioFileTypeForExtension(std::string_view extension);

// The sample encoding of the uncompressed types (wav, aiff, caf).
enum class PcmEncoding { int16, float32 };

struct AudioFileSettings {
    AudioFileType type = AudioFileType::wav;
    AudioFormat format;  // the rate and channel count written (and expected from write())
    PcmEncoding pcmEncoding = PcmEncoding::int16;
    // Bits per second for the lossy types (mp3, m4a, aac, ogg); 0 keeps the encoder's default.
    std::int64_t bitRate = 0;
};

namespace ffmpeg {
class Encoder;
}

// Writes planar float audio to a file of any supported type, a buffer at a time (nothing but
// the encoder's own frame is held back; uncompressed audio is in the file when write() returns,
// and a WAV file's header sizes cover it). The file is complete once finish() returns; the
// destructor finishes a writer that was not finished and logs a failure. Not thread-safe.
class AudioFileWriter {
public:
    // Creates (or replaces) the file, readable and writable by its owner only. Throws AudioError:
    // unsupportedFormat (a rate or channel count the type cannot hold), encodeFailed (the file
    // cannot be created).
    AudioFileWriter(const std::filesystem::path& path, AudioFileSettings settings);
    ~AudioFileWriter();
    AudioFileWriter(AudioFileWriter&&) noexcept;
    AudioFileWriter& operator=(AudioFileWriter&&) noexcept;

    // Appends the buffer's frames; its format must be the settings' format
    // (AudioError(invalidArgument) otherwise). Throws AudioError(encodeFailed).
    void write(const PcmBuffer& buffer);
    // Flushes the encoder and completes the file. Later calls do nothing.
    void finish();

    const AudioFileSettings& settings() const;
    std::int64_t framesWritten() const;

private:
    std::unique_ptr<ffmpeg::Encoder> encoder_;
};

// Converts any supported file to WAV, streaming, at the source's rate and channel count unless
// `options` asks for others. A failed export removes the partial destination and throws the
// AudioError of the read or the write.
void exportToWav(const std::filesystem::path& source, const std::filesystem::path& destination,
                 PcmEncoding encoding = PcmEncoding::int16, DecodeOptions options = {});

}  // namespace velto::platform::audio
