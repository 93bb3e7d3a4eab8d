#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/audio/PcmBuffer.h"

namespace velto::platform::audio {

namespace ffmpeg {
class Decoder;
}

// What a reader delivers. Unset members keep the file's own rate or channel count.
struct DecodeOptions {
    std::optional<double> sampleRate;
    // 1 mixes every channel down to mono (their average).
    std::optional<int> channelCount;
};

// Reads an audio file of any supported type (wav, mp3, m4a, aac, flac, ogg, aiff, caf) as
// planar float at the rate and channel count asked for, a block at a time: only the block
// being converted is held in memory. Not thread-safe; use one reader per thread.
class AudioFileReader {
public:
    // Throws AudioError: fileNotFound, unreadableFile (damaged or truncated, not a container
    // of a supported type), notAudio (no audio stream), decodeFailed.
    explicit AudioFileReader(const std::filesystem::path& path, DecodeOptions options = {});
    ~AudioFileReader();
    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;

    // The file's own rate and channel count.
    const AudioFormat& fileFormat() const;
    // The format of what read() delivers.
    const AudioFormat& processingFormat() const;
    // Seconds, as the container states it (0 when it does not).
    double duration() const;
    // Frames of the processing format, estimated from the container's duration; the exact
    // count is what the reads deliver.
    std::int64_t estimatedLength() const;
    // Frames of the processing format delivered since the start (or the position of a seek).
    std::int64_t framePosition() const;
    // Frames decoded and kept in memory: about one read's worth, however long the file.
    std::size_t heldFrames() const;

    // Appends up to `maxFrames` frames (bounded by the buffer's free room) to `into`, whose
    // channel count must be the processing format's. Returns the frames appended: 0 at the
    // end of the file (or when the buffer has no room left). Throws AudioError(decodeFailed)
    // when the audio cannot be decoded.
    std::size_t read(PcmBuffer& into, std::size_t maxFrames);
    // Everything from the current position to the end, in one buffer.
    PcmBuffer readAll();
    // Moves to `seconds` (clamped to 0 or more) exactly: the next read starts with the frame
    // at that time, whatever the container's seek points.
    void seek(double seconds);

private:
    std::unique_ptr<ffmpeg::Decoder> decoder_;
};

// The whole file decoded in one buffer (a convenience over AudioFileReader::readAll).
PcmBuffer decodeAudioFile(const std::filesystem::path& path, DecodeOptions options = {});

}  // namespace velto::platform::audio
