#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velto::platform::audio {

// The first audio stream of a file.
struct AudioTrackInfo {
    double sampleRate = 0;
    int channelCount = 0;
    // Bits per second: the stream's own figure, else the container's, else size ÷ duration.
    std::optional<std::int64_t> bitRate;
    std::string codec;  // FFmpeg's codec name ("mp3", "aac", "pcm_s16le", ...)

    friend bool operator==(const AudioTrackInfo&, const AudioTrackInfo&) = default;
};

struct AudioFileInfo {
    double duration = 0;        // seconds, as the container states it (0 when unknown)
    std::int64_t fileSize = 0;  // bytes
    std::string container;      // FFmpeg's container name ("wav", "mov,mp4,m4a,3gp,3g2,mj2", ...)
    std::optional<AudioTrackInfo> audioTrack;  // absent when the file holds no audio stream

    friend bool operator==(const AudioFileInfo&, const AudioFileInfo&) = default;
};

// The size of the regular file at `path`, looked at without opening it. Throws AudioError:
// fileNotFound, unreadableFile when something else stands there (a FIFO, a device, a folder),
// each a sentence naming the file.
std::uintmax_t audioFileSize(const std::filesystem::path& path);

// Reads what the container says without decoding the audio. Throws AudioError: fileNotFound,
// unreadableFile (not a container of a supported type, truncated, damaged).
AudioFileInfo probeAudioFile(const std::filesystem::path& path);

}  // namespace velto::platform::audio
