#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/Diarizer/Sortformer/SortformerTypes.h"
#include "runtime/Uuid.h"

namespace sonaro {

// One speech segment of a speaker slot, in model frames; the end is exclusive.
struct SortformerSegment {
    SortformerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame,
                      bool isFinalized, float frameDurationSeconds = 0.08f)
        : id(velto::rt::Uuid::random()),
          speakerIndex(speakerIndex),
          startFrame(startFrame),
          endFrame(endFrame),
          isFinalized(isFinalized),
          frameDurationSeconds(frameDurationSeconds) {}
    // Seconds become frames, halves rounded away from zero.
    static SortformerSegment fromSeconds(std::int64_t speakerIndex, float startSeconds,
                                         float endSeconds, bool isFinalized,
                                         float frameDurationSeconds = 0.08f);

    velto::rt::Uuid id;
    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    bool isFinalized;
    float frameDurationSeconds;

    std::int64_t durationFrames() const { return endFrame - startFrame; }
    float startTimeSeconds() const { return static_cast<float>(startFrame) * frameDurationSeconds; }
    float endTimeSeconds() const { return static_cast<float>(endFrame) * frameDurationSeconds; }
    float durationSeconds() const {
        return static_cast<float>(endFrame - startFrame) * frameDurationSeconds;
    }
    std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

    // Touching segments overlap.
    bool overlaps(const SortformerSegment& other) const {
        return endFrame >= other.startFrame && other.endFrame >= startFrame;
    }
    void absorb(const SortformerSegment& other) {
        startFrame = std::min(startFrame, other.startFrame);
        endFrame = std::max(endFrame, other.endFrame);
    }
    void extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }
    void extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }
};

// Per-frame speaker probabilities turned into segments per speaker slot: a run starts above the
// onset threshold and ends below the offset threshold, is padded, dropped when too short and
// joined to the previous segment across a short pause. A segment of confirmed frames that a run
// of the next block may still join waits as pending (shown among the tentative segments) until
// it is joined or can no longer be, so no segment is lost or joined to the wrong one when blocks
// end near it. Not synchronised: its owner serialises.
class SortformerTimeline {
public:
    explicit SortformerTimeline(SortformerPostProcessingConfig config = {});
    // The timeline of a whole recording's predictions; finalized when asked.
    static SortformerTimeline fromPredictions(const std::vector<float>& allPredictions,
                                              SortformerPostProcessingConfig config,
                                              bool isComplete);

    const SortformerPostProcessingConfig& config() const { return config_; }

    std::vector<float> framePredictions;
    std::vector<float> tentativePredictions;
    std::int64_t numFrames = 0;
    std::vector<std::vector<SortformerSegment>> segments;
    std::vector<std::vector<SortformerSegment>> tentativeSegments;
    std::vector<bool> activeSpeakers;
    std::vector<std::int64_t> activeStarts;
    std::vector<std::pair<std::int64_t, std::int64_t>> recentSegments;

    std::int64_t numTentative() const;
    float durationSeconds() const;
    float totalDurationSeconds() const;

    void addChunk(const SortformerChunkResult& chunk);
    void processPredictions(const std::vector<float>& predictions, std::int64_t frameCount,
                            bool confirmed, bool emitTrailing);
    // The tentative frames and segments become final; a too short last segment is dropped.
    void finalize();
    void reset();
    // Frame counted from the start of the stream; nothing for a frame not stored (beyond the
    // end, or dropped by maxStoredFrames).
    std::optional<float> probability(std::int64_t speaker, std::int64_t frame) const;
    std::optional<float> tentativeProbability(std::int64_t speaker, std::int64_t frame) const;
    void trimStoredFrames();

private:
    // Moves speaker s's pending segments that no run starting at `base` or later can join into
    // its final list.
    void settlePending(std::size_t s, std::int64_t base);

    SortformerPostProcessingConfig config_;
    // Per speaker: segments of confirmed frames that a later run may still join (they end too
    // close to their block's end to be final). They stay across blocks until settled, and are
    // shown in `tentativeSegments` meanwhile.
    std::vector<std::vector<SortformerSegment>> pending_;
    // Per speaker: whether the most recent confirmed segment is the last pending one.
    std::vector<bool> recentPending_;
    // Per speaker: whether a confirmed segment was made at all; before that, a run near the
    // stream's start has nothing to join (the recent segment reads (0, 0)).
    std::vector<bool> hasRecent_;
};

}  // namespace sonaro
