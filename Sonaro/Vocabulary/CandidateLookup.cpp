/*
 * Scores vocabulary terms against a word, both alone and joined with up to three of the words
 * after it, and returns the matches that reach the minimum similarity, best first. With a tree,
 * the minimum similarity is turned into an edit-distance bound that preselects terms before they
 * are scored; otherwise the whole term list is scanned. Both paths fill one list and record how
 * many words a match spans, so a term can appear more than once with different spans.
 */
#include "Sonaro/Vocabulary/CandidateLookup.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "Sonaro/Vocabulary/VocabularyText.h"

namespace sonaro {

namespace text = vocabularytext;

namespace {

// ⌊value⌋ toward zero when it is a finite number within Int's range.
std::optional<std::int64_t> truncated(float value) {
    // Converting NaN or an out-of-range float to an integer is undefined, so such values give no
    // result. As a float the literal rounds to 2^63, the first value too large for the type.
    if (!std::isfinite(value) || value >= 9.2233720e18f || value <= -9.2233720e18f)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// Damps a score when the lengths differ: 4 against 9 characters gives sqrt(4/9), about 0.67, and
// equal lengths give 1. Two empty texts return 1 early, which avoids dividing zero by zero.
float lengthFactor(std::int64_t a, std::int64_t b) {
    const auto longer = std::max(a, b);
    if (longer == 0) return 1.0f;
    return std::sqrt(static_cast<float>(std::min(a, b)) / static_cast<float>(longer));
}

std::string joinedWithSpaces(const std::string& word, const std::vector<std::string>& following,
                             std::size_t count) {
    std::string t = word;
    for (std::size_t i = 0; i < count; ++i) t += " " + following[i];
    return t;
}

}  // namespace

std::vector<CandidateMatch> CandidateLookup::findCandidates(
    const std::string& word, const std::vector<std::string>& followingWords,
    float minSimilarity) const {
    std::vector<CandidateMatch> candidates;
    if (word.empty()) return candidates;

    const float m = minSimilarity;
    // The share of a text's characters that may differ, from which the distance bounds are
    // derived.
    const float s = 1.0f - m;
    const std::size_t maxJoined = std::min<std::size_t>(followingWords.size(), 3);
    const bool hasF0 = !followingWords.empty() && !followingWords[0].empty();
    const bool hasF0F1 = followingWords.size() >= 2 && hasF0 && !followingWords[1].empty();

    if (useBKTree && bkTree) {
        // Every bound is computed first, so a minimum similarity without finite bounds finds
        // nothing rather than part of the candidates.
        auto bound = [&](std::int64_t length, bool atLeastThree, std::int64_t cap) {
            // Raising short lengths to 3 leaves them some room for edits: at a minimum similarity
            // of 0.5, one character gives 1.5, truncated to 1, where the plain length would give
            // 0. Ten characters at 0.75 give 2.5, so 2, unless the cap is lower.
            const auto n = atLeastThree ? std::max<std::int64_t>(length, 3) : length;
            auto b = truncated(static_cast<float>(n) * s);
            return b ? std::optional<std::int64_t>(std::min(cap, *b)) : std::nullopt;
        };
        const auto wordLength = text::characterCount(word);
        const auto singleBound = bound(wordLength, true, bkTreeMaxDistance);
        if (!singleBound) return {};

        // The distance bound only narrows the field; the similarity test below decides what is
        // kept.
        for (const auto& r : bkTree->search(word, *singleBound)) {
            const float similarity = text::stringSimilarity(word, r.normalizedText);
            if (similarity >= m) candidates.push_back({r.term, similarity, 1});
        }
        // Searches for words glued together without spaces and scales each score by the length
        // factor. False means there was no finite bound, not that nothing matched; the caller then
        // returns an empty list, dropping matches already collected.
        auto addJoined = [&](const std::string& t, std::optional<std::int64_t> b,
                             std::int64_t span) {
            if (!b) return false;
            const auto tLength = text::characterCount(t);
            for (const auto& r : bkTree->search(t, *b)) {
                const float value = text::stringSimilarity(t, r.normalizedText) *
                                    lengthFactor(tLength, text::characterCount(r.normalizedText));
                if (value >= m) candidates.push_back({r.term, value, span});
            }
            return true;
        };
        if (hasF0) {
            const std::string t = word + followingWords[0];
            if (!addJoined(t, bound(text::characterCount(t), true, bkTreeMaxDistance), 2))
                return {};
        }
        if (hasF0F1) {
            const std::string t = word + followingWords[0] + followingWords[1];
            const auto tLength = text::characterCount(t);
            // Three glued words need at least six characters. A shorter text skips the search
            // through the short circuit and does not count as a failure.
            if (tLength >= 6 && !addJoined(t, bound(tLength, false, bkTreeMaxDistance), 3))
                return {};
        }
        // Here k is the number of words spanned, so k - 1 following words are appended; the spaces
        // kept between them let multi-word terms match.
        for (std::size_t k = 2; !followingWords.empty() && k <= maxJoined + 1; ++k) {
            const std::string t = joinedWithSpaces(word, followingWords, k - 1);
            // Spaced texts get one more edit than glued ones, unless the addition would overflow.
            const auto cap = bkTreeMaxDistance < std::numeric_limits<std::int64_t>::max()
                                 ? bkTreeMaxDistance + 1
                                 : bkTreeMaxDistance;
            const auto b = bound(text::characterCount(t), true, cap);
            if (!b) return {};
            for (const auto& r : bkTree->search(t, *b)) {
                const float similarity = text::stringSimilarity(t, r.normalizedText);
                if (similarity >= m)
                    candidates.push_back({r.term, similarity, static_cast<std::int64_t>(k)});
            }
        }
    } else {
        for (const auto& term : terms) {
            const std::string u = text::normalizeForMatching(term.text);
            if (u.empty()) continue;
            const auto uLength = text::characterCount(u);
            // In this path a single-word term is compared with the word alone and with the glued
            // forms, while a term containing spaces is compared only with the spaced forms.
            if (text::splitOnSpaces(u).size() == 1) {
                const float similarity = text::stringSimilarity(word, u);
                if (similarity >= m) candidates.push_back({term, similarity, 1});
                if (hasF0) {
                    const std::string t = word + followingWords[0];
                    const float value = text::stringSimilarity(t, u) *
                                        lengthFactor(text::characterCount(t), uLength);
                    if (value >= m) candidates.push_back({term, value, 2});
                }
                if (hasF0F1) {
                    const std::string t = word + followingWords[0] + followingWords[1];
                    const auto tLength = text::characterCount(t);
                    if (tLength >= 6) {
                        const float value =
                            text::stringSimilarity(t, u) * lengthFactor(tLength, uLength);
                        if (value >= m) candidates.push_back({term, value, 3});
                    }
                }
            } else {
                for (std::size_t k = 2; !followingWords.empty() && k <= maxJoined + 1; ++k) {
                    const std::string t = joinedWithSpaces(word, followingWords, k - 1);
                    const float similarity = text::stringSimilarity(t, u);
                    if (similarity >= m)
                        candidates.push_back({term, similarity, static_cast<std::int64_t>(k)});
                }
            }
        }
    }

    // Equal similarities favour the match covering more words, and remaining ties keep the order
    // in which they were found. A NaN score fails the threshold tests above, so it cannot reach
    // this comparison and break its ordering.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CandidateMatch& a, const CandidateMatch& b) {
                         if (a.similarity != b.similarity) return a.similarity > b.similarity;
                         return a.spanLength > b.spanLength;
                     });
    return candidates;
}

}  // namespace sonaro
