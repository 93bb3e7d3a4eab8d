#pragma once

#include <cstdint>

namespace sonaro {

// Thresholds and weights of custom-vocabulary boosting.
struct ContextBiasingConstants {
    // A token id that the spotter's alignment lets match any one frame at no cost.
    static constexpr std::int64_t wildcardTokenId = -1;
    // The blank index of the usual CTC head; the recognisers use the loaded vocabulary's size.
    static constexpr std::int64_t nominalBlankId = 1024;
    static constexpr float defaultSpotThreshold = -15.0f;
    static constexpr float defaultMinCtcScore = -12.0f;
    static constexpr float defaultTemperature = 1.0f;
    static constexpr float defaultBlankBias = 0.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    // A single word under this share of the term's length (and under 5 characters) needs
    // shortWordMinSimilarity.
    static constexpr float shortWordLengthRatio = 0.75f;
    static constexpr float shortWordMinSimilarity = 0.8f;
    // A multi-word span holding a stopword needs at least this similarity.
    static constexpr float stopwordMinSimilarity = 0.85f;
    static constexpr float defaultCbw = 3.0f;
    static constexpr float fallbackMinSimilarity = 0.5f;
    static constexpr double defaultMarginSeconds = 0.5;
    static constexpr std::int64_t smallVocabularyThreshold = 10;
    static constexpr std::int64_t adaptiveReferenceTokenCount = 3;
    static constexpr float adaptiveThresholdStep = 1.0f;
    static constexpr std::int64_t defaultMinTermLength = 3;
    static constexpr std::int64_t minSpanWords = 1;
    static constexpr std::int64_t maxSpanWords = 4;
    // The smallest edit distance a BK-tree search may be given.
    static constexpr std::int64_t minBkTreeDistance = 0;
    static constexpr std::int64_t defaultBkTreeMaxDistance = 3;

    // The similarity floor and context-biasing weight for a vocabulary of a given size.
    struct VocabSizeConfig {
        float minSimilarity = 0;
        float cbw = 0;

        // More than smallVocabularyThreshold terms: (0.6, 2.5); otherwise (0.5, 3.0).
        static constexpr VocabSizeConfig forVocabularySize(std::int64_t termCount) {
            return termCount > smallVocabularyThreshold ? VocabSizeConfig{0.6f, 2.5f}
                                                        : VocabSizeConfig{0.5f, 3.0f};
        }
        friend bool operator==(const VocabSizeConfig&, const VocabSizeConfig&) = default;
    };
};

}  // namespace sonaro
