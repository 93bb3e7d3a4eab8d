#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Sonaro/ASR/ASRResult.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Audio/StreamingAudioSampleSource.h"
#include "runtime/Clock.h"

namespace sonaro {

class AsrManager;

// A token on the global axis of encoder frames (80 ms each).
struct TimedToken {
    std::int64_t token = 0;
    std::int64_t timestamp = 0;
    float confidence = 0;
    bool operator==(const TimedToken&) const = default;
};

// Transcribes audio longer than one model window: overlapping windows run in order on one
// decoder state, their tokens are placed on one frame axis and merged where they overlap.
struct ChunkProcessor {
    std::shared_ptr<const StreamingAudioSampleSource> sampleSource;
    std::int64_t totalSamples = 0;
    AppLogger logger{"ChunkProcessor"};
    std::int64_t sampleRate = 16000;
    double overlapSeconds = 2.0;
    std::int64_t melContextSamples = 1280;

    using ProgressHandler = std::function<void(double)>;

    // Runs every window through the recogniser's window pass and merges them. Reports the
    // fraction done after each window but the last. Throws the window pass's, the source's and
    // the decoder state allocation's errors, and rt::CancellationError.
    ASRResult transcribe(AsrManager& manager, velto::rt::Instant startTime,
                         const ProgressHandler& progress = {}) const;

    // Samples per window (a whole number of frames that leaves room for the context), of the
    // overlap and of the stride between window starts.
    std::int64_t windowSampleCount() const;
    std::int64_t overlapSampleCount() const;
    std::int64_t strideSampleCount() const;

    struct Window {
        std::int64_t start = 0;      // window start (sample)
        std::int64_t readStart = 0;  // first sample read (the context before the start)
        std::int64_t readCount = 0;
        std::int64_t audioFrames = 0;  // frames of audio in the buffer, context included
        std::int64_t frameAdjustment = 0;
        std::int64_t globalFrameOffset = 0;  // frame of the buffer's first sample
        bool isLast = false;
    };
    // The windows transcribe() runs, in order.
    std::vector<Window> windows() const;

    std::vector<TimedToken> mergeOverlapping(const std::vector<TimedToken>& left,
                                             const std::vector<TimedToken>& right) const;

    struct IndexedToken {
        std::size_t index = 0;  // position in its window's list
        TimedToken token;
        double start = 0;
        double end = 0;
    };
    using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
    static Pairs longestAlignedRun(const std::vector<IndexedToken>& left,
                                   const std::vector<IndexedToken>& right, double tolerance);
    static Pairs alignByCommonSubsequence(const std::vector<IndexedToken>& left,
                                          const std::vector<IndexedToken>& right, double tolerance);
    static std::vector<TimedToken> spliceAtMatches(const Pairs& pairs,
                                                   const std::vector<IndexedToken>& leftOverlap,
                                                   const std::vector<IndexedToken>& rightOverlap,
                                                   const std::vector<TimedToken>& left,
                                                   const std::vector<TimedToken>& right);
};

}  // namespace sonaro
