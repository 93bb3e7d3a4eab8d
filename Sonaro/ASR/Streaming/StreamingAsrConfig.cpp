/*
 * Turns the window lengths, given in seconds, into whole samples at 16 kHz and says which setting,
 * if any, makes them unusable. The three length getters share one conversion, so validate()
 * measures the chunk by the same rounding that window scheduling later steps by.
 */
#include "Sonaro/ASR/Streaming/StreamingAsrConfig.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonaro/Shared/ConfigChecks.h"
#include "Sonaro/Shared/NumberText.h"

namespace sonaro {

namespace {

std::int64_t samples(double seconds) {
    const double s = seconds * 16000.0;
    // Lengths the recogniser cannot schedule by are treated as empty rather than overflowing.
    if (!std::isfinite(s) || s <= 0) return 0;
    // Capping at a quarter of the range lets a chunk and a look-ahead be added to a stream
    // position without overflowing: two capped lengths make only half the range.
    if (s >= static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4))
        return std::numeric_limits<std::int64_t>::max() / 4;
    // Rounds down, so 0.00005 s (0.8 of a sample) becomes 0 and validate() refuses it as a chunk.
    return static_cast<std::int64_t>(s);
}

}  // namespace

// With both contexts, a full window spans 27 s here and 15 s in shortContext.
const StreamingAsrConfig StreamingAsrConfig::longContext{15.0, 2.0, 10.0, 2.0, 10.0, 0.85};
const StreamingAsrConfig StreamingAsrConfig::shortContext{11.0, 1.0, 2.0, 2.0, 10.0, 0.8};

StreamingAsrConfig StreamingAsrConfig::withChunk(double chunkSeconds,
                                                 double confirmationThreshold) {
    return {chunkSeconds, std::min(chunkSeconds / 2, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
}

std::int64_t StreamingAsrConfig::chunkSamples() const {
    return samples(chunkSeconds);
}
std::int64_t StreamingAsrConfig::leftContextSamples() const {
    return samples(leftContextSeconds);
}
std::int64_t StreamingAsrConfig::rightContextSamples() const {
    return samples(rightContextSeconds);
}

std::optional<std::string> StreamingAsrConfig::validate() const {
    using namespace configcheck;
    // A window decodes whole samples of new audio; a chunk shorter than one sample never advances.
    if (!std::isfinite(chunkSeconds) || chunkSamples() < 1)
        return "chunkSeconds must be a finite length of at least one sample, got " +
               numberText(chunkSeconds);
    return firstProblem({finiteNonNegative("leftContextSeconds", leftContextSeconds),
                         finiteNonNegative("rightContextSeconds", rightContextSeconds),
                         finiteNonNegative("minContextForConfirmation", minContextForConfirmation),
                         between("confirmationThreshold", confirmationThreshold, 0.0, 1.0)});
}

std::vector<std::string> StreamingTranscriptionUpdate::tokenTexts() const {
    std::vector<std::string> out;
    out.reserve(tokenTimings.size());
    for (const auto& t : tokenTimings) out.push_back(t.token);
    return out;
}

}  // namespace sonaro
