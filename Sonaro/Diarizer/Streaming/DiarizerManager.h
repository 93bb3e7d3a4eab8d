#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonaro/Diarizer/Diarizer.h"
#include "Sonaro/Diarizer/DiarizerTypes.h"
#include "Sonaro/Diarizer/Streaming/DiarizerConfig.h"
#include "Sonaro/Diarizer/Streaming/DiarizerModels.h"
#include "Sonaro/Diarizer/Streaming/EmbeddingExtractor.h"
#include "Sonaro/Diarizer/Streaming/SegmentationProcessor.h"
#include "Sonaro/Diarizer/Streaming/SpeakerManager.h"
#include "Sonaro/Shared/AppLogger.h"

namespace sonaro {

// Stateless checks of audio and embeddings.
struct AudioValidation {
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    // Not empty, every value finite, norm above 0.1.
    bool validateEmbedding(const std::vector<float>& embedding) const;
    float calculateRMSEnergy(std::span<const float> samples) const;
};

// Who spoke when, chunk by chunk: segmentation into three local speakers per chunk, one
// embedding per local speaker, and the speaker database mapping each to a global id that carries
// from chunk to chunk and from call to call. Synchronous on the caller's thread and not
// synchronised itself: use one manager from one thread at a time (its database may be read from
// any thread).
class DiarizerManager final : public Diarizer {
public:
    // Segmentation frames are 270 samples at 16 kHz.
    static constexpr double frameStepSeconds = 0.016875;
    static constexpr std::int64_t segmentationWindow = 160000;

    explicit DiarizerManager(DiarizerConfig config = {});

    bool isAvailable() const override { return models_.has_value(); }
    const DiarizerConfig& config() const { return config_; }
    SpeakerManager& speakerManager() { return speakerManager_; }
    const SpeakerManager& speakerManager() const { return speakerManager_; }

    void initialize(DiarizerModels models);
    void cleanup();

    AudioValidationResult validateAudio(std::span<const float> samples) const {
        return audioValidation_.validateAudio(samples);
    }
    bool validateEmbedding(const std::vector<float>& embedding) const {
        return audioValidation_.validateEmbedding(embedding);
    }
    // Loads speakers whose ids are not known yet; known ids are left as they are.
    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

    // One embedding for a whole clip. Throws DiarizerError and the models' errors.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> audio);

    // Diarizes 16 kHz samples; `atTime` seconds are added to every time. Throws DiarizerError
    // (notInitialized; processingFailed for a sample rate other than 16 kHz or a chunking that
    // would never advance) and the models' errors.
    DiarizationResult performCompleteDiarization(std::span<const float> samples,
                                                 std::int64_t sampleRate = 16000,
                                                 double atTime = 0);
    // The complete diarization of a recording that starts at 0.
    DiarizationResult process(const std::vector<float>& audio) override {
        return performCompleteDiarization(audio);
    }

    struct ChunkOutcome {
        std::vector<TimedSpeakerSegment> segments;
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
        double clusteringSeconds = 0;
    };
    ChunkOutcome processChunk(std::span<const float> chunk, const MLModel& segmentationModel,
                              std::int64_t chunkSize, std::vector<float>& chunkBuffer,
                              double chunkOffset);

    // The segments of one chunk's activity table, sorted by start (stable).
    std::vector<TimedSpeakerSegment> buildSegments(
        const std::vector<std::vector<float>>& frames,
        const std::vector<std::vector<float>>& embeddings,
        const std::vector<std::string>& speakerIds, const std::vector<float>& activity,
        double chunkOffset) const;

private:
    AppLogger logger_{"Diarizer"};
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::optional<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    SpeakerManager speakerManager_;
};

}  // namespace sonaro
