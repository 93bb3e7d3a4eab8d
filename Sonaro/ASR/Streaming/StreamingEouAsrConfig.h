#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonaro {

enum class StreamingChunkSize { ms160, ms320, ms1600 };

// The fixed constants of a chunk size (window and shift in samples at 16 kHz).
struct StreamingChunkSizeInfo {
    const char* label;
    std::int64_t windowSamples;
    std::int64_t shiftSamples;
    std::int64_t melFrames;
    std::int64_t encoderFrames;
    std::int64_t preCacheFrames;
    std::int64_t windowMs;
};
const StreamingChunkSizeInfo& chunkSizeInfo(StreamingChunkSize size);

// Settings of the end-of-utterance recogniser: the compiled model variant's chunk size, the audio
// an end-of-utterance token must stand for before it counts, and the feature dump for debugging.
struct StreamingEouAsrConfig {
    StreamingChunkSize chunkSize = StreamingChunkSize::ms320;
    std::int64_t eouDebounceMs = 1280;
    bool debugFeatures = false;

    static StreamingEouAsrConfig defaultConfig() { return {}; }
    // What is wrong with the first field outside its limits, said in a sentence; none when valid.
    std::optional<std::string> validate() const;

    bool operator==(const StreamingEouAsrConfig&) const = default;
};

}  // namespace sonaro
