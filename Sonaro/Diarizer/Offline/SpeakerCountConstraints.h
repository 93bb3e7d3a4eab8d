#pragma once

#include <optional>

namespace sonaro {

// Speaker-count bounds that the clustering must respect.
struct ResolvedSpeakerCount {
    std::optional<int> numSpeakers;
    int minSpeakers = 1;
    int maxSpeakers = 1;
    bool operator==(const ResolvedSpeakerCount&) const = default;
};

struct SpeakerCountConstraints {
    // The user's exact count or bounds, clamped to [1, n] for n embeddings; a lower bound above
    // the upper one is lowered to it (with a warning).
    static ResolvedSpeakerCount resolve(int n, std::optional<int> numSpeakers,
                                        std::optional<int> minSpeakers,
                                        std::optional<int> maxSpeakers);
};

}  // namespace sonaro
