/*
 * Sets up vocabulary boosting for a recogniser and applies it to one recognition result at a time.
 * Configuring checks the CTC models, builds a spotter, then a rescorer around a copy of it, and
 * picks the size settings from the number of terms. Applying runs the samples through the spotter
 * for log-probabilities, hands these with the token timings to the rescorer, and sorts its
 * replacements into detected and applied terms. A failure in those two steps is logged and the
 * incoming result is returned, while a cancellation goes on to the caller.
 */
#include "Sonaro/Vocabulary/VocabularyBoosting.h"

#include <algorithm>

#include "Sonaro/ASR/ASRError.h"
#include "runtime/Error.h"

namespace sonaro {

VocabularyBoosting VocabularyBoosting::configure(CustomVocabularyContext vocabulary,
                                                 const CtcModels& models,
                                                 std::optional<VocabularyRescorer::Config> config,
                                                 const AppLogger& logger) {
    // Without both models every rescoring would fail; the previous boosting stays in place.
    if (!models.melSpectrogram || !models.encoder) {
        const std::string message =
            "Vocabulary boosting not configured: the CTC models are not loaded";
        logger.warning(message);
        throw ASRError::processingFailed(message);
    }
    // The second argument is the blank's id: with n vocabulary tokens numbered from 0, the blank
    // is n.
    CtcKeywordSpotter spotter(models, static_cast<std::int64_t>(models.vocabulary.size()));
    const auto termCount = static_cast<std::int64_t>(vocabulary.terms.size());
    const auto sizeConfig = ContextBiasingConstants::VocabSizeConfig::forVocabularySize(termCount);
    // The spotter and the vocabulary are copied here, because both are still needed for the struct
    // returned below and are moved only there.
    auto rescorer =
        VocabularyRescorer::make(spotter, vocabulary, config.value_or(VocabularyRescorer::Config{}),
                                 CtcModels::defaultCacheDirectory(models.variant));
    logger.info("Vocabulary boosting configured with " + std::to_string(termCount) +
                " terms (isLargeVocab: " +
                (termCount > ContextBiasingConstants::smallVocabularyThreshold ? "true" : "false") +
                ")");
    return VocabularyBoosting{std::move(vocabulary), std::move(spotter), std::move(rescorer),
                              sizeConfig};
}

float VocabularyBoosting::minSimilarity() const {
    return std::max(sizeConfig.minSimilarity, vocabulary.minSimilarity);
}

ASRResult VocabularyBoosting::apply(const ASRResult& result, std::span<const float> samples,
                                    Source source, const AppLogger& logger) const {
    if (!result.tokenTimings || result.tokenTimings->empty()) return result;
    VocabularyRescorer::RescoreOutput output;
    try {
        const auto spotted = spotter.spotKeywordsWithLogProbs(samples, vocabulary);
        if (spotted.logProbs.empty()) {
            logger.debug("Vocabulary rescoring skipped: no log probs from CTC");
            return result;
        }
        output = rescorer.ctcTokenRescore(
            result.text, *result.tokenTimings, spotted.logProbs, spotted.frameDuration, cbw(),
            ContextBiasingConstants::defaultMarginSeconds, minSimilarity());
    } catch (const velto::rt::CancellationError&) {
        // This handler stands before the general one so that a cancellation is not logged as a
        // failed rescoring and swallowed.
        throw;
    } catch (const std::exception& e) {
        logger.warning("Vocabulary rescoring failed: " + velto::rt::describe(e));
        return result;
    }
    if (!output.wasModified) return result;

    std::vector<std::string> detected, applied;
    for (const auto& r : output.replacements) {
        if (!r.replacementWord) continue;
        // Detected terms include proposals that were turned down; applied terms are the subset
        // with shouldReplace set. A term found twice is listed twice.
        detected.push_back(*r.replacementWord);
        if (r.shouldReplace) applied.push_back(*r.replacementWord);
    }
    if (source == Source::batch) {
        logger.info("Vocabulary rescoring applied " + std::to_string(applied.size()) +
                    " replacement(s)");
    } else {
        logger.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                    " replacement(s) in streaming chunk");
        for (const auto& r : output.replacements)
            if (r.shouldReplace)
                logger.debug("  '" + r.originalWord + "' \xE2\x86\x92 '" +
                             r.replacementWord.value_or("") + "'");
    }
    // An empty list becomes no value, so the result never carries an empty list of terms.
    auto asOptional = [](std::vector<std::string> terms) {
        return terms.empty() ? std::nullopt : std::optional(std::move(terms));
    };
    return result.withText(output.text, asOptional(std::move(detected)),
                           asOptional(std::move(applied)));
}

}  // namespace sonaro
