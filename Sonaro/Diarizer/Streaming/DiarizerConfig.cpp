#include "Sonaro/Diarizer/Streaming/DiarizerConfig.h"

#include <cmath>

#include "Sonaro/Diarizer/DiarizerError.h"

namespace sonaro {

namespace {
// Longer chunks than a day are a mistake, and keep seconds x rate far inside 64 bits.
constexpr double maxChunkSeconds = 86400;

std::int64_t wholeSeconds(float seconds, const char* what) {
    if (!std::isfinite(seconds) || std::abs(static_cast<double>(seconds)) >= maxChunkSeconds)
        throw DiarizerError::processingFailed(std::string(what) + " must be a finite number of seconds below a day");
    return static_cast<std::int64_t>(std::round(static_cast<double>(seconds)));
}
}  // namespace

DiarizerChunking DiarizerChunking::of(const DiarizerConfig& config, std::int64_t sampleRate) {
    if (sampleRate != 16000)
        throw DiarizerError::processingFailed("Unsupported sample rate " + std::to_string(sampleRate) +
                                              " Hz; the diarizer takes 16000 Hz audio");
    const std::int64_t chunkSeconds = wholeSeconds(config.chunkDuration, "Chunk duration");
    const std::int64_t overlapSeconds = wholeSeconds(config.chunkOverlap, "Chunk overlap");
    if (chunkSeconds < 1)
        throw DiarizerError::processingFailed("Chunk duration must round to at least one second");
    DiarizerChunking chunking;
    chunking.chunkSize = chunkSeconds * sampleRate;
    chunking.step = chunking.chunkSize - sampleRate * overlapSeconds;
    if (chunking.step == 0)
        throw DiarizerError::processingFailed(
            "Chunk overlap equals the chunk duration after rounding; the chunks would never advance");
    return chunking;
}

}  // namespace sonaro
