#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/KindError.h"

namespace velto {

// What an audio file holds.
struct AudioFileMetadata {
    std::filesystem::path url;
    double duration = 0;  // seconds
    std::string format;   // the extension, upper-cased ("WAV"); empty without one
    double sampleRate = 44'100;
    int channels = 2;
    std::int64_t fileSize = 0;
    std::optional<int> bitRate;  // kbit/s of the first audio track; absent without one

    // "0:07" under a minute, else minutes and seconds ("62:05"); no hours.
    std::string formattedDuration() const;

    friend bool operator==(const AudioFileMetadata&, const AudioFileMetadata&) = default;
};

struct AudioFileErrorCases;
using AudioFileError = rt::KindError<AudioFileErrorCases>;
struct AudioFileErrorCases {
    enum class Kind {
        invalidFormat,
        bufferCreationFailed,
        noAudioData,
        exportFailed,
        fileNotFound,
        unsupportedFormat
    };
    std::string describe(Kind kind) const;
    bool operator==(const AudioFileErrorCases&) const = default;
};

// One streaming pass over a file's audio: the levels and how much audio the decode delivered.
struct WaveformScan {
    std::vector<double> levels;
    std::int64_t frames = 0;
    // Seconds of the frames delivered; 0 when not measured. A truncated or damaged file ends
    // before the length its header claims.
    double duration = 0;
    friend bool operator==(const WaveformScan&, const WaveformScan&) = default;
};

// Questions about audio files that are not being recorded: whether a name marks a supported
// format, what a file holds, its coarse waveform, and which file a recogniser should read.
// Stateless and thread-safe; errors of the audio layer (platform::audio::AudioError) and of the
// file system pass through unchanged.
class AudioFileService {
public:
    // "wav", "mp3", "m4a", "aac", "flac", "ogg", "aiff", "caf".
    static const std::vector<std::string>& supportedExtensions();
    // By the name's extension only; the file is not opened.
    static bool isValidAudioFile(const std::filesystem::path& file);

    // By content, whatever the name: none for whatever FFmpeg opens and finds an audio stream
    // in; else fileNotFound, noAudioData (an empty file) or unsupportedFormat. Reads only the
    // container's header.
    static std::optional<AudioFileError> audioContentError(const std::filesystem::path& file);

    AudioFileMetadata getMetadata(const std::filesystem::path& file) const;
    // Exactly `binCount` values from 0.0 to 1.0: three times the mean absolute level of each
    // equal run of frames of the file mixed to one channel, capped at 1. The file is read a
    // block at a time, never held whole. Bins the file has no frames for are 0.
    std::vector<double> extractWaveform(const std::filesystem::path& file, int binCount) const;
    // The same levels with the frame count, reporting the fraction of the file read so far
    // (0 to 1, from the container's length estimate) after each block.
    WaveformScan scanWaveform(const std::filesystem::path& file, int binCount,
                              const std::function<void(double)>& progress = {}) const;
    // The file itself for WAV, MP3, M4A and FLAC; otherwise a WAVE copy (exportToWAV).
    std::filesystem::path prepareForTranscription(const std::filesystem::path& file) const;
    // A new WAVE copy (0600) in the temporary folder, named by a fresh UUID. The copy is temporary:
    // releaseTemporaryCopy removes it, and copies still left are removed when the process ends.
    std::filesystem::path exportToWAV(const std::filesystem::path& file) const;

    // Removes a copy made by exportToWAV; returns false (and touches nothing) for any other
    // file.
    static bool releaseTemporaryCopy(const std::filesystem::path& file);
    static std::size_t temporaryCopyCount();

    // Where copies go; the private temporaryAudioDirectory() when empty.
    std::filesystem::path temporaryDirectory;
};

}  // namespace velto

// Errors are hashed by their case, as they compare.
template <>
struct std::hash<velto::AudioFileError> {
    std::size_t operator()(const velto::AudioFileError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.kind));
    }
};
