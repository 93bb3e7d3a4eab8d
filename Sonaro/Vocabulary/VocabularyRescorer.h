#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Sonaro/ASR/ASRResult.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Vocabulary/BKTree.h"
#include "Sonaro/Vocabulary/CandidateLookup.h"
#include "Sonaro/Vocabulary/CtcKeywordSpotter.h"
#include "Sonaro/Vocabulary/CtcTokenizer.h"
#include "Sonaro/Vocabulary/CustomVocabularyContext.h"

namespace sonaro {

// The bonus of the vocabulary rescorer grows for terms of many tokens.
struct VocabularyRescorerConfig {
    bool useAdaptiveThresholds = true;
    std::int64_t referenceTokenCount = 3;
    static VocabularyRescorerConfig defaultConfig() { return {}; }
    // cbw × (1 + 0.3 × log2(n / reference)) for n above the reference, else cbw.
    float adaptiveCbw(float cbw, std::int64_t tokenCount) const;
    // What is wrong with the reference length, said in a sentence; none when valid.
    std::optional<std::string> validate() const;
    friend bool operator==(const VocabularyRescorerConfig&,
                           const VocabularyRescorerConfig&) = default;
};

// Corrects recognised words towards a custom vocabulary: a span of words that resembles a
// term is replaced when the CTC model, scored in the span's time window, rates the term's
// tokens plus a bonus (cbw) above the tokens of the recognised words. Immutable; each pass
// keeps its working data local.
struct VocabularyRescorer {
    using LogProbs = CtcKeywordSpotter::LogProbs;
    using CandidateMatch = sonaro::CandidateMatch;

    using Config = VocabularyRescorerConfig;

    struct WordTiming {
        std::string word;
        double startTime = 0;
        double endTime = 0;
        friend bool operator==(const WordTiming&, const WordTiming&) = default;
    };

    struct CTCMatchCandidate {
        std::string originalPhrase;
        std::string vocabTerm;
        std::vector<std::int64_t> vocabTokens;
        float similarity = 0;
        std::int64_t spanLength = 1;
        std::vector<std::int64_t> spanIndices;
        double spanStartTime = 0;
        double spanEndTime = 0;
    };

    struct CTCMatchResult {
        bool shouldReplace = false;
        float originalScore = 0;
        float boostedVocabScore = 0;
        std::string replacement;
        std::string reason;
    };

    struct PendingReplacement {
        CTCMatchCandidate candidate;
        CTCMatchResult result;
        float similarity = 0;
    };

    struct RescoringResult {
        std::string originalWord;
        float originalScore = 0;
        std::optional<std::string> replacementWord;
        std::optional<float> replacementScore;
        bool shouldReplace = false;
        std::string reason;
        friend bool operator==(const RescoringResult&, const RescoringResult&) = default;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    struct NormalizedForm {
        std::string normalized;
        std::int64_t wordCount = 0;
        friend bool operator==(const NormalizedForm&, const NormalizedForm&) = default;
    };

    AppLogger logger{"VocabularyRescorer"};
    CtcKeywordSpotter spotter;
    CustomVocabularyContext vocabulary;
    std::shared_ptr<const CtcTokenizer> ctcTokenizer;  // null: nothing can be compared
    bool debugMode = false;
    bool useBKTree = false;  // selects the word-centric pass
    std::optional<BKTree> bkTree;
    std::int64_t bkTreeMaxDistance = 3;
    Config config;

    VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                       std::shared_ptr<const CtcTokenizer> tokenizer, Config config = {});

    // Loads the tokenizer from `tokenizerDirectory`, else from the default model folder.
    // Throws CtcTokenizer::Error.
    static VocabularyRescorer make(
        CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config = {},
        const std::optional<std::filesystem::path>& tokenizerDirectory = std::nullopt);

    // MARK: Passes. Both throw ASRError (processingFailed) for a frame duration that is not a
    // positive finite number, times that give no frame number, or a minimum similarity
    // outside 0 to 1, when there is anything to compare; otherwise they throw nothing.

    // The word-centric pass with useBKTree, else the term-centric pass.
    RescoreOutput ctcTokenRescore(const std::string& transcript,
                                  const std::vector<TokenTiming>& tokenTimings,
                                  const LogProbs& logProbs, double frameDuration, float cbw,
                                  double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreWordCentric(const std::string& transcript,
                                     const std::vector<TokenTiming>& tokenTimings,
                                     const LogProbs& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;
    RescoreOutput rescoreTermCentric(const std::string& transcript,
                                     const std::vector<TokenTiming>& tokenTimings,
                                     const LogProbs& logProbs, double frameDuration, float cbw,
                                     double marginSeconds, float minSimilarity) const;

    // The vocabulary terms a normalised word (alone or with following words) resembles.
    std::vector<CandidateMatch> findCandidates(const std::string& word,
                                               const std::vector<std::string>& followingWords,
                                               float minSimilarity) const;

    // MARK: Shared steps.

    static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
    static std::string normalizeForMatching(std::string_view text);
    static float stringSimilarity(std::string_view a, std::string_view b);
    // Normalised texts and aliases of every term.
    std::unordered_set<std::string> collectVocabularyForms() const;
    // The term's text, the aliases of every term with its lower-cased text, its own aliases;
    // normalised, without empty texts or repeats.
    std::vector<NormalizedForm> normalizedForms(const CustomVocabularyTerm& term) const;
    static std::string matchCapitalization(const std::string& term, const std::string& word);
    CTCMatchResult scoreCtcMatch(const CTCMatchCandidate& candidate, const LogProbs& logProbs,
                                 double frameDuration, float cbw, double marginSeconds) const;
    float applyLengthGuard(const std::string& word, const std::string& termText, float similarity,
                           float threshold) const;
    static std::string stopwordSpanMessage(const std::vector<std::string>& words, float threshold);
    // The similarity a match over `spanNorms` (the normalised words it covers, at least one)
    // needs to replace them with `termText`: the single-word or multi-word threshold, raised
    // for short words and for spans holding a stopword. None when the span is one stopword.
    std::optional<float> replacementThreshold(const std::vector<std::string>& spanNorms,
                                              const std::string& termText, float similarity,
                                              float minSimilarity, float multiThreshold) const;
    static bool isSpanUnused(const std::vector<std::int64_t>& span,
                             const std::unordered_set<std::int64_t>& usedIndices);
    // Shorter spans first, then higher similarity; no word is replaced twice. A replaced span
    // keeps the punctuation attached before its first and after its last word.
    RescoreOutput resolvePendingReplacements(std::vector<PendingReplacement> pending,
                                             std::vector<WordTiming> words,
                                             std::unordered_set<std::int64_t> usedIndices,
                                             std::vector<RescoringResult> results) const;

    static const std::unordered_set<std::string>& stopwords();

private:
    void checkInput(double frameDuration, float minSimilarity) const;
};

}  // namespace sonaro
