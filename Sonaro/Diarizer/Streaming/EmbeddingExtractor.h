#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/ML/ANEMemoryOptimizer.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Runs the speaker embedding model: one 256-value embedding per frame mask over a stretch of
// audio (the audio repeated end to end to fill a 10 s window).
class EmbeddingExtractor {
public:
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::int64_t embeddingSize = 256;

    explicit EmbeddingExtractor(std::shared_ptr<MLModel> embeddingModel);

    // One embedding per mask, in order; 256 zeros for a mask whose activity sum is below the
    // minimum (the model is not run) or when the model gives no "embedding". Throws
    // DiarizerError (memoryAllocationFailed) and the model's errors.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

private:
    std::shared_ptr<MLModel> wespeakerModel_;
    AppLogger logger_{"EmbeddingExtractor"};
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonaro
