#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Velto/Services/Realtime/RealtimeConversationValues.h"
#include "runtime/AsyncStream.h"
#include "runtime/Clock.h"
#include "runtime/KindError.h"
#include "runtime/Task.h"

namespace velto {

// Why the conversation audio cannot run, as the user reads it.
struct RealtimeAudioClientErrorCases;
using RealtimeAudioClientError = rt::KindError<RealtimeAudioClientErrorCases>;
struct RealtimeAudioClientErrorCases {
    enum class Kind {
        unsupportedDeviceConfiguration,  // message: the route's own text
        audioEngineFailure,              // message: what failed
        permissionDenied,
        audioEncodingFailed,
        invalidAssistantAudioChunk,
        assistantPlaybackAllocationFailed,
    };
    std::string describe(Kind kind) const;
    friend bool operator==(const RealtimeAudioClientErrorCases&,
                           const RealtimeAudioClientErrorCases&) = default;

    std::string message;
};

// The device pair a conversation runs on: the sound server's default source and sink.
struct RealtimeAudioRoute {
    std::uint32_t inputDeviceID = 0;
    std::string inputName;
    std::string inputSourceName;  // the server's name of the source
    std::uint32_t outputDeviceID = 0;
    std::string outputName;
    std::string outputSinkName;   // the server's name of the sink
    friend bool operator==(const RealtimeAudioRoute&, const RealtimeAudioRoute&) = default;
};

// What the service asks of a running engine. Every operation may be called from any thread
// (never from inside the engine's event callback) and returns once its state change is made.
// After stop() the operations do nothing and no event follows.
class RealtimeAudioEngineControl {
public:
    virtual ~RealtimeAudioEngineControl() = default;
    // Ends capture and playback for good; no event is emitted after it returns.
    virtual void stop() = 0;
    // Queues one chunk of the assistant's voice (16-bit LE mono 24 kHz PCM). Throws
    // RealtimeAudioClientError: invalidAssistantAudioChunk (odd length, over the size cap),
    // assistantPlaybackAllocationFailed (the playback queue is full).
    virtual void enqueueAssistantAudio(const std::string& pcm, std::optional<std::string> itemId,
                                       std::optional<std::string> responseId) = 0;
    // The current response has no further chunks.
    virtual void markAssistantResponseFinished() = 0;
    // Drops all queued assistant audio (playbackFinished when something was playing).
    virtual void stopAssistantPlayback() = 0;
    // Opens or closes the user's speech window by hand.
    virtual void beginUserTurn() = 0;
    virtual void endUserTurn() = 0;
};

// The engine reports through this one callback, in order, with no two calls at once. It may
// be called while the engine holds its own lock: it must be quick and must not call back into
// the engine.
using RealtimeAudioEventSink = std::function<void(RealtimeAudioEvent)>;

// The conversation audio of the process: owns at most one engine at a time and turns what it
// reports, plus a duration tick of its own (every 0.1 s of the injected clock), into one
// ordered stream of events. Engine events reach the stream in the order the engine emitted
// them: the stream is the FIFO, with nothing in between that could reorder them. Thread-safe;
// start and stop are serialised.
class RealtimeAudioService : public std::enable_shared_from_this<RealtimeAudioService> {
public:
    struct Environment {
        // Whether the microphone may be used (asks the user when undecided).
        std::function<bool()> requestMicrophoneAccess;
        // The device pair; throws RealtimeAudioClientError(unsupportedDeviceConfiguration).
        std::function<RealtimeAudioRoute()> resolveRoute;
        // Creates and starts an engine on the route; throws
        // RealtimeAudioClientError(audioEngineFailure).
        std::function<std::unique_ptr<RealtimeAudioEngineControl>(const RealtimeAudioRoute&,
                                                                  RealtimeAudioEventSink)>
            makeEngine;
        std::shared_ptr<rt::Clock> clock;  // the continuous clock when null
    };

    static std::shared_ptr<RealtimeAudioService> make(Environment environment);
    // The process-wide service over the sound server, made on first use.
    static std::shared_ptr<RealtimeAudioService> shared();
    // Over the default sound server and the application's microphone permission.
    static Environment liveEnvironment();

    ~RealtimeAudioService();
    RealtimeAudioService(const RealtimeAudioService&) = delete;
    RealtimeAudioService& operator=(const RealtimeAudioService&) = delete;

    // Resolves the route and discards it: throws what start would for the route.
    void checkSupport();
    // Stops a running conversation audio (its stream finishes), then checks the permission,
    // resolves the route and starts an engine. Throws RealtimeAudioClientError:
    // permissionDenied, unsupportedDeviceConfiguration, audioEngineFailure; nothing runs then.
    rt::AsyncStream<RealtimeAudioEvent> start();
    // Finishes the stream first, then stops the engine: what it still reports is dropped.
    // Does nothing when idle.
    void stop();
    bool isRunning() const;

    // Forwarded to the running engine; without one they return at once, without error.
    void beginUserTurn();
    void endUserTurn();
    void enqueueAssistantAudio(const std::string& pcm, std::optional<std::string> itemId,
                               std::optional<std::string> responseId);
    void markAssistantResponseFinished();
    void stopAssistantPlayback();

private:
    explicit RealtimeAudioService(Environment environment);
    void stopLocked();
    std::shared_ptr<RealtimeAudioEngineControl> engine() const;
    void handleEngineEvent(RealtimeAudioEvent event);
    void startDurationTimer(rt::Instant startedAt);

    Environment env_;
    std::mutex lifecycleMutex_;  // held through start and stop
    mutable std::mutex stateMutex_;
    std::shared_ptr<RealtimeAudioEngineControl> engine_;
    std::optional<rt::TaskHandle<void>> durationTask_;
    std::mutex eventMutex_;  // the stream's end; a leaf lock (taken inside the engine's)
    std::optional<rt::AsyncStream<RealtimeAudioEvent>::Continuation> continuation_;
};

}  // namespace velto
