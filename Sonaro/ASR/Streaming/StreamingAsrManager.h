#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/ASR/ASRConfig.h"
#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/ASR/AsrModels.h"
#include "Sonaro/ASR/Streaming/StreamingAsrConfig.h"
#include "Sonaro/ASR/Streaming/StreamingRecognizer.h"
#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Sonaro/Vocabulary/VocabularyBoosting.h"
#include "runtime/AsyncStream.h"
#include "runtime/Task.h"

namespace sonaro {

// Live recognition with the batch recogniser over overlapping windows: each window decodes one
// chunk of new audio between left context and look-ahead. Every decoded chunk is published as
// an update, confirmed or volatile; failures inside the stream are logged and recovered from,
// never thrown to the caller. The recognition loop runs as a task; the state is guarded so the
// loop and the public operations take turns a whole window at a time. Make it with make().
class StreamingAsrManager final : public StreamingRecognizer,
                                  public std::enable_shared_from_this<StreamingAsrManager> {
public:
    static std::shared_ptr<StreamingAsrManager> make(
        StreamingAsrConfig config = StreamingAsrConfig::longContext);
    ~StreamingAsrManager() override;

    // Throws the CTC tokenizer's errors; the previous boosting then stays in place.
    void configureVocabularyBoosting(
        CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
        std::optional<VocabularyRescorer::Config> config = std::nullopt);
    // Downloads (when missing) and loads the v3 model set, then startWithModels.
    void start(AudioSource source = AudioSource::microphone);
    // Primes the source's decoder state and starts the recognition loop. Refuses a second start
    // while a loop runs (the input has one consumer).
    void startWithModels(AsrModels models, AudioSource source = AudioSource::microphone);
    // Queues a buffer of any format; dropped once the input has ended. Any thread.
    void streamAudio(const AudioPCMBuffer& buffer) override;
    // A new update stream replacing the previous one (which is not ended).
    velto::rt::AsyncStream<StreamingTranscriptionUpdate> transcriptionUpdates();
    // Ends the input, waits for the loop (flush included) and returns the final text.
    std::string finish() override;
    // Clears the stream (buffer, indices, transcripts); later audio is a new stream from 0.
    void reset() override;
    void cancel();

    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource source() const;
    const StreamingAsrConfig& config() const { return config_; }

    // The loop's steps, also driven directly by tests.
    void appendSamplesAndProcess(const std::vector<float>& samples);
    void flushRemaining();
    void attemptErrorRecovery(std::exception_ptr error);

    // Read-outs for diagnostics and tests.
    std::int64_t bufferStartIndex() const;
    std::int64_t nextWindowCenterStart() const;
    std::vector<std::int64_t> accumulatedTokens() const;
    std::int64_t processedChunks() const;
    std::shared_ptr<AsrManager> asrManager() const;

private:
    explicit StreamingAsrManager(StreamingAsrConfig config);
    void runLoop();
    void processWindow(const std::vector<float>& samples, std::int64_t windowStart, bool isLast);
    void updateTranscriptState(const ASRResult& result, bool confirmed);
    void resetDecoderForRecovery();
    bool takeWindow(std::int64_t start, std::int64_t end, std::vector<float>& out) const;
    void trim();
    std::int64_t streamEnd() const {
        return bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
    }

    mutable std::recursive_mutex mutex_;
    AppLogger logger_{"StreamingASR"};
    AudioConverter audioConverter_;
    const StreamingAsrConfig config_;
    velto::rt::AsyncStream<AudioPCMBuffer> inputSequence_;
    velto::rt::AsyncStream<AudioPCMBuffer>::Continuation inputBuilder_;
    std::optional<velto::rt::AsyncStream<StreamingTranscriptionUpdate>::Continuation>
        updateContinuation_;
    std::shared_ptr<AsrManager> asrManager_;
    std::optional<velto::rt::TaskHandle<void>> recognizerTask_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<std::int64_t> accumulatedTokens_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    // Every chunk's text in order, as rescored where boosting applied: the final text with
    // boosting, which the confirmed and volatile pair would lose chunks of.
    std::string spokenTranscript_;
    std::optional<velto::rt::Date> startTime_;
    std::int64_t processedChunks_ = 0;
    std::optional<VocabularyBoosting> boosting_;
};

}  // namespace sonaro
