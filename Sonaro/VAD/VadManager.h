#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/Shared/Download/DownloadUtils.h"
#include "Sonaro/Shared/ML/ANEMemoryOptimizer.h"
#include "Sonaro/Shared/ML/MLTypes.h"
#include "Sonaro/VAD/VadSegmentation.h"
#include "Sonaro/VAD/VadStreaming.h"
#include "Sonaro/VAD/VadTypes.h"

namespace sonaro {

// Tells speech from non-speech in 16 kHz mono audio with the Silero voice activity network,
// one chunk of 4096 samples (256 ms) per model call. The recurrent state travels with the
// caller, so one manager can serve several streams. Operations run one at a time.
class VadManager {
public:
    static constexpr int chunkSize = 4096;
    static constexpr int sampleRate = 16000;
    static constexpr int contextSize = 64;
    static constexpr int stateSize = 128;
    static constexpr int modelInputSize = contextSize + chunkSize;  // 4160

    // Loads (downloading when needed) the model from the default directory. Throws what the
    // load throws.
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(),
                        const DownloadUtils::ProgressHandler& progressHandler = {});
    // The same from `modelDirectory` (the base; models live in its "Models" folder).
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const DownloadUtils::ProgressHandler& progressHandler = {});
    // With a model at hand; never fails.
    VadManager(VadConfig config, std::shared_ptr<MLModel> vadModel);

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    std::shared_ptr<MLModel> vadModel() const;
    void setVadModel(std::shared_ptr<MLModel> model);
    bool isAvailable() const;
    VadConfig config() const;

    // "Sonaro" in the user's application-support folder.
    static std::filesystem::path defaultModelsDirectory();

    // Loads the model of the `vad` repository from `baseDirectory`/Models (default:
    // defaultModelsDirectory()). Throws the load's error, or VadError (modelLoadingFailed).
    void loadModel(const std::optional<std::filesystem::path>& baseDirectory = std::nullopt,
                   const DownloadUtils::ProgressHandler& progressHandler = {});

    // One chunk (normally 4096 samples): padded by repeating its last sample or cut to 4096.
    // Throws VadError (notInitialized, modelProcessingFailed).
    VadResult processChunk(const std::vector<float>& chunk,
                           const std::optional<VadState>& inputState = std::nullopt);

    // One result per 4096-sample chunk of a whole recording, the state chained from chunk to
    // chunk.
    std::vector<VadResult> process(const std::vector<float>& samples);
    std::vector<VadResult> process(const AudioPCMBuffer& buffer);
    std::vector<VadResult> process(const std::filesystem::path& audioFile);

    // The speech segments of a recording, padded. Throws std::invalid_argument for a
    // configuration outside its limits.
    std::vector<VadSegment> segmentSpeech(
        const std::vector<float>& samples,
        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    // The samples of each segment.
    std::vector<std::vector<float>> segmentSpeechAudio(
        const std::vector<float>& samples,
        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

    static VadStreamState makeStreamState() { return VadStreamState::initial(); }
    // Runs one chunk of a stream and reports at most one event (speech start or end, already
    // moved by the padding). On failure the caller keeps its state.
    VadStreamResult processStreamingChunk(
        const std::vector<float>& chunk, const VadStreamState& state,
        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
        bool returnSeconds = false, int timeResolution = 1);

private:
    struct ModelOutput {
        float probability = 0;
        std::vector<float> hiddenState;
        std::vector<float> cellState;
    };

    VadManager(VadConfig config, int);
    void loadModelLocked(const std::optional<std::filesystem::path>& baseDirectory,
                         const DownloadUtils::ProgressHandler& progressHandler);
    void loadAndReport(const std::optional<std::filesystem::path>& baseDirectory,
                       const DownloadUtils::ProgressHandler& progressHandler);
    VadResult processChunkLocked(const std::vector<float>& chunk, const VadState& state);
    std::vector<VadResult> processLocked(const std::vector<float>& samples);
    ModelOutput runModel(const std::vector<float>& chunk, const std::vector<float>& hiddenState,
                         const std::vector<float>& cellState, const std::vector<float>& context);

    AppLogger logger_;
    VadConfig config_;
    AudioConverter audioConverter_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::shared_ptr<MLModel> vadModel_;
    mutable std::mutex mutex_;
};

}  // namespace sonaro
