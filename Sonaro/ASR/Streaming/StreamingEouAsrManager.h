#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/ASR/Streaming/RnntDecoder.h"
#include "Sonaro/ASR/Streaming/StreamingEouAsrConfig.h"
#include "Sonaro/ASR/Streaming/StreamingRecognizer.h"
#include "Sonaro/ASR/Streaming/Tokenizer.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/Shared/Frontend/NeMoMelFrontEnd.h"
#include "Sonaro/Shared/ML/MLTypes.h"

namespace sonaro {

// Live-preview recogniser: a cache-aware streaming encoder, an RNN-T decoder and an
// end-of-utterance token. Text leaves only through the two callbacks (called synchronously from
// inside process/finish) and through finish(). Whole operations are serialised, so overlapping
// calls can neither run a window twice nor undo a reset halfway. Audio time is counted in
// samples at 16 kHz; the debounce is in milliseconds of audio, never wall-clock time.
class StreamingEouAsrManager final : public EouRecognizer {
public:

    explicit StreamingEouAsrManager(MLModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms320,
                                    std::int64_t eouDebounceMs = 1280, bool debugFeatures = false);
    StreamingEouAsrManager(MLModelConfiguration configuration, const StreamingEouAsrConfig& config);

    void setEouCallback(Callback callback) override;
    void setPartialCallback(Callback callback) override;

    // Loads "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc" and
    // "vocab.json" from the folder; parts loaded before a failure stay assigned.
    void loadModels(const std::filesystem::path& folder);
    void resetEncoderCache();

    void appendAudio(const AudioPCMBuffer& buffer);
    // Buffers the samples and runs every complete window; always returns the empty text. A
    // failing window stays at the head of the buffer for the next call.
    std::string process(const AudioPCMBuffer& buffer);
    // As process, over samples already at 16 kHz mono.
    std::string process(const std::vector<float>& samples);
    // As process, for callers that hold any live recogniser.
    void streamAudio(const AudioPCMBuffer& buffer) override { (void)process(buffer); }
    // Runs the rest of the buffer as one zero-filled window and returns the whole transcript.
    std::string finish() override;
    void reset() override;
    // The longest silence one call appends: far beyond any end-of-stream padding, and small
    // enough that its samples fit in memory.
    static constexpr double maxSilenceSeconds = 3600;
    // Appends floor(seconds x 16000) zeros; throws ASRError::processingFailed for a negative or
    // non-finite duration or one above maxSilenceSeconds.
    void appendSilence(double seconds);
    // One window: features, encoder, decoding, callbacks and the end-of-utterance decision.
    void processChunk(const std::vector<float>& samples);
    void dumpMelFeatures(const std::filesystem::path& file);

    bool eouDetected() const;
    std::int64_t eouDebounceMs() const;
    void setEouDebounceMs(std::int64_t ms);
    const MLModelConfiguration& configuration() const { return configuration_; }
    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }

    // Read-outs for the owner's diagnostics and tests.
    std::size_t bufferedSamples() const;
    std::int64_t processedChunks() const;
    std::int64_t totalSamplesProcessed() const;
    std::optional<std::int64_t> eouFirstDetectedAt() const;
    std::vector<std::int64_t> accumulatedTokenIds() const;
    std::shared_ptr<MLMultiArray> preCache() const;
    const RnntDecoder* rnntDecoder() const { return rnntDecoder_.get(); }

private:
    void appendConverted(std::vector<float> samples);
    void runWindows();
    void processChunkLocked(const std::vector<float>& samples);
    void resetEncoderCacheLocked();

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"StreamingEOU"};
    std::int64_t processedChunks_ = 0;
    std::shared_ptr<MLModel> streamingEncoder_;
    std::shared_ptr<MLModel> decoder_;
    std::shared_ptr<MLModel> joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    AudioConverter audioConverter_;
    std::unique_ptr<Tokenizer> tokenizer_;
    NeMoMelSpectrogram melProcessor_;
    const StreamingChunkSize chunkSize_;
    // The mel front end's hop: 160 samples, 10 ms at 16 kHz.
    [[maybe_unused]] const std::int64_t hopLength_ = 160;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    bool eouDetected_ = false;
    Callback eouCallback_;
    Callback partialCallback_;
    std::int64_t eouDebounceMs_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    const MLModelConfiguration configuration_;
    const bool debugFeatures_;
    std::vector<float> debugFeatureBuffer_;
    std::shared_ptr<MLMultiArray> preCache_;
    std::shared_ptr<MLMultiArray> cacheLastChannel_;
    std::shared_ptr<MLMultiArray> cacheLastTime_;
    std::shared_ptr<MLMultiArray> cacheLastChannelLen_;
};

}  // namespace sonaro
