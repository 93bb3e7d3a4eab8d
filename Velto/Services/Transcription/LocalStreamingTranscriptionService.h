#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Sonaro/ASR/Streaming/StreamingRecognizer.h"
#include "Velto/Services/Transcription/PreLoadAudioBuffer.h"
#include "Velto/Services/Transcription/StreamingTranscriptionProvider.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/Task.h"

namespace velto {

class LocalStreamingModelLoader;

// The on-device live-preview engine of one dictation: takes the shared end-of-utterance
// recogniser from the loader, keeps audio that arrives while it loads (up to 30 s) and replays it
// before live audio, publishes the partial text and a 0.5 s end-of-utterance pulse, and returns
// the whole session's text, trimmed and normalised, from stop(). Thread-safe: capture may call
// processAudio() while start() still waits for the recogniser.
class LocalStreamingTranscriptionService final
    : public StreamingTranscriptionProvider,
      public std::enable_shared_from_this<LocalStreamingTranscriptionService> {
public:
    struct Environment {
        LocalStreamingModelLoader* loader = nullptr;  // the shared loader when null
        std::shared_ptr<rt::Clock> clock;             // the continuous clock when null
    };

    static constexpr rt::Duration eouPulse = std::chrono::milliseconds(500);

    static std::shared_ptr<LocalStreamingTranscriptionService> make();
    static std::shared_ptr<LocalStreamingTranscriptionService> make(Environment environment);
    ~LocalStreamingTranscriptionService() override;

    bool wasEdited() const override { return false; }
    rt::Subscription observePartialTranscript(
        std::function<void(const std::string&)> observer) override;
    rt::Subscription observeEouDetected(std::function<void(bool)> observer) override;

    // Throws StreamingTranscriptionError: modelNotDownloaded (a background download starts;
    // the caller falls back to batch) or modelLoadFailed.
    void start() override;
    void processAudio(std::shared_ptr<const platform::audio::PcmBuffer> buffer) override;
    // Throws StreamingTranscriptionError(processingFailed) when the recogniser cannot finish.
    std::string stop() override;
    void reset() override;

    // Published values and counters, for observers and tests.
    std::string partialTranscript() const;
    std::string finalTranscript() const;
    bool isConnected() const;
    bool eouDetected() const;
    bool isFallbackMode() const;
    bool isModelLoading() const;
    std::int64_t preLoadBufferPeakChunks() const;
    std::int64_t preLoadBufferFlushedChunks() const;
    std::size_t bufferedChunkCount() const;

    // Trimmed, then normalised when the native normaliser is available.
    static std::string finalize(const std::string& text);

private:
    using Manager = std::shared_ptr<sonaro::EouRecognizer>;
    using Lock = std::unique_lock<std::mutex>;
    template <class T>
    struct Observers {
        std::map<std::uint64_t, std::function<void(const T&)>> map;
        std::uint64_t next = 1;
    };

    explicit LocalStreamingTranscriptionService(Environment environment);

    void setPartial(std::string text, Lock& lock);
    void setFinal(std::string text, Lock& lock);
    void setEou(bool flag, Lock& lock);
    void flushPreLoadBuffer(Lock& lock);
    void waitForFlush(Lock& lock);
    void scheduleEviction();
    void handleEou(const std::string& transcript);
    void handlePartial(const std::string& text);
    static void feed(sonaro::EouRecognizer& manager,
                     const platform::audio::PcmBuffer& buffer);

    Environment env_;
    rt::Logger logger_;
    mutable std::mutex mutex_;
    std::string partialTranscript_;
    std::string finalTranscript_;
    bool isConnected_ = false;
    bool eouDetected_ = false;
    Manager streamingManager_;
    bool isFallbackMode_ = false;
    bool isModelLoading_ = false;
    PreLoadAudioBuffer preLoadBuffer_;
    std::optional<rt::TaskHandle<void>> preLoadFlushTask_;
    std::int64_t preLoadBufferPeakChunks_ = 0;
    std::int64_t preLoadBufferFlushedChunks_ = 0;
    std::uint64_t eouGeneration_ = 0;
    std::shared_ptr<rt::TimerHandle> eouTimer_;
    Observers<std::string> partialObservers_;
    Observers<bool> eouObservers_;
};

}  // namespace velto
