#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sonaro {

// Settings of the streaming diarizer. Durations are seconds; chunk length and overlap are
// rounded to whole seconds when used.
struct DiarizerConfig {
    float clusteringThreshold = 0.7f;
    float minSpeechDuration = 1.0f;
    float minEmbeddingUpdateDuration = 2.0f;
    float minSilenceGap = 0.5f;  // carried, not read
    std::int64_t numClusters = -1;  // carried, not read
    // Segmentation frames (0.016875 s each) a local speaker must be active in a chunk.
    float minActiveFramesCount = 10.0f;
    bool debugMode = false;
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;

    static DiarizerConfig defaultConfig() { return {}; }
    // What is wrong with the first field outside its limits, said in a sentence; none when valid.
    // The chunk length and overlap meet the checks DiarizerChunking::of makes.
    std::optional<std::string> validate() const;
    friend bool operator==(const DiarizerConfig&, const DiarizerConfig&) = default;
};

// How a recording is cut into chunks at a sample rate.
struct DiarizerChunking {
    std::int64_t chunkSize = 0;  // samples per chunk
    std::int64_t step = 0;       // samples between chunk starts; negative: no chunk at all

    // The chunking of `config` at `sampleRate`. Throws DiarizerError (processingFailed) for a
    // sample rate other than 16 kHz (the models and the frame step assume it), a chunk length or
    // overlap that is not finite or not below a day, a chunk shorter than one second after
    // rounding, and a step of 0, which would never advance.
    static DiarizerChunking of(const DiarizerConfig& config, std::int64_t sampleRate);
};

struct ModelPaths {
    std::filesystem::path segmentationPath;
    std::filesystem::path embeddingPath;
};

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;
    std::vector<std::string> issues;
};

}  // namespace sonaro
