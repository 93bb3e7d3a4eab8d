#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Diarizer/Diarizer.h"
#include "Sonaro/Diarizer/DiarizerTypes.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerConfig.h"
#include "Sonaro/Diarizer/Offline/OfflineDiarizerModels.h"
#include "Sonaro/Diarizer/Offline/OfflineTypes.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Audio/StreamingAudioSampleSource.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Whole-file speaker diarization: who spoke when in a recording. Segmentation and embedding
// extraction run side by side, joined by a stream of windows; the embeddings are clustered
// (agglomerative warm start, then VBx in the PLDA space), assigned to speaker centroids and
// turned into timed segments. Holds no lock: callers serialise model preparation and runs.
// Every operation blocks; run it in a task.
class OfflineDiarizerManager final : public Diarizer {
public:
    explicit OfflineDiarizerManager(
        OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultValue());

    const OfflineDiarizerConfig& config() const { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }
    bool isAvailable() const override { return models_.has_value(); }

    // Converts the file to mono samples at the segmentation rate in a temporary file, diarizes
    // it and removes the file. Throws what conversion or the run throws.
    DiarizationResult process(const std::filesystem::path& url);
    // Samples in memory, mono at the segmentation rate.
    DiarizationResult process(const std::vector<float>& audio) override;
    // The run over any source. Throws OfflineDiarizationError, the models' and the source's
    // errors, and the loading errors when models have to be prepared first.
    DiarizationResult process(const StreamingAudioSampleSource& source, double audioLoadingSeconds);

    // Uses models loaded elsewhere, without prewarm.
    void initialize(OfflineDiarizerModels models);
    // Loads the models (once, unless forced), with one fallback that clears the cached
    // repository folder and loads again, then prewarms them. `configuration` is not used: each
    // model's compute units are fixed by the loader.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<MLModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);
    // Runs each model once on silence; failures are only logged.
    void prewarm(const OfflineDiarizerModels& models) const;
    // Removes "speaker-diarization-coreml" inside the directory when it exists.
    static void removeCachedRepository(const std::filesystem::path& directory);

    // Writes every embedding with its position, PLDA feature and cluster (-1 without one) as a
    // JSON array. Throws OfflineDiarizationError (exportFailed) for a value that is not finite
    // (nothing is written then) or a file that cannot be written.
    static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                 const std::vector<int>& labels, const std::string& path);

private:
    AppLogger logger_{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonaro
