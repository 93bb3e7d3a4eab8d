#pragma once

#include <cstdint>
#include <vector>

#include "Sonaro/Diarizer/Sortformer/SortformerTypes.h"
#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// Keeps a Sortformer stream's FIFO and speaker cache after each inference: the chunk's core
// frames join the FIFO, an overflowing FIFO moves its oldest frames into the speaker cache, and
// a cache past its size is compressed to the frames that best represent each speaker.
class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(const SortformerConfig& config) : config_(config) {}

    const SortformerConfig& config() const { return config_; }

    // Updates `state` with one chunk's embeddings (lc + core + rc frames) and the model's
    // predictions (speaker cache, FIFO, chunk) and returns the core's and the look-ahead's
    // predictions. Throws SortformerError (insufficientPredsLength, insufficientChunkLength).
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state,
                                          const std::vector<float>& chunk,
                                          const std::vector<float>& preds, std::int64_t lc,
                                          std::int64_t rc) const;

    void updateSilenceProfile(SortformerStreamingState& state, const float* embs,
                              const std::vector<float>& preds, std::int64_t count) const;
    void compressSpeakerCache(SortformerStreamingState& state) const;
    std::vector<float> logPredScores(const std::vector<float>& preds, std::int64_t frames) const;
    std::vector<float> disableLowScores(const std::vector<float>& preds, std::vector<float> scores,
                                        std::int64_t frames, std::int64_t minPosCount) const;
    void boostTopKScores(std::vector<float>& scores, std::int64_t k, std::int64_t frames,
                         float boost) const;
    struct TopK {
        std::vector<std::int64_t> indices;
        std::vector<bool> disabled;
    };
    TopK selectTopKIndices(const std::vector<float>& scores, std::int64_t frames,
                           std::int64_t k) const;

    static std::vector<float> applySigmoid(const std::vector<float>& values);

private:
    SortformerConfig config_;
    AppLogger logger_{"SortformerStateUpdater"};
};

}  // namespace sonaro
