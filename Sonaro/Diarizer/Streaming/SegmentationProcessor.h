#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/ML/ANEMemoryOptimizer.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Runs the powerset segmentation model on one window and expands each frame's most likely class
// into 0/1 activities of three local speakers.
class SegmentationProcessor {
public:
    using Activity = std::vector<std::vector<std::vector<float>>>;  // [batch][frame][speaker]

    SegmentationProcessor() = default;

    // The window's first min(count, chunkSize) samples, zero-padded to chunkSize. Throws
    // DiarizerError (memoryAllocationFailed, processingFailed for a missing "segments" output)
    // and the model's errors.
    std::pair<Activity, std::shared_ptr<MLFeatureProvider>> getSegments(
        std::span<const float> audioChunk, const MLModel& segmentationModel,
        std::int64_t chunkSize) const;

    // Batch 0 of a [batch, F, C] score array; ties go to the lower class. Throws DiarizerError
    // (processingFailed) for fewer than three dimensions or a winning class without an entry.
    static Activity decode(const MLMultiArray& scores);

private:
    AppLogger logger_{"Segmentation"};
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonaro
