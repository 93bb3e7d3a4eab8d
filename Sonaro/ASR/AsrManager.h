#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Sonaro/ASR/ASRConfig.h"
#include "Sonaro/ASR/ASRResult.h"
#include "Sonaro/ASR/AsrModels.h"
#include "Sonaro/ASR/Recognizer.h"
#include "Sonaro/ASR/TDT/TdtDecoderState.h"
#include "Sonaro/ASR/TDT/TdtDecoderV3.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/Shared/ML/MLTypes.h"
#include "Sonaro/Shared/ProgressEmitter.h"
#include "Sonaro/Vocabulary/VocabularyBoosting.h"
#include "runtime/Clock.h"

namespace sonaro {

// The batch recogniser over the Parakeet TDT models: audio of any length to text with token
// timings. One transcription at a time per instance (decoder states are updated in place);
// calls block, so run them in a task, whose cancellation ends them. Make it with make(): the
// progress handler of long transcriptions reaches the recogniser weakly.
class AsrManager final : public Recognizer, public std::enable_shared_from_this<AsrManager> {
public:
    // Throws the aligned allocator's error when the decoder states cannot be allocated.
    static std::shared_ptr<AsrManager> make(ASRConfig config = ASRConfig::defaultConfig());

    // MARK: State and models

    // Installs the model set and its vocabulary; decoder states are not touched.
    void initialize(AsrModels models);
    // Encoder, decoder and joint loaded (and the preprocessor, once a model set was given).
    bool isAvailable() const override;

    // Boosting of the vocabulary's terms through the CTC models. A failure (the CTC tokenizer
    // cannot be loaded) leaves the previous configuration in place.
    void configureVocabularyBoosting(
        CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
        std::optional<VocabularyRescorer::Config> config = std::nullopt);
    void disableVocabularyBoosting();
    bool isVocabularyBoostingEnabled() const { return boosting_.has_value(); }
    const std::optional<VocabularyBoosting>& vocabularyBoosting() const { return boosting_; }

    // Zeroes the state and runs the decoder once on it. Throws ASRError::notInitialized
    // without a decoder model, and the model's errors.
    void initializeDecoderState(TdtDecoderState& state);
    void resetDecoderState(AudioSource source);
    // Microphone first, stopping at the first failure.
    void resetAllDecoderStates();
    // Fresh (unprimed) states and an empty shared array cache.
    void resetState();
    // Releases the four models (the model set stays recorded), fresh states, boosting off.
    void cleanup();

    // Vocabulary pieces joined with word marks as spaces (trimmed), and one timing per kept
    // piece that carries one.
    std::pair<std::string, std::vector<TokenTiming>> textFromTokens(
        const std::vector<std::int64_t>& tokenIds, const std::vector<TokenTiming>& timings) const;
    // "audio_signal" ([1, n] from the shared cache; the caller hands it back) and
    // "audio_length" (the valid length, else n).
    std::shared_ptr<MLDictionaryFeatureProvider> preparePreprocessorInput(
        std::span<const float> samples, std::optional<std::int64_t> validLength);

    // MARK: One window

    // Preprocessor, encoder and TDT decoding of one window padded to 240000 samples. Returns
    // the hypothesis and the encoder's frame count.
    std::pair<TdtHypothesis, std::int64_t> runWindowInference(
        std::span<const float> paddedSamples, std::optional<std::int64_t> validLength,
        std::optional<std::int64_t> audioFrameCount, TdtDecoderState& state,
        std::int64_t frameAdjustment, bool isLastChunk, std::int64_t globalFrameOffset);
    // The preprocessor's output when it has every input the encoder declares, else each name
    // from it or from the fallback. Throws ASRError::processingFailed for a name neither has.
    std::shared_ptr<MLFeatureProvider> assembleEncoderInput(
        const MLModel& encoder, const std::shared_ptr<MLFeatureProvider>& preprocessorOutput,
        const std::shared_ptr<MLFeatureProvider>& fallback) const;
    // Token ids at encoder frames (0.08 s each) to timed tokens.
    std::vector<TokenTiming> buildTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                               const std::vector<std::int64_t>& frames,
                                               const std::vector<float>& confidences,
                                               const std::vector<std::int64_t>& durations) const;
    // 0.1 for an empty text, the mean confidence in [0.1, 1], or 0.5 (with a warning) when the
    // confidences do not match the tokens.
    float resultConfidence(const std::string& text, const std::vector<float>& confidences,
                           std::size_t tokenCount) const;
    // The result rescored against the custom vocabulary, or unchanged.
    ASRResult applyVocabularyRescoring(const ASRResult& result,
                                       std::span<const float> samples) const;

    struct StreamingChunkResult {
        std::vector<std::int64_t> tokens;
        std::vector<std::int64_t> timestamps;
        std::vector<float> confidences;
        std::int64_t encoderFrameCount = 0;
    };
    // One window of a sliding-window stream, on the running state of the source, without the
    // tokens that repeat the end of `previousTokens`.
    StreamingChunkResult recognizeStreamingChunk(std::vector<float> samples, AudioSource source,
                                                 const std::vector<std::int64_t>& previousTokens,
                                                 bool isLastChunk);
    // The current tokens without their lead repeating the previous tokens' end, and how many
    // were removed.
    std::pair<std::vector<std::int64_t>, std::int64_t> trimRepeatedBoundaryTokens(
        const std::vector<std::int64_t>& previous, const std::vector<std::int64_t>& current,
        std::int64_t maxOverlap) const;

    // MARK: Transcription

    // Samples at 16 kHz mono. Long input (over 240000 samples) is chunked and reports
    // progress. Both decoder states are primed again afterwards.
    ASRResult transcribe(std::vector<float> samples, AudioSource source) override;
    ASRResult transcribe(const AudioPCMBuffer& buffer, AudioSource source);
    // A file estimated above config.streamingThreshold samples is read through a disk-backed
    // source; any other is converted in memory.
    ASRResult transcribe(const std::filesystem::path& file, AudioSource source);
    ASRResult transcribeDiskBacked(const std::filesystem::path& file);
    // The current progress stream, opening one when there is none.
    ProgressEmitter::Stream transcriptionProgressStream();
    // The core over samples in memory: one window on `state`, or the chunker.
    ASRResult recognizeSamples(const std::vector<float>& samples, TdtDecoderState& state);

    // MARK: Fields

    AppLogger logger{"ASR"};
    const ASRConfig config;
    AudioConverter audioConverter;
    std::shared_ptr<MLModel> preprocessorModel;
    std::shared_ptr<MLModel> encoderModel;
    std::shared_ptr<MLModel> decoderModel;
    std::shared_ptr<MLModel> jointModel;
    std::optional<AsrModels> asrModels;
    std::shared_ptr<ProgressEmitter> progressEmitter = ProgressEmitter::make();
    std::map<std::int64_t, std::string> vocabulary;
    TdtDecoderState microphoneDecoderState;
    TdtDecoderState systemDecoderState;
    MLPredictionOptions predictionOptions;
    std::shared_ptr<velto::rt::Clock> clock = velto::rt::ContinuousClock::shared();

private:
    explicit AsrManager(ASRConfig config);
    TdtDecoderState& decoderState(AudioSource source) {
        return source == AudioSource::microphone ? microphoneDecoderState : systemDecoderState;
    }
    // The progress handler given to the chunker: weak, clamped, only while a session is open.
    std::function<void(double)> progressHandler();

    std::optional<VocabularyBoosting> boosting_;
};

}  // namespace sonaro
