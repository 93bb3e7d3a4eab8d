#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Realtime/RealtimeClients.h"
#include "Velto/Services/Realtime/RealtimeConversationValues.h"
#include "Velto/Services/Realtime/RecentItems.h"
#include "Velto/Services/Realtime/VoiceSessionProtocol.h"
#include "platform/net/TLSConfiguration.h"
#include "runtime/AsyncStream.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/Task.h"

namespace velto {

namespace platform {
class WebSocketTask;
}

// One voice session at a time with the server's "/api/voice/session": opens the WebSocket,
// speaks the voice session protocol, forwards microphone audio while the user's turn is open,
// hands the assistant's audio to playback and reports its position back. What the feature needs
// to know comes out as events on the stream connect returns.
//
// The operations block (sockets and audio calls) and belong on tasks, never the main executor.
// All state sits behind one mutex, released around every socket and audio call and while a
// server frame is decoded, so operations interleave only there. Server frames are handled one
// after the other on the receive task, and audio events in their order on the audio task: a
// turn's "user.turn.start", its microphone frames and its "user.turn.end" leave in the order the
// engine reported them.
//
// While the server's hand-off waits for the user, each of the user's turns (the engine's speech
// window, opening to closing) is also kept here, up to kMaxLocalTurnBytes, and recognised on this
// machine once it closes; its text comes out as localTranscriptDone, the only transcript that may
// approve the hand-off. Without an installed model nothing is recognised and a click approves.
class RealtimeConversationService
    : public std::enable_shared_from_this<RealtimeConversationService> {
public:
    struct Environment {
        RealtimeAudioClient audio;
        // The "Cookie" header of the signed-in account; nothing when nobody is signed in.
        std::function<std::optional<std::string>()> cookieProvider;
        // The installation's device id and the API base URL, read at every connect.
        std::function<std::string()> deviceId;
        std::function<std::string()> apiBaseURL;
        platform::TLSConfiguration tls;
        RealtimeLocalRecognitionClient localRecognition =
            RealtimeLocalRecognitionClient::unavailable();
        // The socket's time-outs and the wait for "session.started" run on it (the continuous
        // clock when none).
        std::shared_ptr<rt::Clock> clock;
    };

    static std::shared_ptr<RealtimeConversationService> make(Environment environment);
    ~RealtimeConversationService();
    RealtimeConversationService(const RealtimeConversationService&) = delete;
    RealtimeConversationService& operator=(const RealtimeConversationService&) = delete;

    // Ends any earlier session, opens the socket and sends "session.start". Throws
    // RealtimeConversationClientError (notAuthenticated, invalidURL, encodingFailed) or the
    // socket's error when "session.start" cannot go out.
    rt::AsyncStream<RealtimeConversationEvent> connect(const RealtimeConversationConnectConfig& config);
    // Sends "session.stop", closes the socket (1000), stops the audio and ends the stream.
    void disconnect();
    void refreshContext(const core::CapturedContext& context);
    void beginUserTurn();
    void endUserTurn();
    void approveHandoff(RealtimeInsertionResult::Outcome outcome);
    void rejectHandoff();
    void cancelAssistantResponse();

    // Each operation forwards to this service.
    RealtimeConversationClient client();

    static constexpr std::int64_t kPlaybackProgressIntervalMs = 120;
    // The socket request's time-out, also the longest wait for "session.started".
    static constexpr std::chrono::seconds kRequestTimeout{60};
    // Ten seconds of the wire's audio: an approval is a few words, so a longer turn is none and
    // is not recognised.
    static constexpr std::size_t kMaxLocalTurnBytes = 10 * 24000 * 2;
    // The most the events the feature has not read yet may hold: four of the largest server
    // frames. More ends the session with an error.
    static constexpr std::size_t kMaxUnreadEventBytes = 4 << 20;

private:
    enum class ConnectionState { disconnected, awaitingSessionStart, ready, closing };
    enum class TurnState { disconnected, connecting, ready, capturing, awaitingAssistant, speaking };
    using Lock = std::unique_lock<std::mutex>;
    using Socket = std::shared_ptr<platform::WebSocketTask>;

    explicit RealtimeConversationService(Environment environment);

    bool sessionOpenLocked() const;
    void yieldLocked(RealtimeConversationEvent event);
    void finishStreamLocked();
    // One text frame; false when it could not go out. Takes the lock's mutex off around the send.
    bool send(Lock& lock, const voice::ClientEnvelope& envelope);
    // The same, dropping any failure.
    void trySend(Lock& lock, const voice::ClientEnvelope& envelope);
    void receiveLoop(std::uint64_t epoch, Socket socket);
    void handleServerMessage(Lock& lock, std::uint64_t epoch, voice::ServerMessage message);
    void handleSessionStarted(Lock& lock, std::uint64_t epoch, const std::string& sessionId);
    // The server kept the socket open without starting the session within the request's
    // time-out: the session ends as a receive failure does.
    void sessionStartTimedOut(std::uint64_t epoch);
    // While the user's turn waits for its reply or the reply is under way, a server that sends
    // nothing, with nothing of the reply left playing, for the request's time-out has stopped
    // answering: the session ends as a receive failure does. Called wherever the turn may have
    // come to wait.
    void watchForReplyLocked();
    void scheduleReplyDeadlineLocked(rt::Instant deadline);
    void replyDeadlineReached(std::uint64_t epoch);
    void handleAssistantSpeaking(Lock& lock, bool speaking);
    bool startAudioPump(Lock& lock, std::uint64_t epoch);
    void audioLoop(std::uint64_t epoch, rt::AsyncStream<RealtimeAudioEvent> events);
    void handleAudioEvent(Lock& lock, RealtimeAudioEvent event);
    void handlePlaybackFinished(Lock& lock, const std::optional<RealtimePlaybackProgress>& progress);
    void sendPlaybackProgress(Lock& lock, const RealtimePlaybackProgress& progress);
    void keepLocalTurnAudio(const std::string& pcm);
    void recognizeLocalTurnLocked();
    void recognizeLocalTurn(std::uint64_t epoch, std::string pcm);
    void clearHandoffLocked();
    // The reply whose audio plays (that of the last chunk queued) has ended: a later chunk of
    // its item (and, with `wholeResponse`, of its response) is not played.
    void endPlayingAudioLocked(bool wholeResponse);
    bool audioEndedLocked(const voice::AssistantAudio& audio) const;
    // Cancels the local recognitions and waits for them with the lock's mutex off.
    void endLocalRecognitions(Lock& lock);
    // Runs an audio client call with the lock's mutex off.
    template <class F>
    decltype(auto) unlocked(Lock& lock, F&& f);

    Environment env_;
    rt::Logger logger_;
    mutable std::mutex mutex_;
    // Every connect and disconnect starts a new epoch; tasks of an older one stop.
    std::uint64_t epoch_ = 0;
    Socket socket_;
    bool sessionStartSent_ = false;
    std::optional<rt::AsyncStream<RealtimeConversationEvent>::Continuation> continuation_;
    std::optional<rt::TaskHandle<void>> receiveTask_;
    std::shared_ptr<rt::TimerHandle> sessionStartDeadline_;
    std::shared_ptr<rt::TimerHandle> replyDeadline_;
    // The last server frame or playback of the reply awaited.
    rt::Instant lastReplySign_{};
    std::optional<rt::TaskHandle<void>> audioTask_;
    bool assistantSpeaking_ = false;
    ConnectionState connectionState_ = ConnectionState::disconnected;
    TurnState turnState_ = TurnState::disconnected;
    // The last position reported of the latest items, the most recent last: a server that
    // names every chunk anew cannot make the service keep one for each.
    RecentItems<std::int64_t> lastPlaybackProgressByItem_{16};
    std::optional<std::string> lastSentPlaybackFinishedSignature_;
    // The server's hand-off waits for the user's answer.
    bool handoffPending_ = false;
    // The open turn's audio while a hand-off waits; nothing outside such a turn or once the turn
    // outgrew kMaxLocalTurnBytes.
    std::optional<std::string> localTurnAudio_;
    bool localTurnTooLong_ = false;
    std::vector<rt::TaskHandle<void>> localRecognitions_;
    bool voiceApprovalNoticeLogged_ = false;
    // The item and response of the last chunk of the assistant's audio queued, and the latest
    // items and responses whose audio has ended.
    std::optional<std::string> playingItem_, playingResponse_;
    RecentItems<bool> endedItems_{64}, endedResponses_{64};
};

}  // namespace velto
