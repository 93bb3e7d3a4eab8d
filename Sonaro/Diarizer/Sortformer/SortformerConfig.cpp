#include "Sonaro/Diarizer/Sortformer/SortformerConfig.h"

#include <cmath>
#include <utility>

#include "Sonaro/Diarizer/Offline/NumberText.h"

namespace sonaro {

std::optional<std::string> SortformerConfig::validate() const {
    const std::pair<const char*, std::int64_t> positive[] = {
        {"numSpeakers", numSpeakers},         {"preEncoderDims", preEncoderDims},
        {"subsamplingFactor", subsamplingFactor}, {"chunkLen", chunkLen},
        {"sampleRate", sampleRate},           {"melWindow", melWindow},
        {"melStride", melStride},             {"melFeatures", melFeatures}};
    for (const auto& [name, value] : positive)
        if (value < 1)
            return std::string(name) + " must be at least 1, got " + std::to_string(value);
    const std::pair<const char*, std::int64_t> counts[] = {
        {"chunkLeftContext", chunkLeftContext},
        {"chunkRightContext", chunkRightContext},
        {"fifoLen", fifoLen},
        {"spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk}};
    for (const auto& [name, value] : counts)
        if (value < 0)
            return std::string(name) + " must be at least 0, got " + std::to_string(value);
    // The cache keeps one frame per speaker besides its silence frames.
    const std::int64_t leastCache = (spkcacheSilFramesPerSpk + 1) * numSpeakers;
    if (spkcacheLen < leastCache)
        return "spkcacheLen must be at least " + std::to_string(leastCache) +
               " (a frame and the silence frames per speaker), got " + std::to_string(spkcacheLen);
    if (spkcacheUpdatePeriod < chunkLen || spkcacheUpdatePeriod > fifoLen + chunkLen)
        return "spkcacheUpdatePeriod must lie between chunkLen (" + std::to_string(chunkLen) +
               ") and fifoLen + chunkLen (" + std::to_string(fifoLen + chunkLen) + "), got " +
               std::to_string(spkcacheUpdatePeriod);
    const std::pair<const char*, float> probabilities[] = {
        {"silenceThreshold", silenceThreshold}, {"predScoreThreshold", predScoreThreshold}};
    for (const auto& [name, value] : probabilities)
        if (!(value >= 0 && value <= 1))
            return std::string(name) + " must lie between 0 and 1, got " +
                   offline::numberText(value);
    const std::pair<const char*, float> rates[] = {{"scoresBoostLatest", scoresBoostLatest},
                                                   {"strongBoostRate", strongBoostRate},
                                                   {"weakBoostRate", weakBoostRate},
                                                   {"minPosScoresRate", minPosScoresRate}};
    for (const auto& [name, value] : rates)
        if (!(std::isfinite(value) && value >= 0))
            return std::string(name) + " must be a finite number of at least 0, got " +
                   offline::numberText(value);
    return std::nullopt;
}

}  // namespace sonaro
