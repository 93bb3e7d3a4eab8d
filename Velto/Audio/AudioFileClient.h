#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/Audio/AudioFileService.h"

namespace velto {

// Audio files for file transcription (`audioFile`). Errors of the service reach the caller
// unchanged.
struct AudioFileClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "audioFile";

    std::function<bool(const std::filesystem::path&)> isValidAudioFile;
    std::function<AudioFileMetadata(const std::filesystem::path&)> getMetadata;
    std::function<std::vector<double>(const std::filesystem::path&, int)> extractWaveform;
    // By content, not by name (AudioFileService::audioContentError).
    std::function<std::optional<AudioFileError>(const std::filesystem::path&)> audioContentError;
    std::function<WaveformScan(const std::filesystem::path&, int,
                               const std::function<void(double)>& progress)>
        scanWaveform;
    std::function<std::filesystem::path(const std::filesystem::path&)> prepareForTranscription;
    std::function<std::vector<std::string>()> supportedExtensions;
    // Removes the WAVE copy that prepareForTranscription made, once it is no longer needed;
    // does nothing for the caller's own files.
    std::function<void(const std::filesystem::path&)> releasePreparedFile;

    static AudioFileClient liveValue();
    static AudioFileClient previewValue();
    static AudioFileClient testValue() { return previewValue(); }
};

}  // namespace velto
