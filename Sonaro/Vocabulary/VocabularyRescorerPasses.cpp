// The two rescoring passes: word by word with a vocabulary lookup, and term by term over the
// recognised words.
#include <algorithm>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Vocabulary/ContextBiasingConstants.h"
#include "Sonaro/Vocabulary/VocabularyRescorer.h"
#include "Sonaro/Vocabulary/VocabularyText.h"

namespace sonaro {

namespace text = vocabularytext;
using C = ContextBiasingConstants;

namespace {

// Positions of a span in the word list: first 4 and count 2 give 4 and 5. The count must not be
// negative, because it is cast to an unsigned size.
std::vector<std::int64_t> indexRange(std::int64_t first, std::int64_t count) {
    std::vector<std::int64_t> out(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) out[static_cast<std::size_t>(k)] = first + k;
    return out;
}

// Uses the words in their recognised spelling, not the normalised one, so the phrase can name what
// stands in the transcript. There is no bounds check: the caller must keep first + count within
// the list.
std::string joinedWords(const std::vector<VocabularyRescorer::WordTiming>& words,
                        std::int64_t first, std::int64_t count) {
    std::vector<std::string> parts;
    for (std::int64_t k = 0; k < count; ++k)
        parts.push_back(words[static_cast<std::size_t>(first + k)].word);
    return text::joined(parts, " ");
}

}  // namespace

std::vector<CandidateMatch> VocabularyRescorer::findCandidates(
    const std::string& word, const std::vector<std::string>& followingWords,
    float minSimilarity) const {
    // Tested before the threshold, so an empty word gives no candidates even when minSimilarity is
    // out of range.
    if (word.empty()) return {};
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // rejected too.
    if (!(minSimilarity >= 0 && minSimilarity <= 1))
        throw ASRError::processingFailed("Minimum similarity out of range: " +
                                         text::decimal(minSimilarity));
    // The lookup gets a null pointer when no tree is held, and useBKTree is passed along
    // separately from it.
    const CandidateLookup lookup{vocabulary.terms, useBKTree, bkTree ? &*bkTree : nullptr,
                                 bkTreeMaxDistance};
    return lookup.findCandidates(word, followingWords, minSimilarity);
}

// useBKTree decides the direction of the search as well as the index: with it each word looks up
// terms, without it each term scans the words. Both passes gather scored proposals and end in
// resolvePendingReplacements.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
    const LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    return useBKTree ? rescoreWordCentric(transcript, tokenTimings, logProbs, frameDuration, cbw,
                                          marginSeconds, minSimilarity)
                     : rescoreTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw,
                                          marginSeconds, minSimilarity);
}

// For each word, asks findCandidates for terms resembling it or a span that starts at it, drops
// those the text rules exclude, and has scoreCtcMatch judge the rest against the audio's log
// probabilities. Nothing is replaced inside the loop; accepted matches wait in pending until every
// word has been seen.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWordCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
    const LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    // With nothing to compare, the transcript goes back untouched and unflagged. This comes before
    // checkInput, so bad arguments are not reported for empty input.
    if (words.empty() || logProbs.empty()) return {transcript, {}, false};
    checkInput(frameDuration, minSimilarity);
    const auto wordCount = static_cast<std::int64_t>(words.size());

    if (debugMode) {
        logger.debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
        logger.debug("Words: " + std::to_string(words.size()) +
                     ", Frames: " + std::to_string(logProbs.size()) +
                     ", Vocab: " + std::to_string(vocabulary.terms.size()));
        logger.debug("Frame duration: " + text::fixed(frameDuration, 4) + "s");
        logger.debug("CBW: " + text::decimal(cbw) + ", Margin: " + text::decimal(marginSeconds) +
                     "s, MinSimilarity: " + text::decimal(minSimilarity));
        logger.debug(std::string("Mode: ") +
                     (useBKTree ? "BK-tree O(W \xC3\x97 log V)" : "Linear scan O(W \xC3\x97 V)"));
    }

    // Gathered once for the whole pass; the loop uses it to notice that a phrase already is some
    // vocabulary entry.
    const auto vocabularyForms = collectVocabularyForms();
    std::vector<std::string> normalizedWords;
    for (const auto& w : words) normalizedWords.push_back(normalizeForMatching(w.word));
    // Multi-word matches never get a floor below 0.55: a minSimilarity of 0.5 becomes 0.55, while
    // 0.7 stays 0.7.
    const float multiThreshold = std::max(0.55f, minSimilarity);
    std::vector<PendingReplacement> pending;

    for (std::int64_t i = 0; i < wordCount; ++i) {
        // A word can normalise to nothing, for instance when it is only punctuation. It starts no
        // span, but keeps its place so that normalizedWords and words share the same indices.
        const auto& wordNorm = normalizedWords[static_cast<std::size_t>(i)];
        if (wordNorm.empty()) continue;
        std::vector<std::string> following;
        // Offers up to three following words, fewer near the end: with six words and i = 4 only
        // word 5 is added. A word that normalises to nothing ends the run, so the words offered
        // are always direct neighbours.
        for (std::int64_t k = i + 1; k <= i + 3 && k < wordCount; ++k) {
            if (normalizedWords[static_cast<std::size_t>(k)].empty()) break;
            following.push_back(normalizedWords[static_cast<std::size_t>(k)]);
        }
        const auto candidates = findCandidates(wordNorm, following, minSimilarity);
        if (candidates.empty()) continue;
        if (debugMode) {
            std::vector<std::string> shown;
            for (std::size_t k = 0; k < std::min<std::size_t>(5, candidates.size()); ++k)
                shown.push_back(candidates[k].term.text +
                                "(sim=" + text::fixed(candidates[k].similarity, 2) +
                                ", span=" + std::to_string(candidates[k].spanLength) + ")");
            logger.debug("  '" + words[static_cast<std::size_t>(i)].word + "' -> " +
                         std::to_string(candidates.size()) +
                         " candidates: " + text::joined(shown, ", "));
        }

        for (const auto& candidate : candidates) {
            const auto& term = candidate.term;
            // Length is counted in user-perceived characters, so an accented letter counts once
            // however many bytes it takes.
            if (text::characterCount(term.text) < vocabulary.minTermLength) continue;
            const auto& tokens = term.scoringTokens();
            // Without token ids there is nothing for the CTC scoring to align, so the term cannot
            // be proposed.
            if (!tokens || tokens->empty()) continue;
            const std::int64_t span = candidate.spanLength;
            // Guards the iterator range and the end-time index below. With five words, i = 3 and a
            // span of 3 would reach index 5, one past the last word, and is skipped.
            if (span < 1 || i + span > wordCount) continue;
            const std::string phrase =
                span == 1 ? words[static_cast<std::size_t>(i)].word : joinedWords(words, i, span);
            std::vector<std::string> spanNorms(normalizedWords.begin() + i,
                                               normalizedWords.begin() + i + span);
            // Built from the normalised words, while phrase keeps the recognised spelling: one is
            // for comparing, the other for the match record and the log.
            const std::string phraseNorm = span == 1 ? wordNorm : text::joined(spanNorms, " ");
            // The text already reads as the term once both are normalised, so a difference that
            // normalisation removes is not a reason to replace.
            if (phraseNorm == normalizeForMatching(term.text)) continue;
            if (vocabularyForms.count(phraseNorm)) {
                // The phrase is a known vocabulary form. It may still be replaced if it is one of
                // this term's own forms, such as an alias to be turned into the term's main text.
                // If it belongs only to another term, it was recognised correctly and must not be
                // pulled over to this one.
                const auto own = normalizedForms(term);
                if (std::none_of(own.begin(), own.end(), [&](const NormalizedForm& f) {
                        return f.normalized == phraseNorm;
                    })) {
                    if (debugMode)
                        logger.debug("  Skipping '" + term.text + "': phrase '" + phrase +
                                     "' matches another vocab term");
                    continue;
                }
            }
            // An absent threshold means the span may not be replaced at all, whatever its
            // similarity. It is therefore tested before it is dereferenced.
            const auto threshold = replacementThreshold(spanNorms, term.text, candidate.similarity,
                                                        minSimilarity, multiThreshold);
            if (!threshold || candidate.similarity < *threshold) continue;

            // The times run from the start of the span's first word to the end of its last: for i
            // = 4 and span 2, from the start of word 4 to the end of word 5.
            CTCMatchCandidate match{phrase,
                                    term.text,
                                    *tokens,
                                    candidate.similarity,
                                    span,
                                    indexRange(i, span),
                                    words[static_cast<std::size_t>(i)].startTime,
                                    words[static_cast<std::size_t>(i + span - 1)].endTime};
            // Scored before match is moved into pending; after the move its contents can no longer
            // be relied on.
            auto result = scoreCtcMatch(match, logProbs, frameDuration, cbw, marginSeconds);
            if (result.shouldReplace)
                pending.push_back({std::move(match), std::move(result), candidate.similarity});
        }
    }
    // Proposals can overlap, since word 3 may be accepted with a span of two and word 4 on its
    // own. They are therefore settled together here, from the word list and not from the
    // transcript string.
    return resolvePendingReplacements(std::move(pending), words, {}, {});
}

// For each term, slides windows over the words for its multi-word forms, then walks the words one
// at a time for its single-word forms, gluing neighbours where a term may have been split. The
// text rules match those of the word-centric pass, and accepted matches are likewise held back
// until the end.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreTermCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
    const LogProbs& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
    const auto words = buildWordTimings(tokenTimings);
    const auto wordCount = static_cast<std::int64_t>(words.size());
    if (wordCount == 0 || logProbs.empty()) return {transcript, {}, false};
    checkInput(frameDuration, minSimilarity);

    if (debugMode) {
        logger.debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
        logger.debug("Words: " + std::to_string(wordCount) +
                     ", Frames: " + std::to_string(logProbs.size()));
        logger.debug("Frame duration: " + text::fixed(frameDuration, 4) + "s");
        logger.debug("CBW: " + text::decimal(cbw) + ", Margin: " + text::decimal(marginSeconds) +
                     "s, MinSimilarity: " + text::decimal(minSimilarity));
    }

    const auto vocabularyForms = collectVocabularyForms();
    std::vector<std::string> wordNorms;
    for (const auto& w : words) wordNorms.push_back(normalizeForMatching(w.word));
    const float multiThreshold = std::max(0.55f, minSimilarity);
    std::vector<PendingReplacement> pending;
    // Shared by both searches below. The match is taken by value so that it can be moved into
    // pending once it has been scored and accepted.
    auto propose = [&](CTCMatchCandidate match, float best) {
        auto result = scoreCtcMatch(match, logProbs, frameDuration, cbw, marginSeconds);
        if (result.shouldReplace) pending.push_back({std::move(match), std::move(result), best});
    };

    for (const auto& term : vocabulary.terms) {
        const auto termLength = text::characterCount(term.text);
        if (termLength < vocabulary.minTermLength) {
            if (debugMode)
                logger.debug("  Skipping '" + term.text + "': too short (" +
                             std::to_string(termLength) + " < " +
                             std::to_string(vocabulary.minTermLength) + " chars)");
            continue;
        }
        const auto& tokens = term.scoringTokens();
        if (!tokens || tokens->empty()) continue;
        const auto forms = normalizedForms(term);
        if (forms.empty()) continue;
        const auto termNorm = normalizeForMatching(term.text);
        std::unordered_set<std::string> formSet;
        std::vector<std::string> multiForms, singleForms;
        std::int64_t minCount = 0, maxCount = 0;
        for (const auto& f : forms) {
            // The term's own forms, held as a set so that a phrase found in the vocabulary can be
            // told apart as this term's or another's.
            formSet.insert(f.normalized);
            if (f.wordCount >= 2) {
                // Emptiness of multiForms marks the first multi-word form, which sets both bounds,
                // so the push must come after these two lines. Forms of two and three words give 2
                // and 3.
                minCount = multiForms.empty() ? f.wordCount : std::min(minCount, f.wordCount);
                maxCount = multiForms.empty() ? f.wordCount : std::max(maxCount, f.wordCount);
                multiForms.push_back(f.normalized);
            } else if (f.wordCount == 1) {
                singleForms.push_back(f.normalized);
            }
        }
        auto similarityTo = [](const std::string& s, const std::vector<std::string>& candidates) {
            float best = 0;
            for (const auto& c : candidates) best = std::max(best, text::stringSimilarity(s, c));
            return best;
        };

        if (!multiForms.empty()) {
            const std::int64_t shortest = std::max<std::int64_t>(2, minCount);
            if (shortest > C::maxSpanWords) continue;  // no span can hold the term's forms
            // Allows one word more than the longest form, as recognition may split a word. Forms
            // of two and three words are tried on spans of 2 to 4 words, as far as maxSpanWords
            // permits.
            const std::int64_t longest = std::min<std::int64_t>(C::maxSpanWords, maxCount + 1);
            for (std::int64_t length = shortest; length <= longest && length <= wordCount; ++length)
                for (std::int64_t s = 0; s + length <= wordCount; ++s) {
                    const std::string phrase = joinedWords(words, s, length);
                    // Normalised from the joined phrase, so it is compared as one text, with the
                    // spaces between words counting towards the edit distance.
                    const std::string spanNorm = normalizeForMatching(phrase);
                    if (spanNorm.empty()) continue;
                    const float best = similarityTo(spanNorm, multiForms);
                    if (spanNorm == termNorm) continue;
                    // A span that reads as another term's form is left alone; one that reads as
                    // this term's own alias goes on.
                    if (vocabularyForms.count(spanNorm) && !formSet.count(spanNorm)) {
                        if (debugMode)
                            logger.debug("  [MULTI] Skipping '" + term.text + "': phrase '" +
                                         phrase + "' matches another vocab term");
                        continue;
                    }
                    // Every span here has at least two words, so the multi-word floor applies
                    // directly, without replacementThreshold.
                    if (best < multiThreshold) continue;
                    propose({phrase, term.text, *tokens, best, length, indexRange(s, length),
                             words[static_cast<std::size_t>(s)].startTime,
                             words[static_cast<std::size_t>(s + length - 1)].endTime},
                            best);
                }
        }
        if (singleForms.empty()) continue;

        for (std::int64_t i = 0; i < wordCount; ++i) {
            const auto& word = words[static_cast<std::size_t>(i)];
            const std::string& wordNorm = wordNorms[static_cast<std::size_t>(i)];
            if (wordNorm.empty() || wordNorm == termNorm) continue;
            if (vocabularyForms.count(wordNorm) && !formSet.count(wordNorm)) {
                if (debugMode)
                    logger.debug("  Skipping '" + term.text + "': word '" + word.word +
                                 "' matches another vocab term");
                continue;
            }
            // The word alone sets the mark. A glued span has to beat it strictly, so on a tie the
            // shorter span stays.
            float best = similarityTo(wordNorm, singleForms);
            std::int64_t span = 1;
            // Left unset past the end of the words, which is distinct from a neighbour that
            // normalises to an empty string; gluing is ruled out in both cases.
            std::optional<std::string> next1, next2;
            if (i + 1 < wordCount) next1 = wordNorms[static_cast<std::size_t>(i + 1)];
            if (i + 2 < wordCount) next2 = wordNorms[static_cast<std::size_t>(i + 2)];
            // A neighbour this near to a form probably is the term itself, and gluing would
            // swallow it into the span. One wrong letter in five gives 0.8, which does not count
            // as close.
            auto closeToForm = [&](const std::string& s) {
                return std::any_of(
                    singleForms.begin(), singleForms.end(),
                    [&](const std::string& f) { return text::stringSimilarity(s, f) >= 0.9f; });
            };
            // A term recognised as two or three words is found by gluing them.
            if (next1 && !next1->empty() && termLength > 3 && !closeToForm(*next1)) {
                // No space is put between the parts. For the form "keyboard", "key" alone scores 1
                // - 5/8 = 0.375, but "key" and "board" glued score 1, so the span becomes 2.
                const std::string glued = wordNorm + *next1;
                for (const auto& f : singleForms)
                    if (const float sim = text::stringSimilarity(glued, f); sim > best) {
                        best = sim;
                        span = 2;
                    }
            }
            // Three words are tried only for terms of at least eight characters, since short ones
            // would too easily resemble a chance run of words. The result must also beat the
            // two-word one.
            if (next1 && !next1->empty() && next2 && !next2->empty() && termLength > 7 &&
                !closeToForm(*next1) && !closeToForm(*next2)) {
                const std::string glued = wordNorm + *next1 + *next2;
                for (const auto& f : singleForms)
                    if (const float sim = text::stringSimilarity(glued, f); sim > best) {
                        best = sim;
                        span = 3;
                    }
            }
            // Dereferencing the neighbours is sound because span reaches 2 or 3 only in branches
            // that found them present.
            std::vector<std::string> spanNorms{wordNorm};
            if (span >= 2) spanNorms.push_back(*next1);
            if (span == 3) spanNorms.push_back(*next2);
            const auto threshold =
                replacementThreshold(spanNorms, term.text, best, minSimilarity, multiThreshold);
            if (!threshold || best < *threshold) continue;
            // The phrase returns to the recognised spelling, with spaces between the words,
            // although the comparison was made on glued text.
            propose({span == 1 ? word.word : joinedWords(words, i, span), term.text, *tokens, best,
                     span, indexRange(i, span), word.startTime,
                     words[static_cast<std::size_t>(i + span - 1)].endTime},
                    best);
        }
    }
    // Different terms may have claimed the same words, so the choice among them waits until the
    // whole vocabulary has been tried.
    return resolvePendingReplacements(std::move(pending), words, {}, {});
}

}  // namespace sonaro
