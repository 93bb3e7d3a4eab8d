/*
 * Carries on a voice conversation with a server over a WebSocket and reports it to its reader as
 * one event stream. connect() opens the socket, sends the start message and launches a receive
 * task; once the server confirms the session, a second task reads microphone and playback events,
 * and both feed the stream under mutex_. connectionState_ and turnState_ decide which messages go
 * out. Slow calls into the socket and the audio client run with the lock released, so epoch_,
 * raised by every connect and disconnect, tells returning code whether its session still exists. A
 * receive failure or timeout only ends the stream; disconnect() releases the resources.
 */
#include "Velto/Services/Realtime/RealtimeConversationService.h"

#include <algorithm>
#include <chrono>

#include "Velto/Services/Realtime/RealtimeAssistantPlayback.h"
#include "Velto/Services/Realtime/VoiceSessionProtocol.h"
#include "Velto/Services/Realtime/VoiceSessionURL.h"
#include "platform/net/WebSocketTask.h"
#include "runtime/Error.h"

namespace velto {

using Event = RealtimeConversationEvent;
using voice::ClientEnvelope;

namespace {

using ClientError = RealtimeConversationClientError;

std::string orNil(const std::optional<std::string>& s) {
    return s ? *s : "nil";
}

// A server's id as the log shows it: its first bytes, cut before a character, and control
// characters as "?". An id is a short token; a server's megabyte of one went into every line
// naming it, and its line breaks forged lines of the log.
std::string idForLog(const std::optional<std::string>& id) {
    if (!id) return "nil";
    constexpr std::size_t kMostBytes = 64;
    std::size_t end = std::min(id->size(), kMostBytes);
    // The cut backs up to the start of a UTF-8 character. With a three-byte character in bytes 62
    // to 64, end goes from 64 over 63 to 62 and the first 62 bytes are kept.
    if (end < id->size())
        while (end > 0 && (static_cast<unsigned char>((*id)[end]) & 0xC0) == 0x80) --end;
    std::string out = id->substr(0, end);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    if (end < id->size()) out += "\u2026";
    return out;
}

// What an event holds towards the budget of events the feature has not read.
std::size_t eventBytes(const Event& event) {
    // Picks the variable part by type: the strings of a hand-off, the numbers of a level update,
    // or the value's own size where it has one. Other payloads are covered by sizeof(Event) alone.
    // The levels must be tested before the generic size() branch, because their size() counts
    // elements: ten eight-byte doubles hold 80 bytes, not 10.
    auto payload = []<class T>(const T& e) -> std::size_t {
        if constexpr (std::is_same_v<T, Event::handoffProposed>)
            return e.value.title.size() + e.value.prompt.size() + e.value.targetAppGuess.size() +
                   e.value.intentSummary.size();
        else if constexpr (std::is_same_v<T, Event::audioLevelsUpdated>)
            return e.value.size() * sizeof(double);
        else if constexpr (requires { e.value.size(); })
            return e.value.size();
        else
            return 0;
    };
    return sizeof(Event) + std::visit(payload, event.value);
}

// A server frame as the service acts on it: nothing for one it ignores. Throws the panel's
// sentence for one that does not decode, the decoder's own words going to the log.
std::optional<voice::ServerMessage> readServerFrame(const rt::Logger& logger,
                                                    std::string_view text) {
    voice::ServerEnvelope envelope;
    try {
        envelope = voice::ServerEnvelope::decode(text);
    } catch (const rt::DecodingError& e) {
        logger.error("Realtime server frame did not decode: " + rt::describe(e));
        throw rt::GenericError("Realtime mode received an invalid message from the server.");
    }
    return voice::interpret(envelope);
}

// Condenses a finish report into one string for comparison with the last one sent: item "a"
// without a response at 1200 ms gives "a|nil|1200". The -1 sets a report without progress apart
// from one at position 0.
std::string finishedSignature(const std::optional<RealtimePlaybackProgress>& p) {
    if (!p) return "nil|nil|-1";
    return p->itemId + "|" + orNil(p->responseId) + "|" + std::to_string(p->audioEndMs);
}

}  // namespace

// Runs f with the lock released and takes it again even when f throws, because Relock does so in
// its destructor. The lock must be held on entry. Other threads can change the session meanwhile,
// so what was read before the call may be outdated after it.
template <class F>
decltype(auto) RealtimeConversationService::unlocked(Lock& lock, F&& f) {
    lock.unlock();
    struct Relock {
        Lock& lock;
        ~Relock() { lock.lock(); }
    } relock{lock};
    return std::forward<F>(f)();
}

std::shared_ptr<RealtimeConversationService> RealtimeConversationService::make(
    Environment environment) {
    return std::shared_ptr<RealtimeConversationService>(
        new RealtimeConversationService(std::move(environment)));
}

RealtimeConversationService::RealtimeConversationService(Environment environment)
    : env_(std::move(environment)), logger_("app.velto.Velto", "RealtimeConversationService") {
    if (!env_.clock) env_.clock = rt::ContinuousClock::shared();
}

RealtimeConversationService::~RealtimeConversationService() {
    // The tasks hold the service: it only goes once they have ended, socket and all.
    if (socket_) socket_->cancel(platform::WebSocketCloseCode::normalClosure);
}

// Messages may go out from the moment the start message is sent, before the server has confirmed
// the session; the flag keeps them back while the handshake is still pending.
bool RealtimeConversationService::sessionOpenLocked() const {
    return sessionStartSent_ && (connectionState_ == ConnectionState::awaitingSessionStart ||
                                 connectionState_ == ConnectionState::ready);
}

void RealtimeConversationService::yieldLocked(Event event) {
    if (!continuation_) return;
    // The feature reads events as they come; a server that sends faster than it reads, unread
    // megabytes on end, is a flood that would hold memory without limit. The session ends as a
    // receive failure does, everything before the flood still delivered.
    if (continuation_->bufferedWeight() + eventBytes(event) > kMaxUnreadEventBytes) {
        logger_.error("Realtime session ended: more unread events than " +
                      std::to_string(kMaxUnreadEventBytes) + " bytes");
        connectionState_ = ConnectionState::disconnected;
        // Yielded straight to the continuation: through yieldLocked() it would meet the same full
        // budget and recurse.
        continuation_->yield(Event::error{
            "Realtime mode received more messages from the server than it could show."});
        finishStreamLocked();
        return;
    }
    continuation_->yield(std::move(event));
}

// Resetting the continuation makes later yields do nothing, so several paths may end the stream
// and the first to do so decides its last event.
void RealtimeConversationService::finishStreamLocked() {
    if (continuation_) continuation_->finish();
    continuation_.reset();
}

bool RealtimeConversationService::send(Lock& lock, const ClientEnvelope& envelope) {
    if (!socket_) throw ClientError(ClientError::Kind::notConnected);
    auto text = envelope.encode();
    // A copy of the pointer keeps the socket alive while the lock is released, when disconnect()
    // may reset socket_.
    auto socket = socket_;
    unlocked(lock, [&] { socket->send(platform::WebSocketMessage::text(std::move(text))); });
    return true;
}

// A failed send does not end the session by itself; that is left to receiveLoop() and the
// deadlines. The log names the message's type and the error, not its content.
void RealtimeConversationService::trySend(Lock& lock, const ClientEnvelope& envelope) {
    try {
        send(lock, envelope);
    } catch (const std::exception& e) {
        logger_.debug("Realtime message dropped type=" + envelope.type + ": " + rt::describe(e));
    }
}

rt::AsyncStream<Event> RealtimeConversationService::connect(
    const RealtimeConversationConnectConfig& config) {
    disconnect();
    auto cookie = env_.cookieProvider ? env_.cookieProvider() : std::nullopt;
    if (!cookie) throw ClientError(ClientError::Kind::notAuthenticated);
    auto url = voice::voiceSessionURL(env_.apiBaseURL ? env_.apiBaseURL() : std::string(),
                                      env_.deviceId ? env_.deviceId() : std::string());
    platform::URLRequest request(url);
    request.timeoutInterval = kRequestTimeout;
    request.httpShouldHandleCookies = false;
    request.setValue(*cookie, "Cookie");
    platform::WebSocketConfiguration configuration;
    configuration.timeoutInterval = kRequestTimeout;
    configuration.clock = env_.clock;
    configuration.maximumMessageSize = voice::kMaxServerFrameBytes;
    configuration.tls = env_.tls;
    auto start = ClientEnvelope::sessionStart(config).encode();

    auto socket = std::make_shared<platform::WebSocketTask>(std::move(request), configuration);
    auto [stream, continuation] =
        rt::AsyncStream<Event>::makeStream(rt::BufferingPolicy::unbounded(), eventBytes);
    std::uint64_t epoch = 0;
    {
        Lock lock(mutex_);
        // Every task and deadline of this session carries this number. Once it differs from
        // epoch_, what they bring is dropped instead of reaching a newer session.
        epoch = ++epoch_;
        socket_ = socket;
        sessionStartSent_ = false;
        connectionState_ = ConnectionState::awaitingSessionStart;
        turnState_ = TurnState::connecting;
        socket->resume();
        continuation_ = continuation;
    }
    // Waits for the handshake; a disconnect meanwhile cancels the socket, which ends it.
    socket->send(platform::WebSocketMessage::text(std::move(start)));
    Lock lock(mutex_);
    // disconnect() or another connect() ran during the send. The stream is returned as it is,
    // since that call finishes it, and no task is started on the abandoned socket.
    if (epoch_ != epoch) return stream;
    sessionStartSent_ = true;
    // The server's frames are handled only once "session.start" is marked as sent: its answer
    // (a session that ends at once) could otherwise be handled first, and the disconnect it
    // leads to would leave out "session.stop".
    receiveTask_ = rt::Task::detached(
        [self = shared_from_this(), epoch, socket] { self->receiveLoop(epoch, socket); });
    // A server that holds the socket open and never starts the session would leave the panel
    // connecting for good.
    std::weak_ptr<RealtimeConversationService> weak = shared_from_this();
    // The deadline holds a weak reference, unlike the tasks, so a pending timer does not extend
    // the service's life.
    sessionStartDeadline_ = env_.clock->schedule(env_.clock->now() + kRequestTimeout,
                                                 [weak, epoch] {
                                                     if (auto self = weak.lock())
                                                         self->sessionStartTimedOut(epoch);
                                                 });
    return stream;
}

void RealtimeConversationService::sessionStartTimedOut(std::uint64_t epoch) {
    Lock lock(mutex_);
    if (epoch_ != epoch || connectionState_ != ConnectionState::awaitingSessionStart) return;
    using platform::WebSocketError;
    const auto failure = rt::describe(WebSocketError(WebSocketError::Kind::timedOut));
    logger_.error("Realtime session did not start: " + failure);
    connectionState_ = ConnectionState::disconnected;
    yieldLocked(Event::error{failure});
    finishStreamLocked();
}

void RealtimeConversationService::watchForReplyLocked() {
    // The time limit restarts with each wait, but at most one deadline is pending; an existing one
    // is kept because replyDeadlineReached() works out the remaining time itself.
    lastReplySign_ = env_.clock->now();
    if (!replyDeadline_) scheduleReplyDeadlineLocked(lastReplySign_ + kRequestTimeout);
}

void RealtimeConversationService::scheduleReplyDeadlineLocked(rt::Instant deadline) {
    std::weak_ptr<RealtimeConversationService> weak = shared_from_this();
    replyDeadline_ = env_.clock->schedule(deadline, [weak, epoch = epoch_] {
        if (auto self = weak.lock()) self->replyDeadlineReached(epoch);
    });
}

void RealtimeConversationService::replyDeadlineReached(std::uint64_t epoch) {
    Lock lock(mutex_);
    if (epoch_ != epoch) return;
    // Cleared before the early returns, so that the next watchForReplyLocked() sees no pending
    // deadline and sets a new one.
    replyDeadline_.reset();
    if (!sessionOpenLocked() ||
        (turnState_ != TurnState::awaitingAssistant && turnState_ != TurnState::speaking))
        return;
    // A sign of life does not move the timer; the timer catches up when it fires. Were the timeout
    // 10 s, with a wait begun at 0 and a frame at 4 s, it would fire at 10 s, find the limit now
    // at 14 s and be set again for then.
    if (const auto deadline = lastReplySign_ + kRequestTimeout; env_.clock->now() < deadline) {
        scheduleReplyDeadlineLocked(deadline);
        return;
    }
    using platform::WebSocketError;
    const auto failure = rt::describe(WebSocketError(WebSocketError::Kind::timedOut));
    logger_.error("Realtime server stopped answering: " + failure);
    connectionState_ = ConnectionState::disconnected;
    yieldLocked(Event::error{failure});
    finishStreamLocked();
}

void RealtimeConversationService::disconnect() {
    Lock lock(mutex_);
    // Raised first: steps below release the lock, and work of the old session that gets in between
    // must already find itself outdated.
    ++epoch_;
    const bool started = sessionStartSent_;
    connectionState_ = ConnectionState::closing;
    // Before "session.start" went out the handshake may still be pending: nothing to stop. The
    // stop does not wait for room on the socket: behind a server that stopped reading, ending the
    // session would wait with it.
    if (started && socket_) {
        auto socket = socket_;
        auto text = ClientEnvelope::bare("session.stop").encode();
        const auto now = env_.clock->now();
        try {
            unlocked(lock, [&] {
                socket->send(platform::WebSocketMessage::text(std::move(text)), now);
            });
        } catch (const std::exception& e) {
            logger_.debug("Realtime message dropped type=session.stop: " + rt::describe(e));
        }
    }
    // The close is handed over before the receive task is stopped: stopped first, the close
    // frame at times never reached the server.
    if (socket_) socket_->cancel(platform::WebSocketCloseCode::normalClosure);
    socket_.reset();
    // Cancelled but not joined, because disconnect() may itself run on the receive task, when the
    // audio could not be started; joining would make the task wait for itself.
    if (receiveTask_) receiveTask_->cancel();
    receiveTask_.reset();
    if (sessionStartDeadline_) sessionStartDeadline_->cancel();
    sessionStartDeadline_.reset();
    if (replyDeadline_) replyDeadline_->cancel();
    replyDeadline_.reset();
    unlocked(lock, [&] { env_.audio.stopAssistantPlayback(); });
    if (audioTask_) audioTask_->cancel();
    audioTask_.reset();
    if (assistantSpeaking_) yieldLocked(Event::assistantSpeakingChanged{false});
    finishStreamLocked();
    assistantSpeaking_ = false;
    sessionStartSent_ = false;
    connectionState_ = ConnectionState::disconnected;
    turnState_ = TurnState::disconnected;
    lastPlaybackProgressByItem_.clear();
    lastSentPlaybackFinishedSignature_.reset();
    clearHandoffLocked();
    playingItem_.reset();
    playingResponse_.reset();
    endedItems_.clear();
    endedResponses_.clear();
    voiceApprovalNoticeLogged_ = false;
    endLocalRecognitions(lock);
    // Called without the lock, as stopping can block: RealtimeAudioService joins its tick and
    // waits for a start() in progress.
    unlocked(lock, [&] { env_.audio.stop(); });
}

void RealtimeConversationService::refreshContext(const core::CapturedContext& context) {
    Lock lock(mutex_);
    if (sessionOpenLocked()) trySend(lock, ClientEnvelope::contextRefresh(context));
}

void RealtimeConversationService::approveHandoff(RealtimeInsertionResult::Outcome outcome) {
    Lock lock(mutex_);
    // Cleared even when no session is open, so recorded turn audio is released and a recognition
    // still running finds nothing left to approve.
    clearHandoffLocked();
    if (sessionOpenLocked()) trySend(lock, ClientEnvelope::handoffApprove(outcome));
}

void RealtimeConversationService::rejectHandoff() {
    Lock lock(mutex_);
    clearHandoffLocked();
    if (sessionOpenLocked()) trySend(lock, ClientEnvelope::bare("handoff.reject"));
}

void RealtimeConversationService::beginUserTurn() {
    Lock lock(mutex_);
    // A turn can begin from ready or by talking over the assistant. In the other states, such as
    // capturing or awaitingAssistant, the call is ignored.
    if (!sessionOpenLocked() ||
        (turnState_ != TurnState::ready && turnState_ != TurnState::speaking))
        return;
    if (assistantSpeaking_ || turnState_ == TurnState::speaking) {
        // Marked as ended before the lock is released, so chunks of this reply that still arrive
        // are dropped by audioEndedLocked() instead of restarting playback.
        endPlayingAudioLocked(true);
        unlocked(lock, [&] { env_.audio.stopAssistantPlayback(); });
        assistantSpeaking_ = false;
        yieldLocked(Event::assistantSpeakingChanged{false});
    }
    trySend(lock, ClientEnvelope::bare("user.turn.start"));
    unlocked(lock, [&] { env_.audio.beginUserTurn(); });
    turnState_ = TurnState::capturing;
}

void RealtimeConversationService::endUserTurn() {
    Lock lock(mutex_);
    if (!sessionOpenLocked() || turnState_ != TurnState::capturing) return;
    unlocked(lock, [&] { env_.audio.endUserTurn(); });
    // From here handleAudioEvent() no longer sends outbound audio, since it does so only while
    // capturing; the engine's window is closed first.
    turnState_ = TurnState::awaitingAssistant;
    watchForReplyLocked();
    trySend(lock, ClientEnvelope::bare("user.turn.end"));
}

void RealtimeConversationService::cancelAssistantResponse() {
    Lock lock(mutex_);
    endPlayingAudioLocked(true);
    // Playback stops locally first, so the user hears it end even if the message to the server is
    // not delivered.
    unlocked(lock, [&] { env_.audio.stopAssistantPlayback(); });
    assistantSpeaking_ = false;
    turnState_ = TurnState::ready;
    yieldLocked(Event::assistantSpeakingChanged{false});
    if (sessionOpenLocked()) trySend(lock, ClientEnvelope::bare("response.cancel"));
}

void RealtimeConversationService::receiveLoop(std::uint64_t epoch, Socket socket) {
    std::string failure;
    try {
        while (!rt::Task::isCancelled()) {
            auto message = socket->receive();
            if (rt::Task::isCancelled()) return;
            // Only text frames carry messages here. Others are skipped before lastReplySign_ is
            // updated and so do not hold off the reply deadline.
            if (!message.isText()) continue;
            // Read without the lock: a megabyte's nesting takes its time, and ending the session
            // must not wait for it. A frame read once the session ended is dropped.
            auto frame = readServerFrame(logger_, message.data);
            Lock lock(mutex_);
            if (epoch_ != epoch) return;
            // Set for frames that interpret() ignores too: any readable message shows that the
            // server still answers.
            lastReplySign_ = env_.clock->now();
            if (frame) handleServerMessage(lock, epoch, std::move(*frame));
        }
        return;
    } catch (const rt::CancellationError&) {
        return;
    } catch (const std::exception& e) {
        failure = rt::describe(e);
    }
    Lock lock(mutex_);
    // Closing the socket in disconnect() can also make receive() fail; these tests keep that
    // expected failure from being reported as an error.
    if (epoch_ != epoch || rt::Task::isCancelled()) return;
    logger_.error("Realtime session receive failed: " + failure);
    connectionState_ = ConnectionState::disconnected;
    yieldLocked(Event::error{failure});
    finishStreamLocked();
}

void RealtimeConversationService::handleServerMessage(Lock& lock, std::uint64_t epoch,
                                                      voice::ServerMessage message) {
    if (auto* audio = std::get_if<voice::AssistantAudio>(&message)) {
        // Sent before the server heard of the interruption, or by a server that lost track: a
        // chunk of an interrupted reply went on playing over the user's turn, and one after the
        // reply's end left the playback waiting for an end that never came.
        if (audioEndedLocked(*audio)) {
            logger_.debug("Realtime assistant audio chunk of an ended reply dropped itemId=" +
                          idForLog(audio->itemId));
            return;
        }
        playingItem_ = audio->itemId;
        playingResponse_ = audio->responseId;
        try {
            unlocked(lock, [&] {
                env_.audio.enqueueAssistantAudio(audio->pcm, audio->itemId, audio->responseId);
            });
        } catch (const std::exception& e) {
            logger_.debug("Realtime assistant audio chunk dropped: " + rt::describe(e));
        }
        return;
    }
    if (auto* done = std::get_if<voice::AssistantAudioDone>(&message)) {
        logger_.info("Realtime server assistant.audio.done itemId=" + idForLog(done->itemId));
        if (done->itemId) endedItems_.touch(*done->itemId);
        unlocked(lock, [&] { env_.audio.markAssistantResponseFinished(); });
        return;
    }
    auto& event = std::get<Event>(message);
    if (auto* started = std::get_if<Event::sessionStarted>(&event.value)) {
        handleSessionStarted(lock, epoch, started->value);
    } else if (auto* speaking = std::get_if<Event::assistantSpeakingChanged>(&event.value)) {
        handleAssistantSpeaking(lock, speaking->value);
    } else if (std::holds_alternative<Event::assistantInterrupted>(event.value)) {
        endPlayingAudioLocked(true);
        assistantSpeaking_ = false;
        // A user already talking keeps the turn; resetting it to ready would make
        // handleAudioEvent() stop sending the microphone audio.
        if (turnState_ != TurnState::capturing) turnState_ = TurnState::ready;
        unlocked(lock, [&] { env_.audio.stopAssistantPlayback(); });
        if (epoch_ == epoch) yieldLocked(std::move(event));
    } else if (std::holds_alternative<Event::userTurnEnded>(event.value)) {
        // The server can end the turn on its own, so the engine's window is closed here as well.
        // If the turn was still capturing, the wait for the reply begins; a turn ended locally is
        // already waiting and is left alone.
        unlocked(lock, [&] { env_.audio.endUserTurn(); });
        if (epoch_ != epoch) return;
        if (turnState_ == TurnState::capturing) {
            turnState_ = TurnState::awaitingAssistant;
            watchForReplyLocked();
        }
        yieldLocked(std::move(event));
    } else if (std::holds_alternative<Event::sessionClosed>(event.value)) {
        clearHandoffLocked();
        connectionState_ = ConnectionState::disconnected;
        turnState_ = TurnState::disconnected;
        yieldLocked(std::move(event));
        finishStreamLocked();
    } else {
        if (std::holds_alternative<Event::handoffProposed>(event.value)) handoffPending_ = true;
        if (std::holds_alternative<Event::handoffCleared>(event.value)) clearHandoffLocked();
        yieldLocked(std::move(event));
    }
}

void RealtimeConversationService::handleSessionStarted(Lock& lock, std::uint64_t epoch,
                                                       const std::string& sessionId) {
    // The reader learns of the session only once audio runs. startAudioPump() releases the lock,
    // hence the epoch test before its result is used: false also stands for a session that ended
    // meanwhile, and must not lead to another disconnect(), which could hit a newer one.
    const bool running = startAudioPump(lock, epoch);
    if (epoch_ != epoch) return;
    if (!running) {
        // disconnect() takes mutex_ itself, so it has to be called without it. The error event was
        // already yielded by startAudioPump().
        unlocked(lock, [&] { disconnect(); });
        return;
    }
    if (sessionStartDeadline_) sessionStartDeadline_->cancel();
    connectionState_ = ConnectionState::ready;
    turnState_ = TurnState::ready;
    yieldLocked(Event::sessionStarted{sessionId});
}

void RealtimeConversationService::handleAssistantSpeaking(Lock& lock, bool speaking) {
    logger_.info(std::string("Realtime server assistant.speaking isSpeaking=") +
                 (speaking ? "1" : "0"));
    assistantSpeaking_ = speaking;
    if (speaking) {
        turnState_ = TurnState::speaking;
        watchForReplyLocked();
    } else {
        // The reply ended on its own, so only its item is closed and another item of the same
        // response may still play; an interruption closes the whole response.
        endPlayingAudioLocked(false);
        if (turnState_ != TurnState::capturing) turnState_ = TurnState::ready;
        unlocked(lock, [&] { env_.audio.markAssistantResponseFinished(); });
    }
    yieldLocked(Event::assistantSpeakingChanged{speaking});
}

bool RealtimeConversationService::startAudioPump(Lock& lock, std::uint64_t epoch) {
    // A repeated session start finds the pump running and leaves the audio alone; another start()
    // on RealtimeAudioService would finish the stream being read.
    if (audioTask_) return true;
    std::optional<rt::AsyncStream<RealtimeAudioEvent>> events;
    try {
        events = unlocked(lock, [&] { return env_.audio.start(); });
    } catch (const std::exception& e) {
        if (epoch_ == epoch) yieldLocked(Event::error{rt::describe(e)});
        return false;
    }
    if (epoch_ != epoch) return false;
    audioTask_ = rt::Task::detached([self = shared_from_this(), epoch, events = std::move(*events)] {
        self->audioLoop(epoch, events);
    });
    return true;
}

void RealtimeConversationService::audioLoop(std::uint64_t epoch,
                                            rt::AsyncStream<RealtimeAudioEvent> events) {
    // Ends when the audio stream finishes. One loop handles all audio events in turn, so their
    // order is kept although handlers release the lock.
    while (auto event = events.next()) {
        Lock lock(mutex_);
        if (epoch_ != epoch || rt::Task::isCancelled()) return;
        handleAudioEvent(lock, std::move(*event));
    }
}

void RealtimeConversationService::handleAudioEvent(Lock& lock, RealtimeAudioEvent event) {
    using A = RealtimeAudioEvent;
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, A::outboundAudio>) {
                // Comes before the send, which moves the buffer away, and before the state test,
                // because the local copy is wanted even if the server is not being sent the turn.
                keepLocalTurnAudio(e.value);
                if (connectionState_ != ConnectionState::ready ||
                    turnState_ != TurnState::capturing || !socket_)
                    return;
                auto socket = socket_;
                // A buffer the socket has no room for is dropped, not waited on: behind a server
                // that stopped reading, the level bars and every later event of the session
                // would wait with it, piling up.
                const auto now = env_.clock->now();
                try {
                    unlocked(lock, [&] {
                        socket->send(platform::WebSocketMessage::binary(std::move(e.value)), now);
                    });
                } catch (const std::exception&) {
                }
            } else if constexpr (std::is_same_v<T, A::speechWindowOpened>) {
                if (!sessionOpenLocked()) return;
                // A turn that opens while the hand-off waits may be the user's answer.
                localTurnAudio_.reset();
                if (handoffPending_) localTurnAudio_.emplace();
                if (e.interruptedAssistant) {
                    endPlayingAudioLocked(true);
                    assistantSpeaking_ = false;
                    yieldLocked(Event::assistantSpeakingChanged{false});
                }
                if (turnState_ == TurnState::ready || turnState_ == TurnState::awaitingAssistant ||
                    turnState_ == TurnState::speaking) {
                    turnState_ = TurnState::capturing;
                    // Told before the server hears of it: the send lets go of the lock, and the
                    // server's interruption in reply must not overtake the turn's start.
                    yieldLocked(Event::userTurnStarted{});
                    trySend(lock, ClientEnvelope::bare("user.turn.start"));
                }
            } else if constexpr (std::is_same_v<T, A::speechWindowClosed>) {
                // Also when the turn was ended by hand or by the server before the window closed.
                recognizeLocalTurnLocked();
                if (!sessionOpenLocked() || turnState_ != TurnState::capturing) return;
                turnState_ = TurnState::awaitingAssistant;
                watchForReplyLocked();
                trySend(lock, ClientEnvelope::bare("user.turn.end"));
            } else if constexpr (std::is_same_v<T, A::levels>) {
                yieldLocked(Event::audioLevelsUpdated{std::move(e.value)});
            } else if constexpr (std::is_same_v<T, A::durationUpdated>) {
                yieldLocked(Event::durationUpdated{e.value});
            } else if constexpr (std::is_same_v<T, A::playbackProgress>) {
                // Playback may outlast the server's last frame by a good while; progress counts as
                // a sign of life so that a long reply does not run into the reply deadline while
                // it is being heard.
                lastReplySign_ = env_.clock->now();
                sendPlaybackProgress(lock, e.value);
            } else if constexpr (std::is_same_v<T, A::playbackFinished>) {
                handlePlaybackFinished(lock, e.value);
            } else if constexpr (std::is_same_v<T, A::error>) {
                yieldLocked(Event::error{std::move(e.value)});
            }
        },
        event.value);
}

void RealtimeConversationService::handlePlaybackFinished(
    Lock& lock, const std::optional<RealtimePlaybackProgress>& progress) {
    logger_.info("Realtime local playback finished itemId=" +
                 idForLog(progress ? std::optional(progress->itemId) : std::nullopt) +
                 " audioEndMs=" + std::to_string(progress ? progress->audioEndMs : 0));
    assistantSpeaking_ = false;
    yieldLocked(Event::assistantSpeakingChanged{false});
    if (turnState_ != TurnState::capturing) turnState_ = TurnState::ready;
    if (!sessionOpenLocked()) return;
    auto signature = finishedSignature(progress);
    // A finish equal to the last one sent is not sent again. The last signature is forgotten in
    // disconnect(), so it does not suppress a report of a later session.
    if (signature == lastSentPlaybackFinishedSignature_) return;
    lastSentPlaybackFinishedSignature_ = signature;
    trySend(lock, ClientEnvelope::playbackFinished(progress));
}

void RealtimeConversationService::sendPlaybackProgress(Lock& lock,
                                                       const RealtimePlaybackProgress& progress) {
    if (!sessionOpenLocked()) return;
    const auto* found = lastPlaybackProgressByItem_.find(progress.itemId);
    const std::int64_t last = found ? *found : 0;
    // A report goes out when it is the item's first, when its position is 0, or when the interval
    // has passed since the last one sent. Were the interval 200 ms and 1000 sent last, 1150 would
    // be held back and 1200 would go out.
    if (last != 0 && progress.audioEndMs != 0 &&
        progress.audioEndMs - last < kPlaybackProgressIntervalMs)
        return;
    lastPlaybackProgressByItem_.touch(progress.itemId) = progress.audioEndMs;
    trySend(lock, ClientEnvelope::playbackProgress(progress));
}

void RealtimeConversationService::keepLocalTurnAudio(const std::string& pcm) {
    if (!localTurnAudio_) return;
    // The whole recording is discarded, not only the excess. With localTurnAudio_ empty the rest
    // of the turn is not kept either, until a new window opens while a hand-off waits.
    if (localTurnAudio_->size() + pcm.size() > kMaxLocalTurnBytes) {
        logger_.debug("Realtime turn too long for a voice approval; not recognised");
        localTurnAudio_.reset();
        return;
    }
    localTurnAudio_->append(pcm);
}

void RealtimeConversationService::recognizeLocalTurnLocked() {
    if (!localTurnAudio_) return;
    // Moved out and reset first, so every path below leaves no recording behind; a moved-from
    // string in an engaged optional would still count as one.
    std::string pcm = std::move(*localTurnAudio_);
    localTurnAudio_.reset();
    if (!handoffPending_ || pcm.empty()) return;
    std::erase_if(localRecognitions_, [](const auto& task) { return task.isFinished(); });
    localRecognitions_.push_back(rt::Task::detached(
        [self = shared_from_this(), epoch = epoch_, pcm = std::move(pcm)]() mutable {
            self->recognizeLocalTurn(epoch, std::move(pcm));
        }));
}

// Runs on its own task and without the lock, because recognition can take long and the session
// must go on meanwhile. The outcome is kept in available, text and failure and judged afterwards
// under the lock.
void RealtimeConversationService::recognizeLocalTurn(std::uint64_t epoch, std::string pcm) {
    const auto& recognition = env_.localRecognition;
    bool available = false;
    std::string text, failure;
    try {
        available = recognition.isAvailable && recognition.isAvailable();
        if (available)
            text = recognition.recognize(realtime_audio::decodePCM16(pcm),
                                         realtime_audio::kWireSampleRate);
    } catch (const rt::CancellationError&) {
        return;
    } catch (const std::exception& e) {
        failure = rt::describe(e);
    }
    Lock lock(mutex_);
    if (epoch_ != epoch || rt::Task::isCancelled()) return;
    if (!available) {
        // Said once a session: every turn of a waiting hand-off would say it again.
        if (!voiceApprovalNoticeLogged_)
            logger_.notice("Realtime voice approval unavailable: no on-device recognition model "
                           "is installed; a click approves the hand-off");
        voiceApprovalNoticeLogged_ = true;
        return;
    }
    if (!failure.empty()) {
        logger_.warning("Realtime voice approval: the turn was not recognised: " + failure);
        return;
    }
    // Checked again, since the hand-off may have been approved, rejected or cleared while the
    // recognition ran; a late transcript must not count for one that is gone.
    if (!handoffPending_ || text.empty()) return;
    yieldLocked(Event::localTranscriptDone{std::move(text)});
}

void RealtimeConversationService::clearHandoffLocked() {
    handoffPending_ = false;
    localTurnAudio_.reset();
}

// wholeResponse is true for an interruption, so that further items of the same response are
// refused as well. Ids the server did not give are left out.
void RealtimeConversationService::endPlayingAudioLocked(bool wholeResponse) {
    if (playingItem_) endedItems_.touch(*playingItem_);
    if (wholeResponse && playingResponse_) endedResponses_.touch(*playingResponse_);
}

// Either id is enough to refuse a chunk; a chunk that carries neither is let through, as nothing
// ties it to an ended reply.
bool RealtimeConversationService::audioEndedLocked(const voice::AssistantAudio& audio) const {
    return (audio.itemId && endedItems_.contains(*audio.itemId)) ||
           (audio.responseId && endedResponses_.contains(*audio.responseId));
}

void RealtimeConversationService::endLocalRecognitions(Lock& lock) {
    // The list is taken over under the lock and joined without it: recognizeLocalTurn() needs
    // mutex_ to finish, so joining while holding it would deadlock.
    auto tasks = std::exchange(localRecognitions_, {});
    for (const auto& task : tasks) task.cancel();
    unlocked(lock, [&] {
        for (const auto& task : tasks) task.join();
    });
}

RealtimeConversationClient RealtimeConversationService::client() {
    auto self = shared_from_this();
    return {
        .connect = [self](RealtimeConversationConnectConfig c) { return self->connect(c); },
        .disconnect = [self] { self->disconnect(); },
        .refreshContext = [self](core::CapturedContext c) { self->refreshContext(c); },
        .beginUserTurn = [self] { self->beginUserTurn(); },
        .endUserTurn = [self] { self->endUserTurn(); },
        .approveHandoff = [self](RealtimeInsertionResult::Outcome o) { self->approveHandoff(o); },
        .rejectHandoff = [self] { self->rejectHandoff(); },
        .cancelAssistantResponse = [self] { self->cancelAssistantResponse(); },
    };
}

}  // namespace velto
