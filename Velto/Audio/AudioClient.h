#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "Velto/Audio/AudioEvent.h"
#include "Velto/Audio/AudioRecorder.h"
#include "runtime/AsyncStream.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/Subscription.h"

namespace velto {

using AudioEventStream = rt::AsyncStream<AudioEvent>;

// Drives the microphone for dictation (`audioClient`). The live value passes the recorder's
// AudioRecorderError on unchanged; only the test value throws AudioClientError.
struct AudioClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "audioClient";

    std::function<void()> warmup;
    // A stream of capture events (unbounded: none is dropped) whose first event is the format.
    std::function<AudioEventStream()> startRecording;
    std::function<std::filesystem::path()> stopRecording;
    std::function<void()> cancelRecording;
    std::function<bool()> checkPermission;
    std::function<bool()> requestPermission;

    static AudioClient liveValue();
    static AudioClient previewValue();
    static AudioClient testValue();
};

// Lets the capture thread feed the current event stream. The continuation and the two counters
// are read and written only under the lock, which is never held while copying, yielding or
// logging.
class ContinuationHolder {
public:
    using Copier =
        std::function<std::optional<platform::audio::PcmBuffer>(const platform::audio::PcmBuffer&)>;

    explicit ContinuationHolder(Copier copy = deepCopy);

    void setContinuation(AudioEventStream::Continuation continuation);
    // Yields an event from the main thread; dropped when there is no stream.
    void yield(AudioEvent event);
    // Capture thread: yields a private copy of the buffer, or counts it as dropped.
    void yieldBuffer(const platform::audio::PcmBuffer& buffer);
    void recordDroppedBuffer();
    // Logs and zeroes the counters of the recording that ended.
    void logBufferStats();
    void finishContinuation();
    bool hasContinuation() const;

private:
    Copier copy_;
    mutable std::mutex lock_;
    std::optional<AudioEventStream::Continuation> continuation_;
    std::int64_t droppedBufferCount_ = 0;
    std::int64_t processedBufferCount_ = 0;
    rt::Logger logger_;
};

// The main-thread owner of the process's recorder: turns its published properties and its
// buffer callback into the event stream of AudioClient.
class AudioRecorderActor {
public:
    static constexpr rt::Duration levelsInterval = std::chrono::milliseconds(50);
    static constexpr rt::Duration durationInterval = std::chrono::milliseconds(100);

    explicit AudioRecorderActor(
        std::shared_ptr<AudioRecorder> recorder,
        std::shared_ptr<ContinuationHolder> holder = std::make_shared<ContinuationHolder>(),
        rt::MainExecutor* executor = nullptr);
    ~AudioRecorderActor();

    // The live actor over the live recorder, made on first use (main thread).
    static AudioRecorderActor& shared();

    void warmup();
    AudioEventStream startRecording();
    // startRecording in the recorder's steps (see AudioRecorder::prepareStart): the recorder's
    // openInput runs between them, on any thread.
    void prepareStart();
    AudioEventStream finishStart();
    std::filesystem::path stopRecording();
    void cancelRecording();

    AudioRecorder& recorder() { return *recorder_; }
    ContinuationHolder& continuationHolder() { return *continuationHolder_; }

    // The client over this actor: every operation runs on the main executor.
    static AudioClient client(std::function<AudioRecorderActor&()> actor);

private:
    void endStream();

    std::shared_ptr<AudioRecorder> recorder_;
    std::shared_ptr<ContinuationHolder> continuationHolder_;
    rt::MainExecutor* executor_;
    std::vector<rt::Subscription> cancellables_;
    // The last duration the open stream reported (main thread).
    std::optional<double> lastReportedDuration_;
    rt::Logger logger_;
};

}  // namespace velto
