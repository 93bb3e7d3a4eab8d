#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/Diarizer/DiarizerTypes.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonaro/Diarizer/Offline/OfflineTypes.h"
#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// Lays every window's speaker activity onto one frame grid by overlap-add, keeps the estimated
// number of strongest clusters per frame, and turns their runs into timed segments: gaps of
// one speaker bridged, short segments dropped, overlaps removed when asked.
struct OfflineReconstruction {
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    // Throws OfflineDiarizationError (processingFailed) for speaker activity or a chunk offset
    // that is NaN or infinite, and for a span of more frames than can be indexed.
    std::vector<TimedSpeakerSegment> reconstruct(
        const SegmentationOutput& segmentation,
        const std::vector<std::vector<int>>& chunkAssignments,
        const std::vector<std::vector<double>>& centroids) const;

    std::vector<TimedSpeakerSegment> mergeGaps(const std::vector<TimedSpeakerSegment>& segments,
                                               double threshold) const;
    std::vector<TimedSpeakerSegment> postProcess(
        const std::vector<TimedSpeakerSegment>& segments) const;
    std::vector<TimedSpeakerSegment> makeExclusive(
        const std::vector<TimedSpeakerSegment>& segments) const;

    // Speaker id to the mean embedding of its segments.
    static std::map<std::string, std::vector<float>> makeSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments);

    static void sortByStartTime(std::vector<TimedSpeakerSegment>& segments);
    // (cluster, value) pairs by value, largest first; equal values keep their order.
    static void rankByActivation(std::vector<std::pair<int, double>>& entries);

    // The vector divided by max(its norm, 1e-12), in single precision; empty stays empty.
    static std::vector<float> l2Normalized(const std::vector<float>& values);

    double gapThreshold() const;
    float minimumSegmentDuration() const;
};

}  // namespace sonaro
