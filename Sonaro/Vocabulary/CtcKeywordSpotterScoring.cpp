// Alignment of token sequences against CTC log-probabilities: detections and window scores.
#include <algorithm>
#include <limits>
#include <optional>

#include "Sonaro/Vocabulary/ContextBiasingConstants.h"
#include "Sonaro/Vocabulary/CtcKeywordSpotter.h"
#include "Sonaro/Vocabulary/VocabularyText.h"

namespace sonaro {

namespace {

// Marks a cell that no match can reach. It is finite, and so large that adding an ordinary
// log-probability such as -5 rounds back to the same value, so an unreachable cell stays exactly
// at this mark.
constexpr float lowest = -std::numeric_limits<float>::max();

// Scores of matching the first i tokens at increasing frames among the first t, unmatched
// frames costing nothing, with the frame span that the best match carries.
struct AlignmentTable {
    std::size_t frames = 0;
    std::size_t tokens = 0;
    std::vector<float> score;             // (frames + 1) x (tokens + 1)
    std::vector<std::int64_t> spanStart;  // same layout
    std::vector<std::int64_t> spanEnd;

    // Row t stands for the first t frames and column i for the first i tokens, both starting at
    // the empty prefix. With 2 tokens a row has 3 cells, so at(1, 2) is 5.
    std::size_t at(std::size_t t, std::size_t i) const { return t * (tokens + 1) + i; }
};

// Each row is built only from the row before, so no two tokens can share a frame. A cell is never
// lower than the one above it, because a match already found is carried on for free. Spans count
// from `first`, not from the start of logProbs.
AlignmentTable align(const CtcKeywordSpotter::LogProbs& logProbs, std::size_t first,
                     std::size_t count, const std::vector<std::int64_t>& tokens) {
    AlignmentTable a;
    a.frames = count;
    a.tokens = tokens.size();
    const std::size_t cells = (count + 1) * (a.tokens + 1);
    a.score.assign(cells, lowest);
    a.spanStart.assign(cells, 0);
    a.spanEnd.assign(cells, 0);
    // Having matched no token costs nothing at any frame, which lets a match begin anywhere. Row 0
    // stays unreachable for every other column.
    for (std::size_t t = 0; t <= count; ++t) a.score[a.at(t, 0)] = 0;

    for (std::size_t t = 1; t <= count; ++t) {
        const auto& frame = logProbs[first + t - 1];
        const auto newStart = static_cast<std::int64_t>(t - 1);
        const auto newEnd = static_cast<std::int64_t>(t);
        for (std::size_t i = 0; i < a.tokens; ++i) {
            const std::int64_t k = tokens[i];
            // `advance` matches token i at this frame on top of the tokens before it; `carry`
            // keeps the best match that already includes token i.
            const float advance = a.score[a.at(t - 1, i)];
            const float carry = a.score[a.at(t - 1, i + 1)];
            const std::size_t cell = a.at(t, i + 1), previous = a.at(t - 1, i + 1);
            // A wildcard uses up a frame but adds nothing to the score. On a tie the current frame
            // is taken, whereas a real token keeps the earlier match.
            if (k == ContextBiasingConstants::wildcardTokenId) {
                a.score[cell] = std::max(advance, carry);
                if (carry > advance) {
                    a.spanStart[cell] = a.spanStart[previous];
                    a.spanEnd[cell] = a.spanEnd[previous];
                } else {
                    a.spanStart[cell] = newStart;
                    a.spanEnd[cell] = newEnd;
                }
            } else if (k >= 0 && static_cast<std::uint64_t>(k) < frame.size()) {
                const float lp = frame[static_cast<std::size_t>(k)];
                // Two tokens scoring (-0.5, -4), (-2, -0.3) and (-1, -1) over three frames reach
                // -0.8 at the second: -0.5 for the first token plus -0.3. The third frame offers
                // only -0.5 - 1 = -1.5, so -0.8 is carried on.
                const float h = std::max(advance + lp, carry + lp);
                if (h > carry) {
                    a.score[cell] = h;
                    a.spanStart[cell] = newStart;
                    a.spanEnd[cell] = newEnd;
                } else {
                    a.score[cell] = carry;
                    a.spanStart[cell] = a.spanStart[previous];
                    a.spanEnd[cell] = a.spanEnd[previous];
                }
            }
            // Any other id leaves the cell unreachable.
        }
    }
    return a;
}

// Wildcards add nothing to the sum, so counting them would flatter the average: a sum of -3 over
// {5, -1, 9} is -1.5 per real token, not -1. The result is 0 for wildcards alone, so callers must
// guard the division.
float normaliser(const std::vector<std::int64_t>& tokens) {
    const auto real = std::count_if(tokens.begin(), tokens.end(), [](std::int64_t k) {
        return k != ContextBiasingConstants::wildcardTokenId;
    });
    return static_cast<float>(real);
}

}  // namespace

// Sorting by start means each detection has to be compared only with the last merged one. The
// result is in order of start and its spans neither overlap nor touch.
std::vector<CtcKeywordSpotter::Detection> CtcKeywordSpotter::mergeDetections(
    std::vector<Detection> detections) {
    std::stable_sort(
        detections.begin(), detections.end(),
        [](const Detection& a, const Detection& b) { return a.startFrame < b.startFrame; });
    std::vector<Detection> merged;
    for (const auto& d : detections) {
        // The end is exclusive, so >= also joins spans that merely touch. The stronger score
        // decides the start, while the end is the later of the two: -2 over [3, 5) and -1 over [5,
        // 8) become -1 over [5, 8). On equal scores the earlier start stays.
        if (!merged.empty() && merged.back().endFrame >= d.startFrame) {
            auto& last = merged.back();
            const bool stronger = d.score > last.score;
            last.startFrame = stronger ? d.startFrame : last.startFrame;
            last.score = std::max(last.score, d.score);
            last.endFrame = std::max(last.endFrame, d.endFrame);
        } else {
            merged.push_back(d);
        }
    }
    return merged;
}

std::vector<CtcKeywordSpotter::Detection> CtcKeywordSpotter::findDetections(
    const LogProbs& logProbs, const std::vector<std::int64_t>& tokens, bool merge,
    float threshold) {
    const std::size_t frames = logProbs.size(), length = tokens.size();
    // Every token needs a frame of its own, so fewer frames than tokens cannot hold a match.
    if (length == 0 || frames == 0 || frames < length) return {};
    const auto table = align(logProbs, 0, frames, tokens);
    float b = normaliser(tokens);
    // A sequence of wildcards alone has a sum of 0; dividing by 1 keeps that score instead of
    // giving NaN.
    if (b == 0) b = 1;
    auto scoreAt = [&](std::size_t t) { return table.score[table.at(t, length)] / b; };

    std::vector<Detection> detections;
    for (std::size_t t = length; t <= frames; ++t) {
        const float c = scoreAt(t);
        // Beyond the first and last possible end frames the neighbour counts as lowest, so both
        // ends can qualify. A run of equal scores counts at its last frame, because c must be
        // strictly above q.
        const float p = t > length ? scoreAt(t - 1) : lowest;
        const float q = t < frames ? scoreAt(t + 1) : lowest;
        if (c >= p && c > q && c >= threshold)
            detections.push_back(
                {c, table.spanStart[table.at(t, length)], table.spanEnd[table.at(t, length)]});
    }
    if (detections.empty()) {
        // The best end frame (the first one that reaches it) when no local maximum passed.
        float best = lowest;
        std::optional<std::size_t> bestT;
        for (std::size_t t = length; t <= frames; ++t)
            if (scoreAt(t) > best) {
                best = scoreAt(t);
                bestT = t;
            }
        if (bestT && best >= threshold)
            detections.push_back({best, table.spanStart[table.at(*bestT, length)],
                                  table.spanEnd[table.at(*bestT, length)]});
    }
    return merge ? mergeDetections(std::move(detections)) : detections;
}

// Unlike findDetections this applies no threshold: it returns the best score however poor, leaving
// the caller to judge it. A token id outside the classes yields a huge negative but finite score;
// -infinity is kept for an empty token list, an empty window and one shorter than the tokens.
CtcKeywordSpotter::WindowScore CtcKeywordSpotter::scoreTermInWindow(
    const LogProbs& logProbs, const std::vector<std::int64_t>& tokens, std::int64_t startFrame,
    std::int64_t endFrame) {
    constexpr float minusInfinity = -std::numeric_limits<float>::infinity();
    const auto total = static_cast<std::int64_t>(logProbs.size());
    // The window is cut to the frames that exist: [10, 20) over 15 frames becomes [10, 15), and a
    // negative start becomes 0.
    const std::int64_t s = std::max<std::int64_t>(0, startFrame);
    const std::int64_t e = std::min(total, endFrame);
    if (tokens.empty() || e <= s) return {s, s, minusInfinity};
    const auto count = static_cast<std::size_t>(e - s);
    const std::size_t length = tokens.size();
    if (count < length) return {s, s, minusInfinity};

    const auto table = align(logProbs, static_cast<std::size_t>(s), count, tokens);
    float best = lowest;
    std::size_t bestR = length;
    for (std::size_t r = length; r <= count; ++r)
        if (table.score[table.at(r, length)] > best) {
            best = table.score[table.at(r, length)];
            bestR = r;
        }
    const float b = normaliser(tokens);
    const float score = b > 0 ? best / b : best;
    // The table's spans are relative to the window, so adding s turns them back into frames of
    // logProbs.
    return {s + table.spanStart[table.at(bestR, length)],
            s + table.spanEnd[table.at(bestR, length)], score};
}

// The models run once for the whole input, and every term is then aligned against the same rows.
// Those rows are returned too, in the form that scoreTermInWindow takes.
CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    std::span<const float> samples, const CustomVocabularyContext& vocabulary,
    std::optional<float> minScore) const {
    if (samples.empty()) return {};
    // Input of exactly maxModelSamples still fits a single pass.
    const auto computed = static_cast<std::int64_t>(samples.size()) > maxModelSamples
                              ? computeLogProbsChunked(samples)
                              : computeLogProbs(samples);
    SpotKeywordsResult result;
    if (computed.logProbs.empty()) return result;
    result.logProbs = computed.logProbs;
    result.frameDuration = computed.frameDuration;
    result.totalFrames = computed.totalFrames;

    for (const auto& term : vocabulary.terms) {
        const auto characters = vocabularytext::characterCount(term.text);
        if (characters < vocabulary.minTermLength) {
            if (debugMode)
                logger.debug("  Skipping '" + term.text + "': too short (" +
                             std::to_string(characters) + " < " +
                             std::to_string(vocabulary.minTermLength) + " chars)");
            continue;
        }
        const auto& tokens = term.scoringTokens();
        // A term without tokens cannot be aligned and is passed over without a log line.
        if (!tokens || tokens->empty()) continue;
        const auto length = static_cast<std::int64_t>(tokens->size());
        // A given minimum is relaxed by 1 for each token beyond 3: with -12, a term of 5 tokens
        // needs -14 and one of 3 or fewer needs -12. The default threshold is used as it is,
        // whatever the length.
        const float threshold =
            minScore
                ? *minScore -
                      ContextBiasingConstants::adaptiveThresholdStep *
                          static_cast<float>(std::max<std::int64_t>(
                              0, length - ContextBiasingConstants::adaptiveReferenceTokenCount))
                : ContextBiasingConstants::defaultSpotThreshold;
        // Frame numbers become seconds from the start of the input: at 0.075 s per frame, frame 40
        // lies at 3 s.
        for (const auto& d : findDetections(result.logProbs, *tokens, true, threshold))
            result.detections.push_back({term, d.score, result.totalFrames, d.startFrame,
                                         d.endFrame,
                                         static_cast<double>(d.startFrame) * result.frameDuration,
                                         static_cast<double>(d.endFrame) * result.frameDuration});
    }
    return result;
}

}  // namespace sonaro
