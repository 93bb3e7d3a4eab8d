/*
 * Checks the diarizer settings and turns chunk length and overlap from seconds into sample counts.
 * validate() reports a problem as text and DiarizerChunking::of throws it, but both ask
 * chunkingProblem, so they accept the same lengths and overlaps. Both the comparison of the two
 * and the sample arithmetic work on whole seconds.
 */
#include "Sonaro/Diarizer/Streaming/DiarizerConfig.h"

#include <cmath>

#include "Sonaro/Diarizer/DiarizerError.h"
#include "Sonaro/Shared/ConfigChecks.h"
#include "Sonaro/Shared/NumberText.h"

namespace sonaro {

namespace {
// Longer chunks than a day are a mistake, and keep seconds x rate far inside 64 bits.
constexpr double maxChunkSeconds = 86400;

// Only the magnitude is limited, so a negative duration passes here.
bool belowADay(float seconds) {
    return std::isfinite(seconds) && std::abs(static_cast<double>(seconds)) < maxChunkSeconds;
}

std::int64_t wholeSeconds(float seconds) {
    return static_cast<std::int64_t>(std::round(static_cast<double>(seconds)));
}

// The first reason the chunk length and overlap cannot cut a recording, none when they can.
std::optional<std::string> chunkingProblem(const DiarizerConfig& config) {
    // The range checks come first because converting a NaN or a value too large for 64 bits to an
    // integer is undefined.
    if (!belowADay(config.chunkDuration))
        return "Chunk duration must be a finite number of seconds below a day";
    if (!belowADay(config.chunkOverlap))
        return "Chunk overlap must be a finite number of seconds below a day";
    const std::int64_t chunkSeconds = wholeSeconds(config.chunkDuration);
    if (chunkSeconds < 1) return "Chunk duration must round to at least one second";
    // 10.2 s and 9.8 s both round to 10 and are refused. A longer overlap passes and gives a
    // negative step.
    if (chunkSeconds == wholeSeconds(config.chunkOverlap))
        return "Chunk overlap equals the chunk duration after rounding; the chunks would never advance";
    return std::nullopt;
}
}  // namespace

std::optional<std::string> DiarizerConfig::validate() const {
    if (!(std::isfinite(clusteringThreshold) && clusteringThreshold > 0))
        return "clusteringThreshold must be a finite distance above 0, got " +
               numberText(clusteringThreshold);
    using configcheck::finiteNonNegative;
    return configcheck::firstProblem(
        {finiteNonNegative("minSpeechDuration", minSpeechDuration),
         finiteNonNegative("minEmbeddingUpdateDuration", minEmbeddingUpdateDuration),
         finiteNonNegative("minActiveFramesCount", minActiveFramesCount), chunkingProblem(*this)});
}

DiarizerChunking DiarizerChunking::of(const DiarizerConfig& config, std::int64_t sampleRate) {
    if (sampleRate != 16000)
        throw DiarizerError::processingFailed("Unsupported sample rate " + std::to_string(sampleRate) +
                                              " Hz; the diarizer takes 16000 Hz audio");
    if (auto problem = chunkingProblem(config)) throw DiarizerError::processingFailed(*problem);
    DiarizerChunking chunking;
    chunking.chunkSize = wholeSeconds(config.chunkDuration) * sampleRate;
    // 10 s chunks with 2 s overlap at 16 kHz: 160000 - 32000 = 128000 samples.
    chunking.step = chunking.chunkSize - sampleRate * wholeSeconds(config.chunkOverlap);
    return chunking;
}

}  // namespace sonaro
