/*
 * Builds WAV files for tests, in memory or on disk. Float samples become little-endian 16-bit
 * bytes, the byte overload puts the header in front of them, and the file writer stores the result
 * in binary mode.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace velto::testing {

// A canonical WAV file (44-byte header, 16-bit PCM, mono) around little-endian 16-bit samples.
inline std::string monoWav16(std::string_view pcm, std::uint32_t rate) {
    const auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
        return out;
    };
    const auto size = static_cast<std::uint32_t>(pcm.size());
    // The RIFF size counts what follows its own first 8 bytes, 36 header bytes plus the samples,
    // so 4 sample bytes give 40. A mono frame takes 2 bytes, hence rate * 2 bytes a second.
    std::string out = "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                      le(rate, 4) + le(rate * 2, 4) + le(2, 2) + le(16, 2) + "data" + le(size, 4);
    out.append(pcm);
    return out;
}

// The same of samples in [-1, 1], rounded to the nearest 16-bit step (clipped outside).
inline std::string monoWav16(const std::vector<float>& samples, std::uint32_t rate) {
    std::string pcm;
    pcm.reserve(samples.size() * 2);
    for (const float s : samples) {
        // The unsigned type makes the shift below fill with zeros: -1.0 becomes -32767, which is
        // 0x8001, stored as 01 80.
        const auto v = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
        pcm.push_back(static_cast<char>(v & 0xFF));
        pcm.push_back(static_cast<char>(v >> 8));
    }
    return monoWav16(pcm, rate);
}

inline void writeMonoWav16(const std::filesystem::path& file, const std::vector<float>& samples,
                           std::uint32_t rate) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << monoWav16(samples, rate);
}

}  // namespace velto::testing
