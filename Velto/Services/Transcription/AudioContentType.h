#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velto {

// The media type an audio file is uploaded as, by its extension (any case);
// "application/octet-stream" for anything unknown.
std::string audioContentType(const std::filesystem::path& file);

// "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB", "1.0 GB".
std::string formatFileSize(std::int64_t bytes);

}  // namespace velto
