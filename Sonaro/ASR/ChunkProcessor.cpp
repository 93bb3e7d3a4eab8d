/*
 * Transcribes a recording longer than one model input by cutting it into overlapping windows and
 * joining their tokens. windows lays out the cuts in whole encoder frames, transcribe runs them in
 * order with one decoder state, and mergeOverlapping folds each window's tokens into the result so
 * far. Where two windows cover the same speech, the merge looks for tokens both agree on: first an
 * unbroken run, then a common subsequence, and failing both a cut in time. Token timestamps are
 * frame numbers of the whole recording, which is what makes windows comparable.
 */
#include "Sonaro/ASR/ChunkProcessor.h"

#include <algorithm>
#include <cmath>

#include "Sonaro/ASR/ASRError.h"
#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/Shared/ASRConstants.h"
#include "runtime/Task.h"

namespace sonaro {

namespace {

constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t modelSamples = ASRConstants::maxModelSamples;

// Integer division drops the remainder: with frames of 1000 samples, 2500 becomes 2000, and
// anything under one frame becomes 0.
std::int64_t roundDownToFrame(std::int64_t samples) {
    return samples / frameSamples * frameSamples;
}

// The same token counts as the same utterance only if its two start times, in seconds, differ by
// less than the tolerance; a difference equal to it does not match.
bool matches(const ChunkProcessor::IndexedToken& a, const ChunkProcessor::IndexedToken& b,
             double tolerance) {
    return a.token.token == b.token.token && std::fabs(a.start - b.start) < tolerance;
}

}  // namespace

// Leaves room in the model input for the context read ahead of later windows. Whole frames keep
// each window start on a frame boundary, and the lower bound of one frame keeps the length above
// zero.
std::int64_t ChunkProcessor::windowSampleCount() const {
    return roundDownToFrame(
        std::max<std::int64_t>(modelSamples - melContextSamples - 160, frameSamples));
}

// Capped at half the window, so however large overlapSeconds is, each window still moves forward
// by at least half its length.
std::int64_t ChunkProcessor::overlapSampleCount() const {
    const auto requested =
        static_cast<std::int64_t>(static_cast<double>(sampleRate) * overlapSeconds);
    return roundDownToFrame(std::min(requested, windowSampleCount() / 2));
}

// Never less than one frame, which is what guarantees that the loop in windows ends.
std::int64_t ChunkProcessor::strideSampleCount() const {
    return roundDownToFrame(std::max(windowSampleCount() - overlapSampleCount(), frameSamples));
}

// With a window of 100, a stride of 80 and 170 samples in all, this gives 0 to 100 and 80 to 170.
// The second reaches the end and stops the loop; a third start at 160 would lie wholly inside it.
// No samples give no windows.
std::vector<ChunkProcessor::Window> ChunkProcessor::windows() const {
    std::vector<Window> out;
    const std::int64_t length = windowSampleCount(), stride = strideSampleCount();
    for (std::int64_t start = 0; start < totalSamples; start += stride) {
        const std::int64_t end = start + length;
        const std::int64_t clampedEnd = std::min(end, totalSamples);
        if (clampedEnd <= start) break;
        // The first window has no audio before it, so it gets no context.
        const std::int64_t context = out.empty() ? 0 : melContextSamples;
        Window w;
        w.start = start;
        w.readStart = start - context;
        w.readCount = clampedEnd - w.readStart;
        // The decoder counts frames from the buffer's first sample, which for every window
        // after the first lies `context` before the window start: both the frames it may
        // visit and the offset that makes them global count from there.
        w.audioFrames = ASRConstants::calculateEncoderFrames(w.readCount);
        // With a context of one frame and a start at frame 140, the adjustment is 1 and the offset
        // 139, so buffer frame 1 is again frame 140 of the recording.
        w.frameAdjustment = context / frameSamples;
        w.globalFrameOffset = start / frameSamples - w.frameAdjustment;
        w.isLast = end >= totalSamples;
        out.push_back(w);
        if (w.isLast) break;
    }
    return out;
}

ASRResult ChunkProcessor::transcribe(AsrManager& manager, velto::rt::Instant startTime,
                                     const ProgressHandler& progress) const {
    // Made once, outside the loop, and handed to each window's inference in turn, so the windows
    // are not independent jobs that could be reordered.
    auto state = TdtDecoderState::make();
    std::vector<std::vector<TimedToken>> windowTokens;
    for (const auto& w : windows()) {
        velto::rt::Task::checkCancellation();
        // Zeros pad a short window up to the full model input; readCount goes along separately to
        // tell how much of it is audio.
        std::vector<float> buffer(static_cast<std::size_t>(std::max(w.readCount, modelSamples)),
                                  0.0f);
        sampleSource->copySamples(buffer.data(), w.readStart, w.readCount);
        auto [hypothesis, encoderFrameCount] =
            manager.runWindowInference(buffer, w.readCount, w.audioFrames, state, w.frameAdjustment,
                                       w.isLast, w.globalFrameOffset);
        std::vector<TimedToken> tokens;
        if (!hypothesis.ySequence.empty() && encoderFrameCount != 0) {
            // The loop below indexes all three arrays by one counter, so unequal lengths would
            // read past an end.
            if (hypothesis.ySequence.size() != hypothesis.timestamps.size() ||
                hypothesis.ySequence.size() != hypothesis.tokenConfidences.size())
                throw ASRError::processingFailed(
                    "Token, timestamp, and confidence arrays are misaligned");
            tokens.reserve(hypothesis.ySequence.size());
            for (std::size_t i = 0; i < hypothesis.ySequence.size(); ++i)
                tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i],
                                  hypothesis.tokenConfidences[i]});
        }
        // A silent window adds an empty list, which the merge passes over by returning its other
        // side.
        windowTokens.push_back(std::move(tokens));
        if (w.isLast) break;
        if (progress) {
            // Reports the end of the window just done: 100 of 170 samples gives about 0.59. The
            // last window leaves the loop before this point, so 1 is not reported from here.
            const std::int64_t clampedEnd = std::min(w.start + windowSampleCount(), totalSamples);
            progress(std::clamp(static_cast<double>(clampedEnd) / static_cast<double>(totalSamples),
                                0.0, 1.0));
        }
    }

    std::vector<TimedToken> merged;
    if (!windowTokens.empty()) {
        // Folded from the left, so each window is merged with everything before it and its
        // neighbour's tokens are at the end of that list.
        merged = windowTokens.front();
        for (std::size_t i = 1; i < windowTokens.size(); ++i)
            merged = mergeOverlapping(merged, windowTokens[i]);
        // A splice may place a right-hand token after a left-hand one that has a slightly later
        // frame, so time order is restored here. The sort is stable because tokens on the same
        // frame must keep their spoken order.
        if (merged.size() > 1)
            std::stable_sort(
                merged.begin(), merged.end(),
                [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
    }
    std::vector<std::int64_t> tokens, timestamps;
    std::vector<float> confidences;
    for (const auto& t : merged) {
        tokens.push_back(t.token);
        timestamps.push_back(t.timestamp);
        confidences.push_back(t.confidence);
    }
    const double processingTime = velto::rt::toSeconds(manager.clock->now() - startTime);
    auto text = manager.textFromTokens(tokens, {}).first;
    auto timings = manager.buildTokenTimings(tokens, timestamps, confidences, {});
    // Needs the text, so it has to run before the text is moved into the result.
    const float confidence = manager.resultConfidence(text, confidences, tokens.size());
    return ASRResult{
        std::move(text),
        confidence,
        static_cast<double>(totalSamples) / static_cast<double>(manager.config.sampleRate),
        processingTime,
        std::move(timings),
        std::nullopt,
        std::nullopt,
        std::nullopt};
}

std::vector<TimedToken> ChunkProcessor::mergeOverlapping(
    const std::vector<TimedToken>& left, const std::vector<TimedToken>& right) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    // Seconds per frame. A token is taken to last one frame, hence the extra d in leftEnd.
    const double d = static_cast<double>(frameSamples) / static_cast<double>(sampleRate);
    const double leftEnd = static_cast<double>(left.back().timestamp) * d + d;
    const double rightStart = static_cast<double>(right.front().timestamp) * d;
    auto concatenated = [&] {
        std::vector<TimedToken> out = left;
        out.insert(out.end(), right.begin(), right.end());
        return out;
    };
    // Compared in whole frames: in seconds, a token on the frame right after the left's last
    // one can round to a start just before the left's end and lose its place.
    if (right.front().timestamp >= left.back().timestamp + 1) return concatenated();

    // Collects the tokens near the seam with a margin of overlapSeconds. With 0.1 s frames, a 2 s
    // overlap, the left ending at 10.1 s and the right starting at 8.5 s, it takes left tokens
    // ending after 6.5 s and right ones starting before 12.1 s. Each keeps its index in the full
    // list, which the splice needs.
    std::vector<IndexedToken> leftOverlap, rightOverlap;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = static_cast<double>(left[i].timestamp) * d;
        if (start + d > rightStart - overlapSeconds)
            leftOverlap.push_back({i, left[i], start, start + d});
    }
    for (std::size_t j = 0; j < right.size(); ++j) {
        const double start = static_cast<double>(right[j].timestamp) * d;
        if (start < leftEnd + overlapSeconds)
            rightOverlap.push_back({j, right[j], start, start + d});
    }
    const double tolerance = overlapSeconds * 0.5;
    // The last resort splits by time alone, halfway between the two edges: for 10.1 s and 8.5 s
    // the cut is at 9.3 s, with the left kept before it and the right after.
    auto cutAtMidpoint = [&] {
        const double cut = (leftEnd + rightStart) / 2;
        std::vector<TimedToken> out;
        for (const auto& t : left)
            if (static_cast<double>(t.timestamp) * d <= cut) out.push_back(t);
        for (const auto& t : right)
            if (static_cast<double>(t.timestamp) * d >= cut) out.push_back(t);
        return out;
    };
    // A single token on either side is too little evidence to align by.
    if (leftOverlap.size() < 2 || rightOverlap.size() < 2) return cutAtMidpoint();

    // An unbroken run is trusted if it covers half the left overlap, rounded down: 2 of 5 tokens
    // are enough. A shorter one may be chance, so the subsequence, which allows gaps, is tried
    // instead.
    auto run = longestAlignedRun(leftOverlap, rightOverlap, tolerance);
    if (!run.empty() && run.size() >= leftOverlap.size() / 2)
        return spliceAtMatches(run, leftOverlap, rightOverlap, left, right);
    auto pairs = alignByCommonSubsequence(leftOverlap, rightOverlap, tolerance);
    if (!pairs.empty()) return spliceAtMatches(pairs, leftOverlap, rightOverlap, left, right);
    return cutAtMidpoint();
}

// Tries every pair of starting points and extends each while the tokens match. Left A B C D
// against right X B C Y gives (1,1) and (2,2). Only a longer run replaces the best, so the
// earliest of equal runs wins.
ChunkProcessor::Pairs ChunkProcessor::longestAlignedRun(const std::vector<IndexedToken>& left,
                                                        const std::vector<IndexedToken>& right,
                                                        double tolerance) {
    std::size_t bestI = 0, bestJ = 0, bestLength = 0;
    for (std::size_t i = 0; i < left.size(); ++i)
        for (std::size_t j = 0; j < right.size(); ++j) {
            std::size_t k = 0;
            while (i + k < left.size() && j + k < right.size() &&
                   matches(left[i + k], right[j + k], tolerance))
                ++k;
            if (k > bestLength) {
                bestLength = k;
                bestI = i;
                bestJ = j;
            }
        }
    Pairs out;
    for (std::size_t k = 0; k < bestLength; ++k) out.emplace_back(bestI + k, bestJ + k);
    return out;
}

// A longest common subsequence: at(i, j) holds the best count for the first i left and j right
// tokens, with row and column 0 left at zero for the empty prefix. Left A B C against right A C
// gives (0,0) and (2,1), skipping B.
ChunkProcessor::Pairs ChunkProcessor::alignByCommonSubsequence(
    const std::vector<IndexedToken>& left, const std::vector<IndexedToken>& right,
    double tolerance) {
    const std::size_t n = left.size(), m = right.size();
    std::vector<std::int32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::int32_t& { return table[i * (m + 1) + j]; };
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            at(i, j) = matches(left[i - 1], right[j - 1], tolerance)
                           ? at(i - 1, j - 1) + 1
                           : std::max(at(i - 1, j), at(i, j - 1));
    Pairs out;
    std::size_t i = n, j = m;
    // Walks back from the full lengths, taking a match wherever there is one and otherwise
    // stepping towards the larger count; a tie steps back on the right side.
    while (i > 0 && j > 0) {
        if (matches(left[i - 1], right[j - 1], tolerance)) {
            out.emplace_back(i - 1, j - 1);
            --i;
            --j;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    // The walk finds the last pair first, but the splice needs them ascending.
    std::reverse(out.begin(), out.end());
    return out;
}

// Keeps the left up to the first match, the matched tokens in their left-hand copy, and the right
// after the last match. Left A B C D and right B X Y C E, matched at B and C, give A B X Y C E: D
// is dropped because the right takes over after C. Pairs must ascend on both sides.
std::vector<TimedToken> ChunkProcessor::spliceAtMatches(
    const Pairs& pairs, const std::vector<IndexedToken>& leftOverlap,
    const std::vector<IndexedToken>& rightOverlap, const std::vector<TimedToken>& left,
    const std::vector<TimedToken>& right) {
    if (pairs.empty()) return left;
    auto leftIndex = [&](std::size_t k) { return leftOverlap[pairs[k].first].index; };
    auto rightIndex = [&](std::size_t k) { return rightOverlap[pairs[k].second].index; };
    std::vector<TimedToken> out(left.begin(),
                                left.begin() + static_cast<std::ptrdiff_t>(leftIndex(0)));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const std::size_t lk = leftIndex(k), rk = rightIndex(k);
        out.push_back(left[lk]);
        if (k + 1 == pairs.size()) break;
        const std::size_t nextLeft = leftIndex(k + 1), nextRight = rightIndex(k + 1);
        // Counts the unmatched tokens between two matches. The test comes before the subtraction
        // because the indices are unsigned and would wrap below zero.
        const std::size_t gapLeft = nextLeft > lk + 1 ? nextLeft - lk - 1 : 0;
        const std::size_t gapRight = nextRight > rk + 1 ? nextRight - rk - 1 : 0;
        // The side that heard more tokens in the gap supplies them all, and a tie goes to the
        // left; the two are never mixed within one gap.
        if (gapRight > gapLeft)
            out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(rk + 1),
                       right.begin() + static_cast<std::ptrdiff_t>(nextRight));
        else if (gapLeft > 0)
            out.insert(out.end(), left.begin() + static_cast<std::ptrdiff_t>(lk + 1),
                       left.begin() + static_cast<std::ptrdiff_t>(nextLeft));
    }
    const std::size_t lastRight = rightIndex(pairs.size() - 1);
    // If the last match is also the right's last token, this range is empty and nothing is added.
    out.insert(out.end(), right.begin() + static_cast<std::ptrdiff_t>(lastRight + 1), right.end());
    return out;
}

}  // namespace sonaro
