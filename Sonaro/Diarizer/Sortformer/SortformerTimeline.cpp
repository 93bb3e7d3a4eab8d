/*
 * Turns streamed per-frame speaker probabilities into padded speech segments per speaker and keeps
 * the probabilities, up to an optional limit, for lookup. Confirmed frames change the lasting run
 * state; the tentative frames after them go through the same state machine on local copies, so the
 * next chunk can replace their outcome. Both passes count frames from numFrames, which therefore
 * has to advance between them. A segment that ends near its block's end waits as pending until no
 * later run can join it, and finalize moves what is still tentative into the final lists.
 */
#include "Sonaro/Diarizer/Sortformer/SortformerTimeline.h"

#include <algorithm>
#include <cmath>

namespace sonaro {

SortformerSegment SortformerSegment::fromSeconds(std::int64_t speakerIndex, float startSeconds,
                                                 float endSeconds, bool isFinalized,
                                                 float frameDurationSeconds) {
    // The frame duration is the divisor, so it must not be zero. Times snap to whole frames: 1.0 s
    // at 0.08 s per frame becomes frame 13, which reads back as 1.04 s.
    return SortformerSegment(speakerIndex,
                             static_cast<std::int64_t>(std::round(startSeconds / frameDurationSeconds)),
                             static_cast<std::int64_t>(std::round(endSeconds / frameDurationSeconds)),
                             isFinalized, frameDurationSeconds);
}

SortformerTimeline::SortformerTimeline(SortformerPostProcessingConfig config)
    : config_(std::move(config)) {
    // Sizes the per-speaker lists from config_; the other methods index them without checking
    // their size.
    reset();
}

SortformerTimeline SortformerTimeline::fromPredictions(const std::vector<float>& allPredictions,
                                                       SortformerPostProcessingConfig config,
                                                       bool isComplete) {
    SortformerTimeline timeline(std::move(config));
    const auto frames = static_cast<std::int64_t>(allPredictions.size()) / timeline.config_.numSpeakers();
    // Runs while numFrames is still 0, so segment frames count from the recording's start. Setting
    // numFrames first would shift each of them by the recording's length.
    timeline.processPredictions(allPredictions, frames, true, true);
    timeline.framePredictions = allPredictions;
    timeline.numFrames = frames;
    timeline.trimStoredFrames();
    if (isComplete) timeline.finalize();
    return timeline;
}

std::int64_t SortformerTimeline::numTentative() const {
    return static_cast<std::int64_t>(tentativePredictions.size()) / config_.numSpeakers();
}

float SortformerTimeline::durationSeconds() const {
    return static_cast<float>(numFrames) * config_.frameDurationSeconds();
}

float SortformerTimeline::totalDurationSeconds() const {
    return static_cast<float>(numFrames + numTentative()) * config_.frameDurationSeconds();
}

void SortformerTimeline::addChunk(const SortformerChunkResult& chunk) {
    framePredictions.insert(framePredictions.end(), chunk.speakerPredictions.begin(),
                            chunk.speakerPredictions.end());
    // Replaced, not appended: tentative frames hold only until the next chunk arrives.
    tentativePredictions = chunk.tentativePredictions;
    for (auto& list : tentativeSegments) list.clear();
    processPredictions(chunk.speakerPredictions, chunk.frameCount, true, false);
    // Must sit between the two passes. With numFrames 100 and 6 confirmed frames, those are 100 to
    // 105 and the tentative pass starts at 106.
    numFrames += chunk.frameCount;
    processPredictions(chunk.tentativePredictions, chunk.tentativeFrameCount, false, true);
    trimStoredFrames();
}

void SortformerTimeline::settlePending(std::size_t s, std::int64_t base) {
    auto& pending = pending_[s];
    if (pending.empty()) return;
    // A run starting at `base` or later starts at base - onsetPad at the earliest (never below
    // 0) and joins the most recent segment only within minFramesOff frames of its end.
    const auto earliestStart = std::max<std::int64_t>(base - config_.onsetPadFrames, 0);
    // Only the last pending segment can qualify, because a join looks at nothing but the most
    // recent one. With onsetPadFrames 2, minFramesOff 3 and base 100, the earliest start is 98: an
    // end at 95 is kept, an end at 94 is settled.
    const auto keep = recentPending_[s] &&
                      earliestStart - pending.back().endFrame <= config_.minFramesOff;
    const auto settled = pending.size() - (keep ? 1 : 0);
    segments[s].insert(segments[s].end(), pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(settled));
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(settled));
    if (!keep) recentPending_[s] = false;
}

void SortformerTimeline::processPredictions(const std::vector<float>& p, std::int64_t len,
                                            bool confirmed, bool emitTrailing) {
    const auto n = config_.numSpeakers();
    if (len < 1 || n == 0) return;
    const auto base = numFrames;
    const auto onsetPad = config_.onsetPadFrames, offsetPad = config_.offsetPadFrames,
               minOn = config_.minFramesOn, minOff = config_.minFramesOff;
    // A confirmed segment is final only if it ends before this frame, out of reach of runs in
    // later blocks. With base 0, len 100, both pads 2 and minOff 3 the horizon is 93: an end at 92
    // is final, one at 93 goes to pending.
    const auto horizon = confirmed ? base + len - (onsetPad + offsetPad + minOff) : 0;
    const auto trailingEnd = base + len + offsetPad;
    const auto frameSeconds = config_.frameDurationSeconds();

    for (std::int64_t speaker = 0; speaker < n; ++speaker) {
        const auto s = static_cast<std::size_t>(speaker);
        auto& tentative = tentativeSegments[s];
        if (confirmed) {
            // Comes before the scan, so that segments which this block can no longer join are
            // already in the final list when newer ones are added.
            settlePending(s, base);
            // The pending segments are shown among the tentative ones.
            std::erase_if(tentative, [&](const SortformerSegment& t) {
                return std::any_of(pending_[s].begin(), pending_[s].end(),
                                   [&](const SortformerSegment& q) { return q.id == t.id; });
            });
            tentative.insert(tentative.begin(), pending_[s].begin(), pending_[s].end());
        }
        // The scan works on copies of the speaker's state, written back only by a confirmed pass.
        // A tentative pass thus continues an open run without affecting how the next confirmed
        // block begins.
        bool active = activeSpeakers[s];
        auto start = activeStarts[s];
        auto [recentStart, recentEnd] = recentSegments[s];
        bool recentPending = recentPending_[s];
        bool hasRecent = hasRecent_[s];
        // In a tentative pass: whether the most recent segment was made by this pass.
        bool recentTentative = false;

        for (std::int64_t t = 0; t < len; ++t) {
            const auto index = static_cast<std::size_t>(t * n + speaker);
            if (index >= p.size()) break;
            const float v = p[index];
            if (active) {
                // Values between the two thresholds leave the state as it is, so a run does not
                // flicker when the probability hovers around one of them.
                if (v >= config_.offsetThreshold) continue;
                const auto end = base + t + offsetPad;
                active = false;
                // The length includes both pads, and a length equal to minOn is dropped too. With
                // pads of 2 and minOn 6, speech in frames 10 and 11 spans 8 to 14, which is 6
                // frames, and is discarded. The recent segment then stays unchanged.
                if (end - start <= minOn) continue;
                const bool isFinalized = confirmed && end < horizon;
                SortformerSegment segment(speaker, start, end, isFinalized, frameSeconds);
                if (!confirmed) {
                    tentative.push_back(segment);
                    recentTentative = true;
                } else if (isFinalized) {
                    // Segments held from earlier blocks come before this one and, no longer the
                    // most recent, can no longer be joined: they go first, keeping time order.
                    for (const auto& held : pending_[s])
                        std::erase_if(tentative,
                                      [&](const SortformerSegment& q) { return q.id == held.id; });
                    segments[s].insert(segments[s].end(), pending_[s].begin(), pending_[s].end());
                    pending_[s].clear();
                    segments[s].push_back(segment);
                    recentPending = false;
                } else {
                    pending_[s].push_back(segment);
                    tentative.push_back(segment);
                    recentPending = true;
                }
                recentStart = start;
                recentEnd = end;
                hasRecent = true;
            } else if (v > config_.onsetThreshold) {
                // The onset pad may reach back into an earlier block, but not before the start of
                // the stream.
                const auto newStart = std::max<std::int64_t>(base + t - onsetPad, 0);
                active = true;
                // With recentEnd 50 and minOff 3, a start at 53 joins and one at 54 opens a new
                // segment. Overlapping pads give a negative gap, which joins as well.
                if (!hasRecent || newStart - recentEnd > minOff) {
                    start = newStart;
                    continue;
                }
                // A short pause: the run continues the most recent segment, which is taken out
                // of wherever it lives.
                const auto dropShown = [&](const SortformerSegment& segment) {
                    std::erase_if(tentative,
                                  [&](const SortformerSegment& q) { return q.id == segment.id; });
                };
                // A tentative join only changes what is shown. The segment stays in pending_, so
                // the next confirmed block can decide afresh.
                if (!confirmed) {
                    if (recentTentative && !tentative.empty())
                        tentative.pop_back();
                    else if (recentPending && !pending_[s].empty())
                        dropShown(pending_[s].back());
                } else if (recentPending && !pending_[s].empty()) {
                    dropShown(pending_[s].back());
                    pending_[s].pop_back();
                    recentPending = false;
                } else if (!segments[s].empty()) {
                    // Final means out of reach of later blocks only; a run in the same block can
                    // still join. With horizon 93 and minOff 3, a segment ending at 40 is already
                    // in this list when a run starts at 42.
                    segments[s].pop_back();
                }
                // The run takes over the removed segment's start. It closes later than that
                // segment did, so it passes the length test and the removed speech is not lost.
                start = recentStart;
            }
        }

        if (confirmed) {
            activeSpeakers[s] = active;
            activeStarts[s] = start;
            recentSegments[s] = {recentStart, recentEnd};
            recentPending_[s] = recentPending;
            hasRecent_[s] = hasRecent;
        }
        // A run still open at the end of the block is shown up to its padded end, without the
        // minimum length test.
        if (emitTrailing && active && start < trailingEnd)
            tentative.emplace_back(speaker, start, trailingEnd, false, frameSeconds);
    }
}

void SortformerTimeline::finalize() {
    framePredictions.insert(framePredictions.end(), tentativePredictions.begin(),
                            tentativePredictions.end());
    // numTentative is derived from tentativePredictions, so this has to come before the clear.
    numFrames += numTentative();
    tentativePredictions.clear();
    for (std::size_t s = 0; s < segments.size(); ++s) {
        // The pending segments are among the tentative ones (unless a tentative run took one in).
        segments[s].insert(segments[s].end(), tentativeSegments[s].begin(), tentativeSegments[s].end());
        tentativeSegments[s].clear();
        pending_[s].clear();
        recentPending_[s] = false;
        // Closed runs have already passed the length test; only a run that was still open can be
        // too short, and it is last in the list.
        if (!segments[s].empty() && segments[s].back().durationFrames() < config_.minFramesOn)
            segments[s].pop_back();
    }
    trimStoredFrames();
}

void SortformerTimeline::reset() {
    const auto n = static_cast<std::size_t>(config_.numSpeakers());
    framePredictions.clear();
    tentativePredictions.clear();
    numFrames = 0;
    activeStarts.assign(n, 0);
    activeSpeakers.assign(n, false);
    recentSegments.assign(n, {0, 0});
    segments.assign(n, {});
    tentativeSegments.assign(n, {});
    pending_.assign(n, {});
    recentPending_.assign(n, false);
    hasRecent_.assign(n, false);
}

std::optional<float> SortformerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    const auto n = config_.numSpeakers();
    if (speaker < 0 || speaker >= n || frame < 0 || frame >= numFrames) return std::nullopt;
    const auto stored = static_cast<std::int64_t>(framePredictions.size()) / n;
    // With numFrames 1000 and 400 frames stored, frame 600 is at index 0 and frame 599 gives -1,
    // so it has no value.
    const auto index = frame - (numFrames - stored);  // frames dropped by trimming come first
    if (index < 0) return std::nullopt;
    return framePredictions[static_cast<std::size_t>(index * n + speaker)];
}

std::optional<float> SortformerTimeline::tentativeProbability(std::int64_t speaker,
                                                              std::int64_t frame) const {
    const auto n = config_.numSpeakers();
    // Here the frame counts from the first tentative frame, not from the start of the stream as in
    // probability.
    if (speaker < 0 || speaker >= n || frame < 0 || frame >= numTentative()) return std::nullopt;
    return tentativePredictions[static_cast<std::size_t>(frame * n + speaker)];
}

void SortformerTimeline::trimStoredFrames() {
    if (!config_.maxStoredFrames) return;
    // The limit is in frames but the vector holds one value per speaker and frame: 50 frames of 4
    // speakers keep the newest 200 values. A negative limit counts as 0. numFrames is left alone,
    // so stream frame numbers stay valid.
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(*config_.maxStoredFrames, 0) *
                                               config_.numSpeakers());
    if (framePredictions.size() > keep)
        framePredictions.erase(framePredictions.begin(),
                               framePredictions.end() - static_cast<std::ptrdiff_t>(keep));
}

}  // namespace sonaro
