#pragma once

#include <optional>
#include <span>

#include "Sonaro/ASR/ASRResult.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Vocabulary/ContextBiasingConstants.h"
#include "Sonaro/Vocabulary/CtcKeywordSpotter.h"
#include "Sonaro/Vocabulary/CtcModels.h"
#include "Sonaro/Vocabulary/CustomVocabularyContext.h"
#include "Sonaro/Vocabulary/VocabularyRescorer.h"

namespace sonaro {

// What a recogniser keeps while vocabulary boosting is configured, and the step it applies to
// each recognition result: CTC log-probabilities of the same samples, then the rescoring pass.
// The batch recogniser and the streaming manager share it.
struct VocabularyBoosting {
    CustomVocabularyContext vocabulary;
    CtcKeywordSpotter spotter;
    VocabularyRescorer rescorer;
    ContextBiasingConstants::VocabSizeConfig sizeConfig;

    // A spotter over the models (blank after the last vocabulary token) and a rescorer whose
    // tokenizer lies beside the models. Logs the configuration through `logger`. Throws the
    // tokenizer's errors, and ASRError (processingFailed, logged as a warning) when either CTC
    // model is missing.
    static VocabularyBoosting configure(CustomVocabularyContext vocabulary, const CtcModels& models,
                                        std::optional<VocabularyRescorer::Config> config,
                                        const AppLogger& logger);

    // The size configuration's bonus, and the larger of its similarity and the vocabulary's.
    float cbw() const { return sizeConfig.cbw; }
    float minSimilarity() const;

    enum class Source { batch, streamingChunk };
    // The result with the rescored text and the detected and applied terms, or unchanged when
    // it has no token timings, the CTC model gives no frames, nothing was replaced or the
    // spotter or rescorer fails (logged as a warning). Cancellation is passed on.
    ASRResult apply(const ASRResult& result, std::span<const float> samples, Source source,
                    const AppLogger& logger) const;
};

}  // namespace sonaro
