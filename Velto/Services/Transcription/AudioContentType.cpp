/*
 * Works out the media type and the readable size shown for an audio file; the one looks only at
 * the path's text, the other only at a byte count, and neither opens the file.
 */
#include "Velto/Services/Transcription/AudioContentType.h"

#include <cstdio>
#include <map>

#include "runtime/Text.h"

namespace velto {

std::string audioContentType(const std::filesystem::path& file) {
    static const std::map<std::string, std::string> types{
        {"wav", "audio/wav"},   {"mp3", "audio/mpeg"}, {"m4a", "audio/m4a"},   {"mp4", "audio/mp4"},
        {"webm", "audio/webm"}, {"ogg", "audio/ogg"},  {"flac", "audio/flac"},
    };
    auto extension = file.extension().string();
    // extension() keeps the dot, so ".WAV" becomes "WAV" here and "wav" at the lookup.
    if (!extension.empty()) extension.erase(0, 1);
    auto it = types.find(rt::text::lowercased(extension));
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string formatFileSize(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    char buffer[64];
    const auto value = static_cast<double>(bytes);
    // The unit is chosen before rounding: 1048575 bytes is under 1 MB and so prints as "1024.0
    // KB".
    if (bytes < 1024 * 1024)
        std::snprintf(buffer, sizeof buffer, "%.1f KB", value / 1024);
    else if (bytes < 1024LL * 1024 * 1024)
        std::snprintf(buffer, sizeof buffer, "%.1f MB", value / (1024.0 * 1024));
    else
        std::snprintf(buffer, sizeof buffer, "%.1f GB", value / (1024.0 * 1024 * 1024));
    return buffer;
}

}  // namespace velto
