#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Streaming/StreamingMessages.h"
#include "Velto/Services/Streaming/StreamingSupport.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/audio/PcmConverter.h"
#include "platform/net/URL.h"
#include "platform/net/WebSocketTask.h"
#include "runtime/Activity.h"
#include "runtime/Clock.h"
#include "runtime/KindError.h"
#include "runtime/Logger.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Subscription.h"
#include "runtime/Task.h"
#include "runtime/Uuid.h"

namespace velto {

// One cloud streaming dictation: a WebSocket to the server's "/api/transcribe/stream" speaking
// protocol 2 (hello, welcome, configure, start_run, run_started, audio, stop_run,
// run_terminated). start(), sendAudio() and stop() block and belong on tasks, each for at most
// its time-out on the injected clock; reset() returns at once. All state sits behind one mutex
// (the session's actor); sockets are used outside it.
class StreamingTranscriptionService
    : public std::enable_shared_from_this<StreamingTranscriptionService> {
public:
    struct StreamingErrorCases;
    using StreamingError = rt::KindError<StreamingErrorCases>;
    struct StreamingErrorCases {
        enum class Kind {
            connectionFailed,
            providerError,
            webSocketError,
            notAuthenticated,
            audioConversionFailed
        };
        static StreamingError connectionFailed(std::string m) {
            return StreamingError(Kind::connectionFailed, std::move(m));
        }
        std::string describe(Kind kind) const;
        std::string message;
        bool operator==(const StreamingErrorCases&) const = default;
    };

    struct StopReason {
        enum class Kind {
            none,
            connectionError,
            fatalError,
            userCompleted,
            userCancelled,
            sessionReset,
            serverTerminated,
            terminationTimeout
        };
        Kind kind = Kind::none;
        std::string text;
        friend bool operator==(const StopReason&, const StopReason&) = default;
    };

    struct TerminationInfo {
        std::string reason;
        double audioDurationSec = 0;
        friend bool operator==(const TerminationInfo&, const TerminationInfo&) = default;
    };

    struct TranscriptionSegment {
        rt::Uuid id;
        std::string text;
        double start = 0;  // seconds
        double end = 0;
        std::optional<double> confidence;
    };

    // A custom mode as the configuration needs it.
    struct CustomMode {
        std::optional<std::string> instructions;
        std::vector<ClientMessage::VocabularyEntry> vocabulary;
        std::optional<std::string> translateTo;
        std::optional<std::string> language;
    };

    // What the session reads from the rest of the application.
    struct Environment {
        // Left empty, the next three are the account layer's session cookie and device
        // identifier and the frontmost application's context.
        // The Cookie header of the signed-in session; nothing when nobody is signed in.
        std::function<std::optional<std::string>()> cookieProvider;
        std::string deviceId;
        // The server's base URL; VeltoAPIEndpoints::current() when absent.
        std::optional<platform::URL> baseURL;
        std::shared_ptr<rt::Clock> clock;
        // Settings ("selectedMode", "translateTo", ...); the standard user defaults when none.
        std::shared_ptr<rt::PreferenceStore> defaults;
        // Enabled vocabulary entries in the store's order.
        std::function<std::vector<ClientMessage::VocabularyEntry>()> vocabularyEntries;
        std::function<std::optional<CustomMode>(const rt::Uuid&)> fetchMode;
        std::function<std::optional<ClientMessage::AppContext>()> detectContext;
        // Jitter of the connection back-off, 0 to 0.3 s.
        std::function<double()> jitter;
        platform::TLSConfiguration tls;
        std::string appVersion = "unknown";
        std::string appBuild = "unknown";
    };

    // What observers see; every field is one of the session's published values.
    struct Snapshot {
        std::string partialTranscript;
        std::string finalTranscript;
        bool isConnected = false;
        StreamingConnectionState connectionState;
        std::optional<StreamingError> error;
        bool eouDetected = false;
        bool vadSpeechDetected = false;
        bool wasEdited = false;
        bool connectionUnstable = false;
        std::optional<TerminationInfo> lastTerminationInfo;
        std::optional<ServerMessage::RunStats> lastRunStats;
        std::int64_t preRunBufferPeakChunks = 0;
        std::int64_t preRunBufferFlushedChunks = 0;
        std::int64_t serverDroppedChunks = 0;
        std::int64_t droppedAudioChunks = 0;
        std::string pendingUtterance;
        std::vector<TranscriptionSegment> accumulatedSegments;
        std::int64_t reconnectAttempt = 0;
        StopReason stopReason;
    };

    static constexpr double connectionTimeoutSeconds = 10.0;
    static constexpr rt::Duration connectionPollInterval = std::chrono::milliseconds(100);
    static constexpr int maxInitialConnectionAttempts = 5;
    static constexpr double initialConnectionBackoffBase = 0.5;
    // Reconnections of a lost run; the count starts again only after a run that ended properly.
    static constexpr int maxReconnectAttempts = 3;
    // How long one frame may wait for the socket (a server that stops reading fills it); a
    // live audio frame that waits longer fails the connection.
    static constexpr rt::Duration sendTimeout = std::chrono::seconds(5);
    static constexpr rt::Duration eouResetDelay = std::chrono::milliseconds(500);

    static std::shared_ptr<StreamingTranscriptionService> make(std::string modelId, int sampleRate,
                                                               std::string language,
                                                               Environment environment);
    ~StreamingTranscriptionService();

    // Connects and starts a run; returns once the run is running. Throws StreamingError (or
    // rt::CancellationError when the calling task is cancelled during a back-off).
    void start();
    // One capture buffer: sent while the run is running, kept until then.
    void sendAudio(const platform::audio::PcmBuffer& buffer);
    // Ends the run and returns its text; empty text asks the caller to transcribe in batch. A run
    // still being set up (or reconnected) gets connectionTimeoutSeconds to start, a running one
    // its termination time-out; the text finalised so far is returned either way, and nothing
    // of the session goes on running afterwards.
    std::string stop();
    // Abandons the session; it cannot be started again.
    void reset();

    Snapshot snapshot() const;
    // Calls the observer with the published values at once and after every change, in order,
    // on the thread that made the change and while the session's lock is held: it must not call
    // back into the session. Ends with the subscription.
    rt::Subscription observe(std::function<void(const Snapshot&)> observer);
    // Waits (real time, as a safety net) until `pred` holds for the published values.
    bool waitUntil(const std::function<bool(const Snapshot&)>& pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    const std::string modelId;
    const int sampleRate;
    const std::string language;

    // Configuration values, computed from the settings when the run is configured.
    static std::string normalizedLanguageCode(std::string_view language);
    static bool shouldTranslate(std::string_view source, std::string_view target);
    static std::string modelShortName(std::string_view modelId);
    static double streamingTerminationTimeout(std::string_view modelId, int sampleRate);
    // Little-endian 16-bit PCM; NaN is silence and everything is clamped to [-1, 1] first.
    static std::string int16PCMData(const float* samples, std::size_t count);
    std::optional<std::string> resolveTranslateTarget() const;
    std::optional<std::string> resolveSarvamOutputStyle() const;
    std::vector<std::string> configureVocabulary() const;
    std::vector<ClientMessage::VocabularyEntry> configureVocabularyWithReplacements() const;
    ClientMessage::ConfigPayload configurationPayload() const;
    // The WebSocket URL for a base URL; nothing when it cannot be built or would carry the
    // cookie in the clear to another machine.
    std::optional<platform::URL> endpointURL(const platform::URL& base, int rate) const;

private:
    using Lock = std::unique_lock<std::mutex>;
    using Socket = std::shared_ptr<platform::WebSocketTask>;

    StreamingTranscriptionService(std::string modelId, int sampleRate, std::string language,
                                  Environment environment);

    // `epoch` is the connectEpoch_ the caller works for: stop() and reset() move it on, which
    // abandons the attempts under way.
    void connect(bool keepTranscript, std::uint64_t epoch);
    void attemptConnection(bool keepTranscript, std::uint64_t epoch);
    void waitForWelcome(double timeout, std::uint64_t epoch);
    void waitForRunStart(double timeout, std::uint64_t epoch);
    void sendStartRun(std::uint64_t epoch);
    bool abandoned(Lock& lock, std::uint64_t epoch) const;
    void sendMessage(const ClientMessage& message, const Socket& socket, rt::Instant deadline);
    // Hands one frame to the socket in turn with the other senders; throws WebSocketError
    // (timedOut when the deadline passes first).
    void sendFrame(const Socket& socket, const platform::WebSocketMessage& message,
                   rt::Instant deadline);
    void sendFailed(Lock& lock, const Socket& socket, const std::exception& e,
                    const std::string& what);
    // Waits until `done` holds or the clock reaches `deadline`; returns done().
    bool waitOnClock(Lock& lock, rt::Instant deadline, const std::function<bool()>& done);
    void startReceiveLoop(const rt::Uuid& connectionId, const Socket& socket);
    void handleServerText(Lock& lock, const std::string& text);
    // One decoded server event each; false when it was ignored (nothing to announce).
    bool handleServerMessage(Lock& lock, const ServerMessage::welcome& m);
    bool handleServerMessage(Lock& lock, const ServerMessage::runStarted& m);
    bool handleServerMessage(Lock& lock, const ServerMessage::speechStarted& m);
    bool handleServerMessage(Lock& lock, const ServerMessage::speechStopped& m);
    bool handleServerMessage(Lock& lock, const ServerMessage::partial& m);
    bool handleServerMessage(Lock& lock, const ServerMessage::final_& m);
    bool handleServerMessage(Lock& lock, const ServerMessage::bufferDropped& m);
    bool handleServerMessage(Lock& lock, const ServerMessage::error& m);
    bool handleServerMessage(Lock& lock, const ServerMessage::runTerminated& m);
    bool isCurrentRun(const std::string& runId) const;
    // The server's voice activity edge for an item of the current run; false for another run.
    bool noteSpeech(const std::string& runId, const std::string& itemId, bool speaking);
    // The end of an utterance shows for eouResetDelay (on the injected clock).
    void markEndOfUtterance();
    void finishRunTermination(Lock& lock);
    void handleDisconnect(Lock& lock, const std::optional<std::string>& error);
    void attemptReconnect(std::uint64_t epoch);
    void startPreRunFlush(Lock& lock);
    // Whether a run may still start without a new start(): set-up or reconnection under way.
    bool runMayStart() const;
    // The text of what arrived: the finals, else the finalised utterance.
    std::string textSoFar();
    // Closes the connection and abandons any reconnection; returns textSoFar().
    std::string finishStop(Lock& lock);
    void closeConnection(Lock& lock);
    void resumeTermination(Lock& lock);
    void cancelRun(Lock& lock);
    std::optional<std::string> convert(const platform::audio::PcmBuffer& buffer);
    std::int64_t wallMs() const;
    void changed(Lock& lock);

    Environment env_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Logger logger_;

    mutable std::mutex mutex_;
    mutable rt::detail::WaitQueue waiters_;
    bool sending_ = false;  // a frame is being handed to the socket (frames go one at a time)
    Snapshot s_;
    std::uint64_t generation_ = 0;  // counts changes, for waitUntil
    std::map<std::uint64_t, std::function<void(const Snapshot&)>> observers_;
    std::uint64_t nextObserver_ = 1;
    std::optional<std::string> currentRunId_;
    std::optional<std::string> serverSessionId_;
    std::optional<rt::Uuid> currentConnectionId_;
    Socket socket_;
    rt::TaskHandle<void> receiveTask_;
    rt::TaskHandle<void> preRunFlushTask_;
    rt::TaskHandle<void> reconnectTask_;
    std::shared_ptr<rt::TimerHandle> eouResetTimer_;
    bool preRunFlushing_ = false;
    bool terminationWaiting_ = false;
    bool hasBeenReset_ = false;
    bool starting_ = false;
    bool reconnecting_ = false;  // the one reconnection loop runs
    bool refused_ = false;       // the server refused this connection for good (fatal, final)
    bool runStarted_ = false;    // this connection's run started (it may be lost since)
    std::uint64_t connectEpoch_ = 0;
    std::optional<ClientMessage::AppContext> capturedContext_;
    EventIdTracker eventIdTracker_;
    PreRunAudioBuffer preRunBuffer_;
    std::optional<platform::audio::PcmConverter> converter_;
    std::mutex converterMutex_;
};

}  // namespace velto
