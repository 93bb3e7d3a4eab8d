/*
 * Checks a Sortformer configuration and returns the first problem as text, or nothing when all
 * checks pass. Single integer limits come first, then the rules that link several fields, then the
 * ranges of the float settings.
 */
#include "Sonaro/Diarizer/Sortformer/SortformerConfig.h"

#include "Sonaro/Shared/ConfigChecks.h"

namespace sonaro {

std::optional<std::string> SortformerConfig::validate() const {
    using namespace configcheck;
    // These limits come first because the sums and products below build on them: with at least one
    // speaker and no negative silence count, leastCache is at least 1.
    if (auto problem = firstProblem(
            {atLeast("numSpeakers", numSpeakers, 1), atLeast("preEncoderDims", preEncoderDims, 1),
             atLeast("subsamplingFactor", subsamplingFactor, 1), atLeast("chunkLen", chunkLen, 1),
             atLeast("sampleRate", sampleRate, 1), atLeast("melWindow", melWindow, 1),
             atLeast("melStride", melStride, 1), atLeast("melFeatures", melFeatures, 1),
             atLeast("chunkLeftContext", chunkLeftContext, 0),
             atLeast("chunkRightContext", chunkRightContext, 0), atLeast("fifoLen", fifoLen, 0),
             atLeast("spkcacheSilFramesPerSpk", spkcacheSilFramesPerSpk, 0)}))
        return problem;
    // The cache keeps one frame per speaker besides its silence frames.
    const std::int64_t leastCache = (spkcacheSilFramesPerSpk + 1) * numSpeakers;
    // With 3 silence frames and 4 speakers the cache needs (3 + 1) * 4 = 16 frames.
    if (spkcacheLen < leastCache)
        return "spkcacheLen must be at least " + std::to_string(leastCache) +
               " (a frame and the silence frames per speaker), got " + std::to_string(spkcacheLen);
    // Both ends are allowed: chunkLen 6 and fifoLen 40 permit periods from 6 to 46.
    if (spkcacheUpdatePeriod < chunkLen || spkcacheUpdatePeriod > fifoLen + chunkLen)
        return "spkcacheUpdatePeriod must lie between chunkLen (" + std::to_string(chunkLen) +
               ") and fifoLen + chunkLen (" + std::to_string(fifoLen + chunkLen) + "), got " +
               std::to_string(spkcacheUpdatePeriod);
    return firstProblem({between("silenceThreshold", silenceThreshold, 0.0f, 1.0f),
                         between("predScoreThreshold", predScoreThreshold, 0.0f, 1.0f),
                         finiteNonNegative("scoresBoostLatest", scoresBoostLatest),
                         finiteNonNegative("strongBoostRate", strongBoostRate),
                         finiteNonNegative("weakBoostRate", weakBoostRate),
                         finiteNonNegative("minPosScoresRate", minPosScoresRate)});
}

}  // namespace sonaro
