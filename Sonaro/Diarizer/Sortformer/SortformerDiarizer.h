#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Sonaro/Diarizer/Sortformer/SortformerModels.h"
#include "Sonaro/Diarizer/Sortformer/SortformerStateUpdater.h"
#include "Sonaro/Diarizer/Sortformer/SortformerTimeline.h"
#include "Sonaro/Diarizer/StreamingDiarizer.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Frontend/NeMoMelFrontEnd.h"

namespace sonaro {

// The Sortformer streaming diarizer: buffers 16 kHz mono audio, turns it into log-mel features
// once a further chunk can be completed, runs each complete chunk through the model, keeps the
// speaker cache and FIFO, and hands the predictions to the caller and to the timeline. One lock
// serialises every operation; the timeline it hands out is shared with it.
class SortformerDiarizer final : public StreamingDiarizer {
public:
    using ProgressCallback =
        std::function<void(std::int64_t processed, std::int64_t total, std::int64_t chunks)>;

    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                                SortformerPostProcessingConfig postProcessingConfig = {});

    const SortformerConfig& config() const { return config_; }
    std::shared_ptr<SortformerTimeline> timeline() const override;
    bool isAvailable() const override;
    SortformerStreamingState state() const;
    std::int64_t numFramesProcessed() const;

    // Loads the model bundle without the lock and installs it; a failure leaves the diarizer as
    // it was.
    void initialize(const std::filesystem::path& mainModelPath);
    void initialize(SortformerModels models);
    // A new stream with the same models: state, buffers, timeline and the count of handed-out
    // frames start from zero, so chunk results and the timeline count frames alike.
    void reset() override;
    void cleanup();

    // Warms the speaker cache and FIFO with audio whose predictions are not wanted; afterwards
    // the frame count, the timeline and the buffers start from zero, and the next chunk is
    // read as one without left context (its features have none).
    void primeWithAudio(const std::vector<float>& samples);
    void addAudio(std::span<const float> samples) override;
    std::optional<SortformerChunkResult> process() override;
    std::optional<SortformerChunkResult> processSamples(std::span<const float> samples);
    std::shared_ptr<SortformerTimeline> processComplete(const std::vector<float>& samples,
                                                        const ProgressCallback& progressCallback = {});

private:
    struct NextChunk {
        std::vector<float> features;
        std::int64_t length;
        std::int64_t leftMelFrames;  // left context actually present before the core
    };
    void resetBuffers();
    void extractFeatures();
    std::optional<NextChunk> nextChunk();
    std::optional<SortformerChunkResult> runAvailableChunks();
    std::vector<float> chunkEmbeddings(const SortformerModels::MainModelOutput& output) const;

    mutable std::mutex lock_;
    std::shared_ptr<SortformerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    const SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    std::unique_ptr<NeMoMelSpectrogram> melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0;
    std::vector<float> featureBuffer_;
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonaro
