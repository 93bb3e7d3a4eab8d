/*
 * Provides the steps that rescoring passes are built from: joining token timings into words,
 * normalising terms, setting similarity thresholds, comparing CTC scores and writing the chosen
 * replacements back into the text. A candidate names a span of word indices and a time range;
 * scoring it yields a decision, and accepted candidates wait as pending replacements until they
 * are resolved together. Resolution takes the word list by value and relies on the indices still
 * matching the list the candidates were made from. The methods change no member, so what a pass
 * has already replaced travels in its arguments.
 */
#include "Sonaro/Vocabulary/VocabularyRescorer.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/Shared/ConfigChecks.h"
#include "Sonaro/Shared/StringUtils.h"
#include "Sonaro/Vocabulary/ContextBiasingConstants.h"
#include "Sonaro/Vocabulary/VocabularyText.h"

namespace sonaro {

namespace text = vocabularytext;

namespace {

constexpr std::string_view wordBoundary = "\xE2\x96\x81";  // U+2581

// Other white space, such as a line break, is kept; a string of spaces and tabs only gives an
// empty one.
std::string trimmedSpacesAndTabs(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

// Frame number of a time: the quotient truncated toward zero. Times that give no usable
// number are refused rather than converted.
std::int64_t frameNumber(double seconds, double frameDuration) {
    // With frames of 0.08 s, 1.0 s gives 12.5 and so frame 12. A zero duration gives infinity or
    // NaN, which the check below refuses.
    const double q = seconds / frameDuration;
    // Two numbers below this limit add up to less than 9.2e18, which still fits a signed 64-bit
    // integer, so adding or subtracting the margin cannot overflow.
    constexpr double limit = 4.6e18;  // leaves room for the window arithmetic
    if (!std::isfinite(q) || q >= limit || q <= -limit)
        throw ASRError::processingFailed("Invalid time for CTC frames: " + text::decimal(seconds) +
                                         "s");
    return static_cast<std::int64_t>(q);
}

// Marks count as part of a word, so a combining accent after a letter is not cut off as
// punctuation.
bool isWordScalar(UChar32 c) {
    return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The punctuation a recogniser attached before the first and after the last letter or digit.
std::pair<std::string, std::string> attachedPunctuation(const std::string& first,
                                                        const std::string& last) {
    auto leading = [](const std::string& s) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
        const auto length = static_cast<int32_t>(s.size());
        int32_t i = 0;
        while (i < length) {
            int32_t next = i;
            UChar32 c;
            // Ill-formed UTF-8 gives a negative scalar, which is passed over like punctuation; the
            // macro still advances, so the loop ends.
            U8_NEXT(bytes, next, length, c);
            if (c >= 0 && isWordScalar(c)) break;
            i = next;
        }
        return i;
    };
    auto trailing = [](const std::string& s) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
        int32_t i = static_cast<int32_t>(s.size());
        while (i > 0) {
            int32_t previous = i;
            UChar32 c;
            U8_PREV(bytes, 0, previous, c);
            if (c >= 0 && isWordScalar(c)) break;
            // The position stays just behind the last letter, mark or digit, because it moves back
            // only after the scalar before it has proved to be none of these.
            i = previous;
        }
        return i;
    };
    const auto lead = static_cast<std::size_t>(leading(first));
    const auto trail = static_cast<std::size_t>(trailing(last));
    // A word of punctuation only keeps nothing: it is replaced whole.
    if (lead == first.size() || trail == 0) return {};
    // For a span from "(new" to "york)," this gives "(" and "),". Both cuts fall between whole
    // characters.
    return {first.substr(0, lead), last.substr(trail)};
}

}  // namespace

// The bonus grows with the logarithm of the length, so long terms gain slowly. With a reference of
// 3 and a cbw of 3.0, a term of 6 tokens has ratio 2 and gets 3.0 × 1.3 = 3.9, and one of 12
// tokens gets 3.0 × 1.6 = 4.8. At or below the reference the bonus is unchanged, and a reference
// of zero or less switches the growth off before it could be a divisor.
float VocabularyRescorerConfig::adaptiveCbw(float cbw, std::int64_t tokenCount) const {
    if (!useAdaptiveThresholds || referenceTokenCount <= 0 || tokenCount <= referenceTokenCount)
        return cbw;
    const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
    return cbw * (1.0f + 0.3f * std::log2(ratio));
}

std::optional<std::string> VocabularyRescorerConfig::validate() const {
    // The bonus grows with the ratio of a term's tokens to this length.
    return configcheck::atLeast("referenceTokenCount", referenceTokenCount, 1);
}

// A null tokenizer is accepted, but scoreCtcMatch then turns every candidate down. The BK-tree
// stays empty and useBKTree false until someone sets them.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter,
                                       CustomVocabularyContext vocabulary,
                                       std::shared_ptr<const CtcTokenizer> tokenizer, Config config)
    : spotter(std::move(spotter)),
      vocabulary(std::move(vocabulary)),
      ctcTokenizer(std::move(tokenizer)),
      bkTreeMaxDistance(ContextBiasingConstants::defaultBkTreeMaxDistance),
      config(config) {}

VocabularyRescorer VocabularyRescorer::make(
    CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
    const std::optional<std::filesystem::path>& tokenizerDirectory) {
    const auto directory =
        tokenizerDirectory ? *tokenizerDirectory : CtcTokenizer::defaultModelDirectory();
    auto tokenizer = CtcTokenizer::load(directory);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer),
                              config);
}

// Built on the first call and shared afterwards. Lookups use normalised words, so an entry has to
// be spelt in that form to match.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
    static const std::unordered_set<std::string> words = {
        "a",     "an",      "the",   "some",  "any",   "no",    "every",  "each",    "all",
        "and",   "or",      "but",   "so",    "if",    "then",  "than",   "as",      "in",
        "on",    "at",      "to",    "for",   "of",    "with",  "by",     "from",    "up",
        "down",  "out",     "about", "into",  "over",  "after", "before", "between", "under",
        "is",    "are",     "was",   "were",  "be",    "been",  "being",  "am",      "have",
        "has",   "had",     "do",    "does",  "did",   "will",  "would",  "can",     "could",
        "go",    "goes",    "went",  "come",  "comes", "came",  "get",    "got",     "take",
        "took",  "make",    "made",  "say",   "said",  "see",   "saw",    "know",    "knew",
        "think", "thought", "i",     "you",   "he",    "she",   "it",     "we",      "they",
        "me",    "him",     "her",   "us",    "them",  "my",    "your",   "his",     "its",
        "our",   "their",   "this",  "that",  "these", "those", "who",    "what",    "which",
        "where", "when",    "how",   "why",   "just",  "also",  "only",   "even",    "still",
        "now",   "here",    "there", "very",  "well",  "back",  "way",    "own",     "new",
        "old",   "good",    "great", "first", "last"};
    return words;
}

// Joins sub-word tokens into words: "▁hel" from 1.0 to 1.2 s and "lo" from 1.2 to 1.4 s become
// "hello" from 1.0 to 1.4 s. The position of a word in the returned list is the index that
// candidate spans refer to.
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    WordTiming current;
    // Does not reset the current word, so each call has to be followed by an assignment or by the
    // end of the method.
    auto emit = [&] {
        auto trimmed = trimmedSpacesAndTabs(current.word);
        if (!trimmed.empty())
            words.push_back({std::move(trimmed), current.startTime, current.endTime});
    };
    for (const auto& token : tokenTimings) {
        const auto& t = token.token;
        // Skipped tokens neither end the current word nor extend its end time.
        if (t.empty() || t == "<blank>" || t == "<pad>") continue;
        const bool boundary = t.rfind(wordBoundary, 0) == 0 || t.front() == ' ';
        // Without a boundary mark a token still starts a word when the current one is empty. This
        // covers the first token of a chunk, and a lone "▁" followed by "hello", where the word
        // takes its start time from "hello".
        if (!boundary && !current.word.empty()) {
            current.word += t;
            current.endTime = token.endTime;
            continue;
        }
        emit();
        std::string piece = t;
        if (t.rfind(wordBoundary, 0) == 0)
            piece.erase(0, wordBoundary.size());
        else if (t.front() == ' ')
            piece.erase(0, 1);
        current = {std::move(piece), token.startTime, token.endTime};
    }
    emit();
    return words;
}

std::string VocabularyRescorer::normalizeForMatching(std::string_view text) {
    return text::normalizeForMatching(text);
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    return text::stringSimilarity(a, b);
}

std::unordered_set<std::string> VocabularyRescorer::collectVocabularyForms() const {
    std::unordered_set<std::string> forms;
    for (const auto& term : vocabulary.terms) {
        if (auto n = normalizeForMatching(term.text); !n.empty()) forms.insert(std::move(n));
        if (term.aliases)
            for (const auto& alias : *term.aliases)
                if (auto n = normalizeForMatching(alias); !n.empty()) forms.insert(std::move(n));
    }
    return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    const CustomVocabularyTerm& term) const {
    // The term's own text comes first, so it keeps its place when an alias normalises to the same
    // form.
    std::vector<std::string> entries{term.text};
    for (const auto& other : vocabulary.terms)
        if (other.textLowercased == term.textLowercased && other.aliases)
            entries.insert(entries.end(), other.aliases->begin(), other.aliases->end());
    // Aliases of a term that is itself in the vocabulary were already added by the loop above;
    // this line matters for a term from elsewhere. Repeats are dropped below.
    if (term.aliases) entries.insert(entries.end(), term.aliases->begin(), term.aliases->end());

    std::vector<NormalizedForm> forms;
    for (const auto& entry : entries) {
        auto normalized = normalizeForMatching(entry);
        if (normalized.empty()) continue;
        if (std::any_of(forms.begin(), forms.end(),
                        [&](const NormalizedForm& f) { return f.normalized == normalized; }))
            continue;
        // The count is taken from the normalised form, since normalising may change how many words
        // there are.
        const auto count = static_cast<std::int64_t>(text::splitOnSpaces(normalized).size());
        forms.push_back({std::move(normalized), count});
    }
    return forms;
}

// Case is only ever raised, and only on the first character: "nvidia" in place of "Invidia"
// becomes "Nvidia", while a term that starts with a capital stays as written even where the
// recognised word is in lower case.
std::string VocabularyRescorer::matchCapitalization(const std::string& term,
                                                    const std::string& word) {
    const auto wordCharacters = StringUtils::characters(word);
    const auto termCharacters = StringUtils::characters(term);
    if (wordCharacters.empty() || termCharacters.empty()) return term;
    // A character is upper (lower) case when upper-casing (lower-casing) leaves it unchanged
    // and it is a cased letter.
    auto isUpper = [&](const std::string& c) { return u_isUUppercase(text::firstScalar(c)) != 0; };
    auto isLower = [&](const std::string& c) { return u_isULowercase(text::firstScalar(c)) != 0; };
    if (!isUpper(wordCharacters.front()) || !isLower(termCharacters.front())) return term;
    // The whole string is converted rather than a single scalar, since upper-casing can lengthen
    // it: "ß" becomes "SS". The root locale keeps the result independent of the system language,
    // so "i" becomes a plain "I" under Turkish settings too.
    auto u = icu::UnicodeString::fromUTF8(termCharacters.front());
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    for (std::size_t i = 1; i < termCharacters.size(); ++i) out += termCharacters[i];
    return out;
}

// Scores the term and the recognised phrase over the same frames, so that the two numbers can be
// compared, then adds the bonus to the term alone. Whether the candidate was similar enough is not
// tested here; its similarity serves only the debug log.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::scoreCtcMatch(
    const CTCMatchCandidate& candidate, const LogProbs& logProbs, double frameDuration, float cbw,
    double marginSeconds) const {
    const std::int64_t marginFrames = frameNumber(marginSeconds, frameDuration);
    const std::int64_t startFrame = frameNumber(candidate.spanStartTime, frameDuration);
    const std::int64_t endFrame = frameNumber(candidate.spanEndTime, frameDuration);
    // The margin widens the span on both sides, within the frames there are. With frames of 0.08
    // s, a span from 1.0 to 1.5 s and a margin of 0.5 s, frames 12 and 18 move out by 6 to give 6
    // and 24.
    const std::int64_t windowStart = std::max<std::int64_t>(0, startFrame - marginFrames);
    const std::int64_t windowEnd =
        std::min(endFrame + marginFrames, static_cast<std::int64_t>(logProbs.size()));
    const float vocabScore = CtcKeywordSpotter::scoreTermInWindow(logProbs, candidate.vocabTokens,
                                                                  windowStart, windowEnd)
                                 .score;
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

    if (!ctcTokenizer) {
        if (debugMode)
            logger.debug("  [WARN] No tokenizer - skipping CTC comparison for '" +
                         candidate.originalPhrase + "'");
        // The term's score comes back without a bonus, next to an original score of minus
        // infinity. Callers have to go by shouldReplace, because comparing the two scores would
        // suggest a replacement.
        return {false, minusInfinity, vocabScore, candidate.vocabTerm, "No tokenizer available"};
    }
    const auto originalTokens = ctcTokenizer->encode(candidate.originalPhrase);
    if (originalTokens.empty()) {
        if (debugMode)
            logger.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
        return {false, minusInfinity, vocabScore, candidate.vocabTerm,
                "Empty tokens for original phrase"};
    }
    const float originalScore =
        CtcKeywordSpotter::scoreTermInWindow(logProbs, originalTokens, windowStart, windowEnd)
            .score;
    const auto tokenCount = static_cast<std::int64_t>(candidate.vocabTokens.size());
    const float effectiveCbw = config.adaptiveCbw(cbw, tokenCount);
    const float boosted = vocabScore + effectiveCbw;
    // A tie keeps the recognised words. A term at -4.0 with a bonus of 3.0 reaches -1.0: it
    // replaces a phrase at -1.5 but not one at -1.0.
    const bool shouldReplace = boosted > originalScore;

    // The first word of the phrase decides the capital, since the replacement takes its place in
    // the sentence.
    const auto firstWords = text::splitOnSpaces(candidate.originalPhrase);
    const std::string firstWord =
        firstWords.empty() ? candidate.originalPhrase : firstWords.front();
    std::string replacement = matchCapitalization(candidate.vocabTerm, firstWord);
    std::string reason =
        std::string(candidate.spanLength < 2 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
        candidate.vocabTerm + "'=" + text::fixed(boosted, 2) + " > '" + candidate.originalPhrase +
        "'=" + text::fixed(originalScore, 2);

    if (debugMode) {
        logger.debug("  " + std::string(candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" +
                     candidate.originalPhrase + "' vs '" + candidate.vocabTerm +
                     "' (sim=" + text::fixed(candidate.similarity, 2) +
                     ", span=" + std::to_string(candidate.spanLength) + ")");
        logger.debug("    TDT span: [" + text::fixed(candidate.spanStartTime, 2) + "-" +
                     text::fixed(candidate.spanEndTime, 2) + "s]");
        logger.debug("    CTC('" + candidate.originalPhrase +
                     "'): " + text::fixed(originalScore, 2));
        const std::string bonus = config.useAdaptiveThresholds
                                      ? "adaptive=" + text::fixed(effectiveCbw, 2) +
                                            " (base=" + text::decimal(cbw) +
                                            ", tokens=" + std::to_string(tokenCount) + ")"
                                      : text::fixed(cbw, 2);
        logger.debug("    CTC('" + candidate.vocabTerm + "'): " + text::fixed(vocabScore, 2) +
                     " + cbw=" + bonus + " = " + text::fixed(boosted, 2));
        logger.debug(std::string("    -> ") + (shouldReplace ? "REPLACE" : "KEEP") + " (vocab " +
                     (shouldReplace ? ">" : "<=") + " original)");
    }
    return {shouldReplace, originalScore, boosted, std::move(replacement), std::move(reason)};
}

// Asks for more similarity when a word of fewer than five characters is much shorter than the
// term, as a few shared letters say little there. The similarity passed in affects only the log,
// and the caller still has to compare it with the returned threshold. An empty term returns early,
// before it could be a divisor.
float VocabularyRescorer::applyLengthGuard(const std::string& word, const std::string& termText,
                                           float similarity, float threshold) const {
    const auto wordLength = text::characterCount(word);
    const auto termLength = text::characterCount(termText);
    if (termLength == 0) return threshold;
    const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
    if (!(ratio < ContextBiasingConstants::shortWordLengthRatio) || wordLength >= 5)
        return threshold;
    // Taking the maximum means that the guard can tighten a strict threshold but never loosen it.
    const float raised = std::max(ContextBiasingConstants::shortWordMinSimilarity, threshold);
    if (debugMode && similarity >= threshold)
        logger.debug("    [LENGTH] '" + word + "' too short (ratio=" + text::fixed(ratio, 2) +
                     "), raising threshold to " + text::fixed(raised, 2));
    return raised;
}

std::string VocabularyRescorer::stopwordSpanMessage(const std::vector<std::string>& words,
                                                    float threshold) {
    return "    [STOPWORD] span '" + text::joined(words, " ") +
           "' contains stopword, raising threshold to " + text::fixed(threshold, 2);
}

std::optional<float> VocabularyRescorer::replacementThreshold(
    const std::vector<std::string>& spanNorms, const std::string& termText, float similarity,
    float minSimilarity, float multiThreshold) const {
    // The length guard applies to single words only; longer spans start from the multi-word
    // threshold instead.
    if (spanNorms.size() == 1) {
        const auto& wordNorm = spanNorms.front();
        const float threshold = applyLengthGuard(wordNorm, termText, similarity, minSimilarity);
        if (stopwords().count(wordNorm)) {
            if (debugMode)
                logger.debug("    [STOPWORD] '" + wordNorm +
                             "' is a stopword, skipping replacement with '" + termText + "'");
            // No value means that no similarity is enough, so callers must not read it as a
            // threshold of zero.
            return std::nullopt;
        }
        return threshold;
    }
    float threshold = multiThreshold;
    for (const auto& w : spanNorms)
        if (stopwords().count(w)) {
            // One stopword settles it: a second would raise the threshold to the same value, hence
            // the break.
            threshold = std::max(ContextBiasingConstants::stopwordMinSimilarity, threshold);
            if (debugMode) logger.debug(stopwordSpanMessage(spanNorms, threshold));
            break;
        }
    return threshold;
}

bool VocabularyRescorer::isSpanUnused(const std::vector<std::int64_t>& span,
                                      const std::unordered_set<std::int64_t>& usedIndices) {
    return std::none_of(span.begin(), span.end(),
                        [&](std::int64_t i) { return usedIndices.count(i) > 0; });
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::resolvePendingReplacements(
    std::vector<PendingReplacement> pending, std::vector<WordTiming> words,
    std::unordered_set<std::int64_t> usedIndices, std::vector<RescoringResult> results) const {
    // The order decides which of two overlapping candidates wins. A one-word span with similarity
    // 0.80 goes before a two-word span with 0.95 that contains it, and the longer one is then
    // dropped. Full ties stay in the order in which the pass found them.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const PendingReplacement& a, const PendingReplacement& b) {
                         if (a.candidate.spanLength != b.candidate.spanLength)
                             return a.candidate.spanLength < b.candidate.spanLength;
                         return a.similarity > b.similarity;
                     });
    const auto wordCount = static_cast<std::int64_t>(words.size());
    for (const auto& p : pending) {
        const auto& span = p.candidate.spanIndices;
        // The used indices may already hold words the caller has replaced; those are off limits
        // here as well.
        if (span.empty() || !isSpanUnused(span, usedIndices)) continue;
        // Checked before any indexing, so a candidate with an index outside the word list is
        // skipped as a whole, with nothing half written.
        if (std::any_of(span.begin(), span.end(),
                        [&](std::int64_t i) { return i < 0 || i >= wordCount; }))
            continue;
        auto& first = words[static_cast<std::size_t>(span.front())];
        // Both strings are copied out before the first word is overwritten, because in a one-word
        // span the first and the last word are the same element.
        const auto [before, after] =
            attachedPunctuation(first.word, words[static_cast<std::size_t>(span.back())].word);
        first.word = before + p.result.replacement + after;
        // The other words are emptied, not erased; erasing would shift the indices held by the
        // candidates still to come.
        for (std::size_t k = 1; k < span.size(); ++k)
            words[static_cast<std::size_t>(span[k])].word.clear();
        usedIndices.insert(span.begin(), span.end());
        results.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                           p.result.boostedVocabScore, true, p.result.reason});
    }
    std::vector<std::string> kept;
    for (const auto& w : words)
        if (!w.word.empty()) kept.push_back(w.word);
    std::string output = text::joined(kept, " ");
    if (debugMode) {
        logger.debug("Final: " + output);
        logger.debug("Replacements: " + std::to_string(results.size()));
        logger.debug("===========================================");
    }
    // Read before the results are moved into the return value. Entries handed in by the caller
    // count too, so the output can be marked as modified even when no pending candidate was
    // accepted.
    const bool modified = !results.empty();
    return {std::move(output), std::move(results), modified};
}

// Both conditions are written as negated comparisons so that NaN, for which every comparison is
// false, is refused too. Infinity passes the first comparison and therefore needs its own test.
void VocabularyRescorer::checkInput(double frameDuration, float minSimilarity) const {
    if (!(frameDuration > 0) || !std::isfinite(frameDuration))
        throw ASRError::processingFailed("Invalid CTC frame duration: " +
                                         text::decimal(frameDuration));
    if (!(minSimilarity >= 0 && minSimilarity <= 1))
        throw ASRError::processingFailed("Minimum similarity out of range: " +
                                         text::decimal(minSimilarity));
}

}  // namespace sonaro
