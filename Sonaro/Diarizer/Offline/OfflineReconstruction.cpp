/*
 * Turns the per-window speaker activity and the cluster assigned to each local speaker into a
 * timeline of scored speaker segments. All windows are summed onto one frame grid, which yields a
 * speaker count per frame and a ranking of the clusters; the strongest clusters of consecutive
 * frames form runs, and each run becomes a segment. Segments then pass through gap merging, the
 * minimum-length filter and, if configured, the removal of overlaps, in that order. The steps
 * share no state beyond the grid and the configuration, and the speaker database is averaged
 * separately from finished segments.
 */
#include "Sonaro/Diarizer/Offline/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "Sonaro/Diarizer/DiarizerTypes.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizationError.h"
#include "Sonaro/Shared/NumberText.h"

namespace sonaro {

namespace {

// One cluster's open run: its bounds in seconds, and the sum and number of its per-frame mean
// activations, from which the score is taken when the run closes.
struct Accumulator {
    double start;
    double end;
    double scoreSum;
    int frameCount;
};

// The negated comparison also sends NaN to 0, which a plain value <= 0 test would let through.
float clampUnit(double value) {
    if (!(value > 0)) return 0.0f;
    if (value > 1) return 1.0f;
    return static_cast<float>(value);
}

float quality(const Accumulator& run) {
    const double mean = run.frameCount > 0 ? run.scoreSum / run.frameCount : run.scoreSum;
    return clampUnit(mean);
}

// Frame indices stay far inside every integer type they meet (2^31 frames of 17 ms are a year).
constexpr double maxGridFrames = 2147483647.0;

// Cluster indices start at 0 and the ids at 1, so cluster 0 is "S1".
std::string speakerIdOf(int cluster) {
    return "S" + std::to_string(cluster + 1);
}

}  // namespace

// The larger of the two settings wins, so raising either one can only join more segments: 0.1 and
// 0.3 give 0.3 s.
double OfflineReconstruction::gapThreshold() const {
    return std::max(config.segmentation.minDurationOff,
                    config.postProcessing.minGapDurationSeconds);
}

float OfflineReconstruction::minimumSegmentDuration() const {
    return std::max(static_cast<float>(config.segmentation.minDurationOn),
                    static_cast<float>(config.embedding.minSegmentDurationSeconds));
}

namespace {

// Every window's speaker activity on one frame grid: per frame and cluster the summed
// activation and the windows that saw the cluster active, per frame the summed local speaker
// activity and the windows covering it.
struct ActivityGrid {
    // The cluster arrays are flat with one row per frame, so frame g and cluster k sit at g *
    // speakers + k; with 3 speakers, frame 2 and cluster 1 are at index 7. countSum and coverage
    // hold one value per frame.
    std::size_t frames = 0;
    std::size_t speakers = 0;
    std::vector<double> activationSum, hits, countSum, coverage;

    ActivityGrid(std::size_t frames, std::size_t speakers)
        : frames(frames),
          speakers(speakers),
          activationSum(frames * speakers, 0.0),
          hits(frames * speakers, 0.0),
          countSum(frames, 0.0),
          coverage(frames, 0.0) {}
};

// A window without a stored offset is placed as if windows followed each other without overlap:
// with 10 s windows, window 3 starts at 30 s.
double chunkOffset(const SegmentationOutput& segmentation, std::size_t c, double windowDuration) {
    return c < segmentation.chunkOffsets.size() ? segmentation.chunkOffsets[c]
                                                : static_cast<double>(c) * windowDuration;
}

// The frames of the grid spanning every window.
std::size_t gridFrameCount(const SegmentationOutput& segmentation, double windowDuration) {
    const double frameDuration = segmentation.frameDuration;
    // Offsets, durations and activity become frame indices and speaker counts; a NaN or an
    // infinity there has no integer to become.
    double totalDuration = 0;
    for (std::size_t c = 0; c < static_cast<std::size_t>(segmentation.numChunks); ++c) {
        const double offset = chunkOffset(segmentation, c, windowDuration);
        if (!std::isfinite(offset))
            throw OfflineDiarizationError::processingFailed("Chunk " + std::to_string(c) +
                                                            " has a NaN or infinite offset");
        // The latest window end sets the length, whatever order the windows come in. Windows at 0
        // s and 1 s with 4 frames of 0.5 s end at 3 s, which makes 6 grid frames.
        totalDuration = std::max(
            totalDuration, offset + static_cast<double>(segmentation.numFrames) * frameDuration);
    }
    const double gridFrames = std::ceil(totalDuration / frameDuration);
    // Written as a negation so that a NaN quotient fails too. The check has to precede the cast,
    // since a double outside the integer's range has no defined conversion.
    if (!(gridFrames <= maxGridFrames))
        throw OfflineDiarizationError::processingFailed(
            "Speaker activity spans " + numberText(totalDuration) + " s in frames of " +
            numberText(frameDuration) + " s, more frames than can be laid out");
    // At least one frame, because addWindows clamps to frames - 1, which would wrap around for an
    // empty grid.
    return static_cast<std::size_t>(std::max(gridFrames, 1.0));
}

// Overlap-add of each window's frames: a local speaker's weight goes to its assigned cluster.
void addWindows(ActivityGrid& grid, const SegmentationOutput& segmentation,
                const std::vector<std::vector<int>>& chunkAssignments, double windowDuration) {
    const double frameDuration = segmentation.frameDuration;
    const std::size_t S = grid.speakers;
    std::vector<double> act(S);
    // Stands in for a window that has no assignment row. Every entry is negative, so its speakers
    // add to no cluster but still count towards the number of people speaking.
    const std::vector<int> unassigned(
        static_cast<std::size_t>(std::max(segmentation.numSpeakers, 0)), -2);
    for (std::size_t c = 0; c < static_cast<std::size_t>(segmentation.numChunks); ++c) {
        // A window without weights adds no coverage either, so it does not pull the speaker count
        // of its frames down.
        if (c >= segmentation.speakerWeights.size() || segmentation.speakerWeights[c].empty())
            continue;
        const auto& frames = segmentation.speakerWeights[c];
        const auto& assignment = c < chunkAssignments.size() ? chunkAssignments[c] : unassigned;
        const double offset = chunkOffset(segmentation, c, windowDuration);
        for (std::size_t f = 0; f < frames.size(); ++f) {
            // Rounds to the nearest grid frame: with 0.5 s frames and an offset of 1.2 s, frame 3
            // lies at 2.7 s, position 5.4, and lands on grid frame 5.
            const double position =
                std::round((static_cast<double>(f) * frameDuration + offset) / frameDuration);
            // Frames before time zero, from a negative offset, go to the first grid frame, and
            // rows beyond numFrames that pass the end go to the last.
            const auto g = static_cast<std::size_t>(
                std::clamp(position, 0.0, static_cast<double>(grid.frames - 1)));
            const auto& weights = frames[f];
            double total = 0;
            for (float w : weights) {
                // A single NaN would spread into the frame's sums and reach the cast to an integer
                // count, so it is stopped before anything is added to the grid.
                if (!std::isfinite(w))
                    throw OfflineDiarizationError::processingFailed(
                        "Speaker activity is NaN or infinite (chunk " + std::to_string(c) +
                        ", frame " + std::to_string(f) + ")");
                total += static_cast<double>(w);
            }
            std::fill(act.begin(), act.end(), 0.0);
            const auto locals = std::min(assignment.size(), weights.size());
            for (std::size_t s = 0; s < locals; ++s) {
                const int k = assignment[s];
                // Local speakers sharing a cluster contribute their maximum, not their sum: 0.6
                // and 0.9 give the cluster 0.9, while the total behind the speaker count still
                // takes 1.5. A negative or out-of-range cluster is skipped here but stays in that
                // total.
                if (k >= 0 && static_cast<std::size_t>(k) < S)
                    act[static_cast<std::size_t>(k)] =
                        std::max(act[static_cast<std::size_t>(k)], static_cast<double>(weights[s]));
            }
            grid.countSum[g] += total;
            grid.coverage[g] += 1;
            // A window where the cluster is silent leaves hits alone, so it lowers neither the
            // cluster's sum nor its mean; only coverage records that the window was there.
            for (std::size_t k = 0; k < S; ++k)
                if (act[k] > 0) {
                    grid.activationSum[g * S + k] += act[k];
                    grid.hits[g * S + k] += 1;
                }
        }
    }
}

// Per frame and cluster the mean activation of the windows that saw it active.
std::vector<double> meanActivation(const ActivityGrid& grid) {
    std::vector<double> average(grid.frames * grid.speakers, 0.0);
    // If three windows cover a frame and two see the cluster at 0.8 and 0.6, the mean is 1.4 / 2 =
    // 0.7, not 1.4 / 3. Cells without hits stay 0, which avoids dividing by zero.
    for (std::size_t i = 0; i < average.size(); ++i)
        if (grid.hits[i] != 0) average[i] = grid.activationSum[i] / grid.hits[i];
    return average;
}

// Per frame the rounded mean of the windows' summed activity, at most `maxCount`; the
// histogram of the counts is logged.
std::vector<int> estimateSpeakerCounts(const ActivityGrid& grid, int maxCount,
                                       const AppLogger& logger) {
    std::vector<int> speakerCount(grid.frames, 0);
    std::map<int, int> histogram;
    for (std::size_t g = 0; g < grid.frames; ++g) {
        // A frame no window covers keeps a count of 0 and is left out of the histogram.
        if (!(grid.coverage[g] > 0)) continue;
        // Three windows with summed activity 1, 2 and 2 give 5 / 3 = 1.67, hence 2 speakers.
        const double estimate = std::nearbyint(grid.countSum[g] / grid.coverage[g]);  // halves to even
        speakerCount[g] =
            static_cast<int>(std::clamp(estimate, 0.0, static_cast<double>(maxCount)));
        ++histogram[speakerCount[g]];
    }
    if (!histogram.empty()) {
        std::string text;
        for (const auto& [count, frames] : histogram) {
            if (!text.empty()) text += ", ";
            text += std::to_string(count) + ":" + std::to_string(frames);
        }
        logger.debug("Speaker-count histogram " + text);
    }
    return speakerCount;
}

// Converts the centroid to float. A cluster without a centroid gets zeros of the usual length, or
// an empty vector if there are no centroids at all.
std::vector<float> embeddingOf(const std::vector<std::vector<double>>& centroids, int cluster) {
    if (cluster >= 0 && static_cast<std::size_t>(cluster) < centroids.size())
        return std::vector<float>(centroids[static_cast<std::size_t>(cluster)].begin(),
                                  centroids[static_cast<std::size_t>(cluster)].end());
    return std::vector<float>(centroids.empty() ? 0 : centroids[0].size(), 0.0f);
}

// The `n` clusters of the frame with the largest summed activation, into `active`.
void strongestClusters(const ActivityGrid& grid, std::size_t g, int n,
                       std::vector<std::pair<int, double>>& ranking, std::vector<int>& active) {
    const std::size_t S = grid.speakers;
    active.clear();
    if (n <= 0) return;
    ranking.clear();
    // Ranks by the sum, not the mean, so a cluster seen by more windows gains: two windows at 0.6
    // (1.2) beat one at 0.9. Clusters enter in index order, and the stable sort leaves ties with
    // the lower index first.
    for (std::size_t k = 0; k < S; ++k)
        ranking.emplace_back(static_cast<int>(k), grid.activationSum[g * S + k]);
    OfflineReconstruction::rankByActivation(ranking);
    for (std::size_t i = 0; i < std::min<std::size_t>(static_cast<std::size_t>(n), S); ++i)
        active.push_back(ranking[i].first);
}

// Each cluster's runs of frames among the strongest become segments scored by their mean
// activation; runs keyed by cluster give a fixed emission order.
std::vector<TimedSpeakerSegment> segmentsOfRuns(const ActivityGrid& grid,
                                                const std::vector<double>& average,
                                                const std::vector<int>& speakerCount,
                                                double frameDuration,
                                                const std::vector<std::vector<double>>& centroids) {
    const std::size_t S = grid.speakers;
    std::vector<TimedSpeakerSegment> segments;
    // Holds at most one open run per cluster.
    std::map<int, Accumulator> runs;
    std::vector<std::pair<int, double>> ranking;
    std::vector<int> active;
    for (std::size_t g = 0; g < grid.frames; ++g) {
        const double frameStart = static_cast<double>(g) * frameDuration;
        const double frameEnd = frameStart + frameDuration;
        strongestClusters(grid, g, speakerCount[g], ranking, active);
        auto isActive = [&](int k) {
            return std::find(active.begin(), active.end(), k) != active.end();
        };
        // Runs whose cluster dropped out are closed before this frame's clusters are handled. A
        // run ends where the current frame starts: with 0.5 s frames, a cluster active in frames 2
        // to 4 is closed at frame 5 as 1.0 to 2.5 s. Erasing yields the next iterator, so only the
        // other branch advances.
        for (auto it = runs.begin(); it != runs.end();) {
            if (!isActive(it->first)) {
                if (it->second.start < frameStart)
                    segments.emplace_back(speakerIdOf(it->first), embeddingOf(centroids, it->first),
                                          static_cast<float>(it->second.start),
                                          static_cast<float>(frameStart), quality(it->second));
                it = runs.erase(it);
            } else {
                ++it;
            }
        }
        for (int k : active) {
            // The score uses the mean activation although the ranking used the sum, which keeps it
            // independent of how many windows overlap here.
            const double w = average[g * S + static_cast<std::size_t>(k)];
            auto it = runs.find(k);
            if (it != runs.end()) {
                it->second.end = frameEnd;
                it->second.scoreSum += w;
                it->second.frameCount += 1;
            } else {
                runs.emplace(k, Accumulator{frameStart, frameEnd, w, 1});
            }
        }
    }
    // Runs still open here reach the end of the grid; without this pass, a speaker active in the
    // last frame would lose that segment.
    for (const auto& [k, run] : runs)
        if (run.end > run.start)
            segments.emplace_back(speakerIdOf(k), embeddingOf(centroids, k),
                                  static_cast<float>(run.start), static_cast<float>(run.end),
                                  quality(run));
    return segments;
}

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::reconstruct(
    const SegmentationOutput& segmentation, const std::vector<std::vector<int>>& chunkAssignments,
    const std::vector<std::vector<double>>& centroids) const {
    const double frameDuration = segmentation.frameDuration;
    // The negated test also rejects a NaN duration. Everything below divides by the frame
    // duration, so this must stay ahead of the grid.
    if (segmentation.numChunks < 1 || segmentation.numFrames < 1 || !(frameDuration > 0)) return {};
    // One cluster slot exists even without centroids, so the grid is never zero columns wide;
    // segments of that slot carry an empty embedding.
    const auto S = std::max<std::size_t>(centroids.size(), 1);
    const double windowDuration = config.segmentation.windowDurationSeconds;

    ActivityGrid grid(gridFrameCount(segmentation, windowDuration), S);
    addWindows(grid, segmentation, chunkAssignments, windowDuration);
    const auto average = meanActivation(grid);
    // A frame cannot have more speakers than a window can tell apart, nor more than there are
    // clusters: 3 local speakers and 2 clusters cap it at 2.
    const int maxCount = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(segmentation.numSpeakers, 0)), S));
    const auto speakerCount = estimateSpeakerCounts(grid, maxCount, logger);
    const auto segments = segmentsOfRuns(grid, average, speakerCount, frameDuration, centroids);
    // Gaps are merged before short segments are dropped, so fragments can survive together: two
    // 0.4 s pieces 0.1 s apart become one of 0.9 s, which passes a 0.5 s minimum that neither
    // meets alone.
    return postProcess(mergeGaps(segments, gapThreshold()));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeGaps(
    const std::vector<TimedSpeakerSegment>& input, double threshold) const {
    if (input.empty()) return {};
    auto sorted = input;
    sortByStartTime(sorted);
    std::vector<TimedSpeakerSegment> out;
    TimedSpeakerSegment current = sorted[0];
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto& next = sorted[i];
        // Only neighbours in start order are compared, so another speaker's segment starting in
        // between keeps two segments of one speaker apart. Overlapping segments have a negative
        // gap and merge under any threshold of zero or more.
        if (next.speakerId == current.speakerId &&
            static_cast<double>(next.startTimeSeconds) -
                    static_cast<double>(current.endTimeSeconds) <=
                threshold) {
            const double d1 =
                static_cast<double>(current.endTimeSeconds - current.startTimeSeconds);
            const double d2 = static_cast<double>(next.endTimeSeconds - next.startTimeSeconds);
            float q;
            // Scores are weighted by duration: 2 s at 0.9 and 1 s at 0.6 give 2.4 / 3 = 0.8. When
            // both lengths are zero the plain mean avoids dividing by zero.
            if (d1 + d2 > 0)
                q = clampUnit((d1 * current.qualityScore + d2 * next.qualityScore) / (d1 + d2));
            else
                q = clampUnit((current.qualityScore + next.qualityScore) * 0.5f);
            // The merged segment keeps the earlier one's embedding. Taking the later end matters
            // when the next segment lies wholly inside the current one, which would otherwise be
            // cut short.
            current =
                TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                    std::max(current.endTimeSeconds, next.endTimeSeconds), q);
        } else {
            out.push_back(current);
            current = next;
        }
    }
    // The loop stores a segment only when the next one fails to merge, so the last one is still
    // pending.
    out.push_back(current);
    return out;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::postProcess(
    const std::vector<TimedSpeakerSegment>& input) const {
    auto sorted = input;
    sortByStartTime(sorted);
    const float minimum = minimumSegmentDuration();
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& s : sorted)
        if (s.endTimeSeconds - s.startTimeSeconds >= minimum) kept.push_back(s);
    return config.postProcessing.exclusiveSegments ? makeExclusive(kept) : kept;
}

// Earlier segments keep their time and later ones lose the overlap, so the input must be sorted by
// start, as postProcess does. With A at 0 to 5 s and B at 4 to 8 s, B becomes 5 to 8 s.
std::vector<TimedSpeakerSegment> OfflineReconstruction::makeExclusive(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> out;
    for (const auto& s : segments) {
        const float newStart = out.empty()
                                   ? s.startTimeSeconds
                                   : std::max(out.back().endTimeSeconds, s.startTimeSeconds);
        if (newStart >= s.endTimeSeconds) continue;
        // Trimming can leave a piece below the embedding minimum, so length is tested again. A
        // dropped segment does not move the end that later ones are trimmed against.
        if (s.endTimeSeconds - newStart < minimum) continue;
        const float span = s.endTimeSeconds - s.startTimeSeconds;
        const float factor = span <= 0 ? 1.0f : (s.endTimeSeconds - newStart) / span;
        // Quality shrinks with the share of the segment that is left: 3 of 4 s at 0.8 gives 0.75 *
        // 0.8 = 0.6.
        float q = std::min(1.0f, factor * s.qualityScore);
        if (q < 0) q = 0;
        out.emplace_back(s.speakerId, s.embedding, newStart, s.endTimeSeconds, q);
    }
    return out;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::makeSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::pair<std::vector<float>, int>> sums;
    for (const auto& s : segments) {
        // The first segment of a speaker seeds the sum with its embedding and a count of 1, so the
        // division below never meets zero.
        auto [it, inserted] = sums.try_emplace(s.speakerId, s.embedding, 1);
        if (inserted) continue;
        auto& sum = it->second.first;
        for (std::size_t i = 0; i < sum.size() && i < s.embedding.size(); ++i)
            sum[i] += s.embedding[i];
        it->second.second += 1;
    }
    std::map<std::string, std::vector<float>> out;
    for (auto& [id, entry] : sums) {
        // A plain mean in which each segment counts equally, whatever its length, and the result
        // is not rescaled to unit length: [1, 0] and [0, 1] give [0.5, 0.5].
        const float scale = 1.0f / static_cast<float>(entry.second);
        for (float& v : entry.first) v *= scale;
        out.emplace(id, std::move(entry.first));
    }
    return out;
}

void OfflineReconstruction::sortByStartTime(std::vector<TimedSpeakerSegment>& segments) {
    // Stable, so segments with equal starts keep their incoming order and the merging and trimming
    // that depend on it give repeatable results.
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
}

void OfflineReconstruction::rankByActivation(std::vector<std::pair<int, double>>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
}

std::vector<float> OfflineReconstruction::l2Normalized(const std::vector<float>& values) {
    // The namespace qualifier is needed: the bare name would find this member first and call
    // itself without end.
    return sonaro::l2Normalized(values);
}

}  // namespace sonaro
