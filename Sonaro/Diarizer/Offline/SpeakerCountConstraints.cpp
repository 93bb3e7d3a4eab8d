/*
 * Turns optional speaker-count wishes into bounds that fit the number of embeddings. An exact
 * count overrides both bounds, and the result is logged.
 */
#include "Sonaro/Diarizer/Offline/SpeakerCountConstraints.h"

#include <algorithm>
#include <string>

#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

namespace {
const AppLogger& constraintsLogger() {
    static const AppLogger logger("SpeakerCountConstraints");
    return logger;
}
}  // namespace

ResolvedSpeakerCount SpeakerCountConstraints::resolve(int n, std::optional<int> numSpeakers,
                                                      std::optional<int> minSpeakers,
                                                      std::optional<int> maxSpeakers) {
    int lower = minSpeakers.value_or(1);
    int upper = maxSpeakers.value_or(n);
    if (numSpeakers) lower = upper = *numSpeakers;
    // Applying the limit of 1 last makes it win when n is 0. For n = 5, bounds of 8 and 3 become 5
    // and 3; the lower one then drops to 3.
    lower = std::max(std::min(lower, n), 1);
    upper = std::max(std::min(upper, n), 1);
    if (lower > upper) {
        constraintsLogger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" +
                                    std::to_string(upper) + "); clamping minSpeakers to " +
                                    std::to_string(upper));
        lower = upper;
    }
    // Bounds that meet count as an exact number, even if the caller gave only a minimum and a
    // maximum.
    ResolvedSpeakerCount resolved{lower == upper ? std::optional<int>(lower) : std::nullopt, lower,
                                  upper};
    constraintsLogger().debug(
        "Resolved constraints: numSpeakers=" +
        (resolved.numSpeakers ? std::to_string(*resolved.numSpeakers) : std::string("nil")) +
        ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return resolved;
}

}  // namespace sonaro
