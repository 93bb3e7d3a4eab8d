#pragma once

// The chunks of a PCM WAV file, for the end-to-end tests: what a recording holds, read as the
// tests see it on disk (a capture still being written included: a chunk is cut at the file's end).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/e2e/VeltoProcess.h"

namespace velto::e2e {

// The format chunk and the samples.
struct Wav {
    std::string format;
    std::string samples;
    // The format's bytes a second.
    std::uint32_t byteRate() const;
};

inline std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
}

inline std::uint32_t Wav::byteRate() const { return le32(format, 8); }

inline std::optional<Wav> readWav(const std::filesystem::path& path) {
    const auto file = readFile(path);
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0) return std::nullopt;
    Wav wav;
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const auto id = file.substr(at, 4);
        const std::size_t size = std::min<std::size_t>(le32(file, at + 4), file.size() - at - 8);
        if (id == "fmt ") wav.format = file.substr(at + 8, size);
        if (id == "data") wav.samples = file.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    if (wav.format.size() < 16 || wav.samples.empty()) return std::nullopt;
    return wav;
}

}  // namespace velto::e2e
