/*
 * Runs one live transcription session over a WebSocket. start() goes through connect() to
 * attemptConnection(), which opens the socket, exchanges hello and welcome, sends the
 * configuration and waits for the run to start. A detached loop receives events and passes them to
 * handlers that update the snapshot s_, and changed() then tells waiters and observers.
 * sendAudio() holds audio back until the run starts and sends it live afterwards; stop() finishes
 * the run and returns the text. mutex_ guards the shared state, and connectEpoch_ lets stop(),
 * reset() or a newer start() make older connection work give up.
 */
#include "Velto/Services/Streaming/StreamingTranscriptionService.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "Velto/Services/Auth/AuthManager.h"
#include "Velto/Services/Auth/DeviceIdentifier.h"
#include "Velto/System/ContextDetectionService.h"
#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "VeltoCore/Models/LanguageCode.h"
#include "VeltoCore/Models/TranscriptionModeID.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Text.h"

namespace velto {

using platform::WebSocketMessage;
using Kind = StreamingConnectionState::Kind;
using StreamingError = StreamingTranscriptionService::StreamingError;

namespace {

// Takes the text from description() for an rt::Error and from what() for other exceptions; it ends
// up in log lines and in the messages of wrapped errors.
std::string describe(const std::exception& e) {
    if (auto* err = dynamic_cast<const rt::Error*>(&e)) return err->description();
    return e.what();
}

std::string boolText(bool b) {
    return b ? "true" : "false";
}

// The states in which sendAudio() stores audio for a run still to come. disconnected is one of
// them, so audio captured before start() has opened anything is kept. In running it is sent live,
// and in runStopping and failed it is dropped.
bool isSetUpState(Kind k) {
    return k == Kind::runStarting || k == Kind::disconnected || k == Kind::connecting ||
           k == Kind::awaitingWelcome || k == Kind::idle;
}

// The provider's counters of a run, for the log.
std::string runStatsText(const ServerMessage::RunStats& st) {
    std::string line = "provider=" + st.provider +
                       " totalAudioBytes=" + std::to_string(st.totalAudioBytes) +
                       " droppedAudioBytes=" + std::to_string(st.droppedAudioBytes);
    // Counters the server did not send are left out, so a missing value can't be read as 0 in the
    // log.
    auto add = [&](const char* label, const std::optional<std::int64_t>& v) {
        if (v) line += std::string(" ") + label + std::to_string(*v);
    };
    add("reconnectAttempts=", st.providerReconnectAttempts);
    add("reconnectFailures=", st.providerReconnectFailures);
    add("reconnectSuccesses=", st.providerReconnectSuccesses);
    add("disconnects=", st.providerDisconnects);
    add("lastMessageAgeMs=", st.lastProviderMessageAgeMs);
    add("lastAudioSentAgeMs=", st.lastAudioSentAgeMs);
    add("lastCloseCode=", st.lastProviderCloseCode);
    if (st.lastProviderCloseReason)
        line += " lastCloseReason=\"" + *st.lastProviderCloseReason + "\"";
    if (st.lastProviderCloseWasClean)
        line += " lastCloseClean=" + boolText(*st.lastProviderCloseWasClean);
    add("lastCloseAgeMs=", st.lastProviderCloseAgeMs);
    return line;
}

}  // namespace

std::string StreamingTranscriptionService::StreamingErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::connectionFailed:
            return "Connection failed: " + message;
        case Kind::providerError:
            return "Transcription error: " + message;
        case Kind::webSocketError:
            return "WebSocket error: " + message;
        case Kind::notAuthenticated:
            return "Please sign in to use streaming transcription.";
        case Kind::audioConversionFailed:
            return "Failed to convert audio format.";
    }
    return {};
}

// A session has to be owned by a shared_ptr: the receive loop, the timers and the flush find it
// through weak_from_this(), and without such an owner they would see it as gone and do nothing.
std::shared_ptr<StreamingTranscriptionService> StreamingTranscriptionService::make(
    std::string modelId, int sampleRate, std::string language, Environment environment) {
    return std::shared_ptr<StreamingTranscriptionService>(new StreamingTranscriptionService(
        std::move(modelId), sampleRate, std::move(language), std::move(environment)));
}

// clock_ is built from env_, so env_ has to be declared ahead of it in the class: members are
// initialised in the order of their declaration, not of this list.
StreamingTranscriptionService::StreamingTranscriptionService(std::string modelId, int sampleRate,
                                                             std::string language,
                                                             Environment environment)
    : modelId(std::move(modelId)),
      sampleRate(sampleRate),
      language(std::move(language)),
      env_(std::move(environment)),
      clock_(env_.clock ? env_.clock : rt::ContinuousClock::shared()),
      logger_(platform::UserDefaults::standardDomain(), "StreamingTranscription") {
    // Each hook left empty gets the app's own source here, so a caller can replace just the parts
    // it wants to control. The rest of the class may therefore use env_.defaults without testing
    // it.
    if (!env_.defaults) env_.defaults = platform::UserDefaults::standard();
    if (!env_.cookieProvider)
        env_.cookieProvider = [] { return AuthManager::shared().getCookieString(); };
    if (env_.deviceId.empty()) env_.deviceId = DeviceIdentifier::shared().deviceId();
    if (!env_.detectContext) {
        env_.detectContext = []() -> std::optional<ClientMessage::AppContext> {
            auto context = ContextDetectionService::shared().detectContext();
            return ClientMessage::AppContext{context.appName, context.bundleId,
                                             context.windowTitle};
        };
    }
}

StreamingTranscriptionService::~StreamingTranscriptionService() {
    // Nothing is sent or closed here; only the tasks that would wait on a gone session end.
    receiveTask_.cancel();
    preRunFlushTask_.cancel();
    reconnectTask_.cancel();
    if (eouResetTimer_) eouResetTimer_->cancel();
}

// To be called with mutex_ held after each change of s_ or of a flag that some thread waits for.
// The generation number lets waitUntil() notice a change that came while it wasn't waiting.
// Observers run under the lock, so they must be quick and must not call back into the session.
void StreamingTranscriptionService::changed(Lock&) {
    ++generation_;
    waiters_.wakeAll();
    for (const auto& [id, observer] : observers_) observer(s_);
}

rt::Subscription StreamingTranscriptionService::observe(
    std::function<void(const Snapshot&)> observer) {
    // The first call of the observer and its registration share one lock, so no change can fall
    // between the state it is given and the next one it hears of.
    std::lock_guard lock(mutex_);
    auto id = nextObserver_++;
    observer(s_);
    observers_.emplace(id, std::move(observer));
    // Holds the session weakly: a subscription that outlives it does nothing when it ends and does
    // not keep it alive.
    return rt::Subscription([weak = weak_from_this(), id] {
        if (auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            self->observers_.erase(id);
        }
    });
}

StreamingTranscriptionService::Snapshot StreamingTranscriptionService::snapshot() const {
    std::lock_guard lock(mutex_);
    return s_;
}

bool StreamingTranscriptionService::waitUntil(const std::function<bool(const Snapshot&)>& pred,
                                              std::chrono::milliseconds timeout) const {
    // The predicate runs unlocked, so it may read the session itself.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The snapshot and its generation are read together, and the wait is for a different
    // generation. A change made while the predicate runs therefore ends the wait at once instead
    // of being missed. The predicate is tried at least once, even with a timeout of 0. The
    // deadline is on the steady clock, not on the session's own clock_.
    for (;;) {
        Snapshot current;
        std::uint64_t seen = 0;
        {
            Lock lock(mutex_);
            current = s_;
            seen = generation_;
        }
        if (pred(current)) return true;
        Lock lock(mutex_);
        if (!waiters_.waitUntil(lock, deadline, [&] { return generation_ != seen; })) return false;
    }
}

std::int64_t StreamingTranscriptionService::wallMs() const {
    return static_cast<std::int64_t>(clock_->wallNow().timeIntervalSince1970() * 1000.0);
}

// MARK: Starting

void StreamingTranscriptionService::start() {
    std::uint64_t epoch = 0;
    {
        Lock lock(mutex_);
        if (hasBeenReset_) {
            logger_.error("start() called after reset - ignoring");
            return;
        }
        // Each start gets its own number. When stop(), reset() or another start() raises the
        // counter, the work begun here finds its number out of date and ends.
        epoch = ++connectEpoch_;
        // Tells stop() that a run may still come, also in the pauses between attempts, when the
        // connection state alone reads failed or disconnected.
        starting_ = true;
    }
    // Called without the lock, since the hook is outside code and may take time. The result is
    // kept for the configuration sent later, so a reconnection sends the context of the original
    // start.
    auto context = env_.detectContext ? env_.detectContext() : std::nullopt;
    {
        Lock lock(mutex_);
        capturedContext_ = std::move(context);
    }
    try {
        connect(false, epoch);
    } catch (...) {
        // A failed start leaves nothing behind: no socket, no receive loop, no reconnection.
        Lock lock(mutex_);
        starting_ = false;
        // Only while the epoch is still this one: otherwise a newer start() may own the
        // connection, and closing it here would end the wrong one.
        if (connectEpoch_ == epoch) closeConnection(lock);
        changed(lock);
        throw;
    }
    Lock lock(mutex_);
    starting_ = false;
    changed(lock);
}

// The test for connection work to give up. It reads shared state, so the unused lock parameter is
// there to show that the caller holds mutex_. Work that lets go of the lock has to ask again after
// taking it back.
bool StreamingTranscriptionService::abandoned(Lock&, std::uint64_t epoch) const {
    return hasBeenReset_ || connectEpoch_ != epoch;
}

// Tries attemptConnection() until one succeeds, the limit is reached or the epoch goes out of
// date. start() passes keepTranscript as false for a new dictation; attemptReconnect() passes true
// to keep the finished text.
void StreamingTranscriptionService::connect(bool keepTranscript, std::uint64_t epoch) {
    {
        Lock lock(mutex_);
        // A reason left from an earlier connection would make handleDisconnect() take the next
        // loss for an expected one and not reconnect.
        s_.stopReason = {};
        if (!s_.connectionState.is(Kind::failed) && !s_.connectionState.is(Kind::disconnected)) {
            logger_.error("Already connecting or connected");
            return;
        }
    }
    std::optional<StreamingError> lastError;
    int attempts = 0;
    // Ends the loop when the session was stopped or reset. It is called outside the try block
    // below, so its exception leaves connect() and isn't counted as one more failed attempt.
    auto stopIfAbandoned = [&](const char* log) {
        Lock lock(mutex_);
        if (!abandoned(lock, epoch)) return;
        logger_.info(log);
        throw StreamingError::connectionFailed("Connection cancelled");
    };
    while (attempts < maxInitialConnectionAttempts) {
        stopIfAbandoned("Connection cancelled by reset or stop, aborting retry loop");
        try {
            attemptConnection(keepTranscript, epoch);
            return;
        } catch (const StreamingError& e) {
            bool refused = false;
            {
                Lock lock(mutex_);
                refused = refused_;
            }
            // Failures that another attempt can't cure: a fatal error marked as not retryable, a
            // missing sign-in, or a refusal recognised by the words \"Access denied\" in the
            // message. The last test depends on that exact wording and case.
            if (refused || e.kind == StreamingError::Kind::notAuthenticated ||
                (e.kind == StreamingError::Kind::connectionFailed &&
                 e.message.find("Access denied") != std::string::npos))
                throw;
            lastError = e;
            attempts += 1;
            logger_.info("Connection attempt " + std::to_string(attempts) + "/" +
                         std::to_string(maxInitialConnectionAttempts) +
                         " failed: " + e.description());
        } catch (const rt::CancellationError&) {
            // This handler has to stand before the one for std::exception, so that a cancelled
            // wait keeps its type and isn't turned into a connection failure.
            throw;
        } catch (const std::exception& e) {
            // Exceptions of other types, such as a socket error from sending hello, end connect()
            // at once; only a StreamingError leads to another attempt.
            throw StreamingError::connectionFailed(describe(e));
        }
        // No wait after the last attempt: with a limit of 3 there are at most 2 pauses.
        if (attempts < maxInitialConnectionAttempts) {
            stopIfAbandoned("Connection cancelled by reset or stop during retry backoff");
            double jitter = 0;
            if (env_.jitter) {
                jitter = env_.jitter();
            } else {
                // One generator for each thread, so connecting sessions can draw numbers at the
                // same time without a lock.
                thread_local std::mt19937_64 rng{std::random_device{}()};
                jitter = std::uniform_real_distribution<double>(0.0, 0.3)(rng);
            }
            // The wait doubles with each failure: base × 1 after the first, base × 2 after the
            // second, base × 4 after the third, plus up to 0.3 s at random unless a jitter hook is
            // set. The random part keeps clients that failed together from coming back together.
            double delay = initialConnectionBackoffBase * std::pow(2.0, attempts - 1) + jitter;
            logger_.debug("Retrying connection in " + rt::text::durationText(delay));
            clock_->sleep(rt::seconds(delay));
        }
    }
    logger_.error("All " + std::to_string(maxInitialConnectionAttempts) +
                  " initial connection attempts failed");
    if (lastError) throw *lastError;
    throw StreamingError::connectionFailed("Max connection attempts reached");
}

// Only the scheme, host and port of the base are used; its path and query are dropped. https
// becomes wss and any other scheme becomes ws. The caller has to handle an empty result, which
// means the URL can't be built or must not carry the session cookie.
std::optional<platform::URL> StreamingTranscriptionService::endpointURL(const platform::URL& base,
                                                                        int rate) const {
    platform::URLComponents c;
    c.scheme = base.scheme() == std::optional<std::string>("https") ? "wss" : "ws";
    c.setHost(base.host());
    c.port = base.port();
    c.setPath("/api/transcribe/stream");
    c.setQueryItems(std::vector<platform::URLQueryItem>{{"sample_rate", std::to_string(rate)},
                                                        {"model", modelId},
                                                        {"language", language},
                                                        {"device_id", env_.deviceId}});
    auto url = c.url();
    // The cookie goes with the upgrade: never in the clear to another machine.
    if (!url || !url->host() || !client::VeltoAPIEndpoints::allowsSessionCookie(*url))
        return std::nullopt;
    return url;
}

void StreamingTranscriptionService::attemptConnection(bool keepTranscript, std::uint64_t epoch) {
    Lock lock(mutex_);
    // Whatever an earlier attempt left open goes first. This also clears the run id and the
    // connection id, so both are set again only after it.
    closeConnection(lock);
    auto connectionId = rt::Uuid::random();
    // From here on the receive loop of an older connection finds that its id no longer matches and
    // discards what it reads.
    currentConnectionId_ = connectionId;
    logger_.debug("New connection attempt: connectionId=" + connectionId.uuidString());
    if (abandoned(lock, epoch)) throw StreamingError::connectionFailed("Connection cancelled");

    // Event ids count per connection: a server that starts a new connection at 1 is heard.
    eventIdTracker_.lastReceivedEventId = 0;
    // Both flags belong to a single attempt. A refused_ left over would stop the retries of
    // connect(), and a runStarted_ left over would make waitForRunStart() return before the new
    // run exists.
    refused_ = false;
    runStarted_ = false;
    s_.partialTranscript.clear();
    // On a reconnection the finished text and its word segments stay, and new finals are appended
    // to them.
    if (!keepTranscript) {
        s_.finalTranscript.clear();
        s_.accumulatedSegments.clear();
    }
    s_.error.reset();
    s_.connectionState = StreamingConnectionState::connecting();
    // A new id for each attempt, so late events that name the run of an earlier attempt fail
    // isCurrentRun().
    currentRunId_ = rt::Uuid::random().uuidString();
    changed(lock);

    auto base = env_.baseURL ? *env_.baseURL : client::VeltoAPIEndpoints::current().apiServerURL;
    auto url = endpointURL(base, sampleRate);
    if (!url) throw StreamingError::connectionFailed("Invalid WebSocket URL");
    logger_.info("Connecting to streaming endpoint: " + url->absoluteString());

    // The cookie hook is outside code and may block, so it runs without the lock. The checks after
    // it are needed because a stop, a reset or another attempt may have come in meanwhile.
    lock.unlock();
    auto cookie = env_.cookieProvider ? env_.cookieProvider() : std::nullopt;
    lock.lock();
    if (!cookie) {
        logger_.error("No session cookie available from AuthManager");
        // The state is set to failed before the exception, so observers see why nothing connects.
        // connect() does not retry this kind of error.
        s_.connectionState = StreamingConnectionState::failed("Not authenticated");
        changed(lock);
        throw StreamingError(StreamingError::Kind::notAuthenticated);
    }
    logger_.debug("Got cookie string from AuthManager");
    if (abandoned(lock, epoch) || currentConnectionId_ != connectionId)
        throw StreamingError::connectionFailed("Connection cancelled");

    platform::URLRequest request(*url);
    request.timeoutInterval = rt::seconds(60);
    request.setValue(*cookie, "Cookie");
    platform::WebSocketConfiguration configuration;
    configuration.tls = env_.tls;
    // Connecting, the opening and the closing handshake are bounded on the session's clock.
    configuration.clock = clock_;
    configuration.timeoutInterval = rt::seconds(connectionTimeoutSeconds);
    auto socket = std::make_shared<platform::WebSocketTask>(request, configuration);
    socket->resume();
    socket_ = socket;
    // The loop can receive at once but needs mutex_ to handle a message. As the lock is still
    // held, awaitingWelcome is in place before a welcome can be looked at.
    startReceiveLoop(connectionId, socket);
    s_.connectionState = StreamingConnectionState::awaitingWelcome();
    changed(lock);
    // Has to be released before the steps below: sending and the waits take the lock themselves,
    // and the receive loop needs it to record the answers being waited for.
    lock.unlock();

    try {
        ClientMessage::hello hello{env_.deviceId, connectionId.uuidString(),
                                   ClientMessage::AppInfo{"Velto", env_.appVersion, env_.appBuild},
                                   ClientMessage::Capabilities{true, true}, std::nullopt};
        sendMessage({hello}, socket, clock_->now() + rt::seconds(connectionTimeoutSeconds));
        logger_.debug("Sent hello: deviceId=" + env_.deviceId +
                      ", connectionId=" + connectionId.uuidString());

        waitForWelcome(connectionTimeoutSeconds, epoch);

        // Built only after the welcome and from the current settings, so each reconnection sends
        // up-to-date values. An exception thrown while building it fails the attempt, unlike a
        // failure to send it.
        auto config = configurationPayload();
        try {
            sendMessage({ClientMessage::configure{config}}, socket,
                        clock_->now() + rt::seconds(connectionTimeoutSeconds));
            std::size_t vocab = config.vocabulary ? config.vocabulary->size() : 0;
            std::size_t replace =
                config.vocabularyWithReplacements ? config.vocabularyWithReplacements->size() : 0;
            auto mode = core::TranscriptionModeID::parse(config.transcriptionMode);
            auto active = mode ? mode->activeRawValue() : std::nullopt;
            logger_.info(
                "Sent v2 configuration: vocab=" + std::to_string(vocab) +
                ", vocabReplace=" + std::to_string(replace) + ", mode=" + active.value_or("off") +
                ", hasContext=" + boolText(config.appContext.has_value()) + ", translateTo=" +
                (config.translateTo && !config.translateTo->empty() ? *config.translateTo
                                                                    : std::string("none")));
        } catch (const std::exception& e) {
            // Only logged: start_run is still sent, and if the connection itself is gone the wait
            // for the run reports it.
            logger_.error("Failed to send configuration: " + describe(e));
        }
        sendStartRun(epoch);
    } catch (...) {
        // A failed attempt leaves no socket or receive loop behind.
        Lock relock(mutex_);
        // Compared by id, because by now another attempt may have put its own socket in place, and
        // that one must stay open.
        if (currentConnectionId_ == connectionId) closeConnection(relock);
        throw;
    }
}

// Must be called without mutex_, which sendFrame() takes. Without a socket the message is dropped
// with no error, so a caller that needs an answer has to wait for it with a time limit.
void StreamingTranscriptionService::sendMessage(const ClientMessage& message, const Socket& socket,
                                                rt::Instant deadline) {
    auto text = message.encode();
    if (!rt::json::isValidUtf8(text))
        throw StreamingError(StreamingError::Kind::webSocketError,
                             "Failed to encode message as UTF-8");
    if (!socket) return;
    sendFrame(socket, WebSocketMessage::text(std::move(text)), deadline);
}

// Waits under the lock until done() holds or the session's clock reaches the deadline, and returns
// what done() says at the end. The lock is held on entry and on return but is let go in between,
// so callers must read shared state again afterwards. done() runs with the lock held and must not
// take it.
bool StreamingTranscriptionService::waitOnClock(Lock& lock, rt::Instant deadline,
                                                const std::function<bool()>& done) {
    if (done()) return true;
    if (clock_->now() >= deadline) return false;
    // Shared with the timer callback, which may still run after this function has returned; a
    // local variable would be gone by then.
    auto expired = std::make_shared<bool>(false);  // guarded by mutex_
    std::weak_ptr<StreamingTranscriptionService> weak = weak_from_this();
    // Scheduled unlocked: a clock may fire a deadline that has just passed at once.
    lock.unlock();
    auto timer = clock_->schedule(deadline, [weak, expired] {
        if (auto self = weak.lock()) {
            Lock relock(self->mutex_);
            *expired = true;
            self->waiters_.wakeAll();
        }
    });
    lock.lock();
    if (clock_->now() >= deadline) *expired = true;  // passed while scheduling
    waiters_.wait(lock, [&] { return *expired || done(); });
    lock.unlock();
    // Also done unlocked, since the callback takes mutex_ itself.
    timer->cancel();
    lock.lock();
    // Asked once more because the lock was released for the cancel. A condition that came true
    // together with the deadline still counts as success.
    return done();
}

// Lets one frame out at a time without holding mutex_ during the send, so events can be handled
// while a slow send is under way. Waiting for the turn and the send share one deadline. A turn
// that never comes is reported as timedOut, just like a slow send, and sendFailed() treats both as
// a lost connection.
void StreamingTranscriptionService::sendFrame(const Socket& socket, const WebSocketMessage& message,
                                              rt::Instant deadline) {
    {
        Lock lock(mutex_);
        if (!waitOnClock(lock, deadline, [&] { return !sending_; }))
            throw platform::WebSocketError(platform::WebSocketError::Kind::timedOut);
        sending_ = true;
    }
    // Needed on success and on failure alike: a sending_ left true would make every later frame
    // wait out its deadline and fail.
    auto release = [&] {
        Lock lock(mutex_);
        sending_ = false;
        waiters_.wakeAll();
    };
    try {
        socket->send(message, deadline);
    } catch (...) {
        release();
        throw;
    }
    release();
}

// Called with the lock held after a frame could not be sent. A time-out on the current socket
// counts as a lost connection and may start a reconnection; other errors are only recorded, and
// the receive loop finds out if the socket is dead. The comparison with socket_ keeps a late
// time-out on a replaced socket from closing the new one.
void StreamingTranscriptionService::sendFailed(Lock& lock, const Socket& socket,
                                               const std::exception& e, const std::string& what) {
    logger_.error(what + describe(e));
    if (hasBeenReset_) return;
    auto* socketError = dynamic_cast<const platform::WebSocketError*>(&e);
    // A server that stops reading holds every later frame as well: the connection is lost.
    if (socketError && socketError->kind == platform::WebSocketError::Kind::timedOut && socket &&
        socket == socket_) {
        handleDisconnect(lock, "Send timed out: " + describe(e));
        return;
    }
    s_.error = StreamingError(StreamingError::Kind::webSocketError, describe(e));
    changed(lock);
}

// Polls the state that the receive loop sets. Anything from idle onwards means the welcome has
// come; failed ends the wait with the reason stored in the state. The other states keep it polling
// until the deadline. The lock is taken only for each look, so the welcome can be handled between
// two of them.
void StreamingTranscriptionService::waitForWelcome(double timeout, std::uint64_t epoch) {
    auto deadline = clock_->now() + rt::seconds(timeout);
    while (clock_->now() < deadline) {
        {
            Lock lock(mutex_);
            if (abandoned(lock, epoch))
                throw StreamingError::connectionFailed("Connection cancelled");
            switch (s_.connectionState.kind) {
                case Kind::runStarting:
                case Kind::running:
                case Kind::runStopping:
                case Kind::idle:
                    return;
                case Kind::failed:
                    throw StreamingError::connectionFailed(s_.connectionState.text);
                default:
                    break;
            }
        }
        clock_->sleep(connectionPollInterval);
    }
    // The cast drops fractions, so a timeout of 2.5 would read \"2s\".
    throw StreamingError::connectionFailed("Welcome timeout after " +
                                           std::to_string(static_cast<int>(timeout)) + "s");
}

void StreamingTranscriptionService::sendStartRun(std::uint64_t epoch) {
    Lock lock(mutex_);
    // The id is gone when the connection was lost between the welcome and this point, because
    // handleDisconnect() clears it.
    if (!currentRunId_) throw StreamingError::connectionFailed("No run ID available");
    auto runId = *currentRunId_;
    // Set before the message goes out: a run_started is accepted only in this state, and a quick
    // answer would otherwise be refused.
    s_.connectionState = StreamingConnectionState::runStarting(runId);
    changed(lock);
    auto socket = socket_;
    lock.unlock();
    sendMessage({ClientMessage::startRun{runId, std::nullopt}}, socket,
                clock_->now() + rt::seconds(connectionTimeoutSeconds));
    logger_.info("Sent start_run with runId: " + runId);
    waitForRunStart(connectionTimeoutSeconds, epoch);
}

// Like waitForWelcome(), but for run_started. The order of the tests matters: runStarted_ is
// looked at before failed, so a run that started and broke between two polls is left to the
// reconnection.
void StreamingTranscriptionService::waitForRunStart(double timeout, std::uint64_t epoch) {
    auto deadline = clock_->now() + rt::seconds(timeout);
    while (clock_->now() < deadline) {
        {
            Lock lock(mutex_);
            if (abandoned(lock, epoch))
                throw StreamingError::connectionFailed("Connection cancelled");
            if (s_.connectionState.is(Kind::running)) {
                s_.isConnected = true;
                changed(lock);
                return;
            }
            // Started and lost already: that is a lost run (reconnected as one), not a failed
            // attempt for this loop to retry on top.
            if (runStarted_) return;
            if (s_.connectionState.is(Kind::failed))
                throw StreamingError::connectionFailed(s_.connectionState.text);
        }
        clock_->sleep(connectionPollInterval);
    }
    throw StreamingError::connectionFailed("Run start timeout after " +
                                           std::to_string(static_cast<int>(timeout)) + "s");
}

// MARK: Receiving

void StreamingTranscriptionService::startReceiveLoop(const rt::Uuid& connectionId,
                                                     const Socket& socket) {
    receiveTask_.cancel();
    // The loop keeps the socket alive but not the session. If it held the session while blocked in
    // receive(), a session dropped by its owner would stay alive for as long as the server is
    // silent.
    std::weak_ptr<StreamingTranscriptionService> weak = weak_from_this();
    receiveTask_ = rt::Task::detached([weak, connectionId, socket] {
        // Holds the session only while handling a message, so a dropped session ends the loop.
        if (weak.expired()) return;
        while (!rt::Task::isCancelled()) {
            WebSocketMessage message;
            try {
                message = socket->receive();
            } catch (const rt::CancellationError&) {
                return;
            } catch (const std::exception& e) {
                auto self = weak.lock();
                if (!self) return;
                Lock lock(self->mutex_);
                // An error on a connection that has been closed or replaced here is expected, and
                // must not mark the present one as failed.
                if (self->currentConnectionId_ != connectionId) return;
                self->logger_.error("WebSocket receive error: " + describe(e));
                self->handleDisconnect(lock, describe(e));
                return;
            }
            auto self = weak.lock();
            if (!self) return;
            Lock lock(self->mutex_);
            if (self->currentConnectionId_ != connectionId) {
                self->logger_.debug("Discarding message from stale connection: connectionId=" +
                                    connectionId.uuidString());
                return;
            }
            // A binary frame is read as text when its bytes are valid UTF-8 and skipped otherwise.
            if (!message.isText() && !rt::json::isValidUtf8(message.data)) continue;
            self->handleServerText(lock, message.data);
            auto kind = self->s_.connectionState.kind;
            // A fatal error or the end of the run leaves nothing more to read, so the loop ends
            // without waiting for the socket to close.
            if (kind == Kind::failed || kind == Kind::disconnected) return;
        }
    });
}

// Takes one message through decoding, the duplicate check and the handler for its type, all under
// the lock. Text that can't be decoded is logged and dropped and the connection stays open.
// Waiters and observers are told only when the handler accepted the event.
void StreamingTranscriptionService::handleServerText(Lock& lock, const std::string& text) {
    ServerMessage message;
    try {
        message = ServerMessage::decode(text);
    } catch (const rt::DecodingError& e) {
        logger_.error("Failed to decode v2 message: " + e.description() +
                      ", json: " + text.substr(0, 100));
        return;
    }
    // The id is marked as received before the handler runs, so an event that its handler refuses
    // is not looked at again if it is repeated.
    if (!eventIdTracker_.accept(message.eventId())) {
        logger_.debug("Ignoring duplicate event " + std::to_string(message.eventId()));
        return;
    }
    const bool accepted =
        std::visit([&](const auto& m) { return handleServerMessage(lock, m); }, message.value);
    if (accepted) changed(lock);
}

// False whenever no run is set, so events that arrive after the run was closed or lost can't
// change the transcript.
bool StreamingTranscriptionService::isCurrentRun(const std::string& runId) const {
    return currentRunId_ && *currentRunId_ == runId;
}

bool StreamingTranscriptionService::handleServerMessage(Lock&, const ServerMessage::welcome& m) {
    // Only the answer to hello opens the session; another one must not end a run.
    if (!s_.connectionState.is(Kind::awaitingWelcome) &&
        !s_.connectionState.is(Kind::connecting)) {
        logger_.error("Welcome received in unexpected state: " +
                      s_.connectionState.description() + " - ignored");
        return false;
    }
    serverSessionId_ = m.sessionId;
    s_.connectionState = StreamingConnectionState::idle();
    logger_.info("Welcome received: sessionId=" + m.sessionId + ", deviceId=" + m.deviceId +
                 ", resumed=" + boolText(m.resumed));
    return true;
}

bool StreamingTranscriptionService::handleServerMessage(Lock& lock,
                                                        const ServerMessage::runStarted& m) {
    if (!isCurrentRun(m.runId)) {
        logger_.error("run_started for unknown runId: " + m.runId);
        return false;
    }
    if (!s_.connectionState.is(Kind::runStarting)) {
        logger_.error("run_started received in unexpected state: " +
                      s_.connectionState.description());
        return false;
    }
    // The new state and the start of the flush happen under one lock. A sendAudio() that sees
    // running also sees preRunFlushing_, and so can't send new audio ahead of the stored audio.
    s_.connectionState = StreamingConnectionState::running(m.runId);
    s_.isConnected = true;
    runStarted_ = true;
    logger_.info("Run started: runId=" + m.runId + ", provider=" +
                 (m.effectiveConfig ? m.effectiveConfig->provider : std::string("unknown")));
    startPreRunFlush(lock);
    return true;
}

bool StreamingTranscriptionService::handleServerMessage(Lock&,
                                                        const ServerMessage::speechStarted& m) {
    return noteSpeech(m.runId, m.itemId, true);
}

bool StreamingTranscriptionService::handleServerMessage(Lock&,
                                                        const ServerMessage::speechStopped& m) {
    return noteSpeech(m.runId, m.itemId, false);
}

// Shared by the started and stopped events, which differ only in the value stored. A fatal error,
// the end of the run and closing the connection clear the flag too, so it doesn't depend on a
// stopped event arriving.
bool StreamingTranscriptionService::noteSpeech(const std::string& runId, const std::string& itemId,
                                               bool speaking) {
    if (!isCurrentRun(runId)) return false;
    s_.vadSpeechDetected = speaking;
    logger_.debug(std::string("Speech ") + (speaking ? "started" : "stopped") +
                  " (VAD) itemId=" + itemId);
    return true;
}

bool StreamingTranscriptionService::handleServerMessage(Lock&, const ServerMessage::partial& m) {
    if (!isCurrentRun(m.runId)) return false;
    // A partial replaces the one before: \"hello wor\" followed by \"hello world\" leaves just
    // \"hello world\".
    s_.partialTranscript = m.text;
    if (m.endOfTurn.value_or(false)) {
        // Kept apart from the partial, which the next event may overwrite. textSoFar() falls back
        // on it when the final for this turn has not come by the time of the stop.
        s_.pendingUtterance = m.text;
        logger_.debug("Utterance finalized: " + m.text.substr(0, 50) + "...");
    }
    return true;
}

bool StreamingTranscriptionService::handleServerMessage(Lock&, const ServerMessage::final_& m) {
    if (!isCurrentRun(m.runId)) return false;
    // Segments are joined by one space: \"Hello.\" and then \"How are you?\" give \"Hello. How are
    // you?\". An empty final adds no space.
    if (!m.text.empty()) {
        if (!s_.finalTranscript.empty()) s_.finalTranscript += ' ';
        s_.finalTranscript += m.text;
    }
    s_.partialTranscript.clear();
    s_.pendingUtterance.clear();
    // Stays true once any segment was edited, whatever later segments say, until reset().
    if (m.wasEdited) s_.wasEdited = true;
    if (m.words && !m.words->empty()) {
        if (s_.accumulatedSegments.empty()) {
            const auto& w = m.words->front();
            logger_.info("First word timing: '" + w.text + "' at " +
                         rt::text::durationText(w.start / 1000) + " - " +
                         rt::text::durationText(w.end / 1000));
        }
        // The times arrive in milliseconds and are stored in seconds: 1250 to 1600 becomes 1.25 to
        // 1.6.
        for (const auto& w : *m.words)
            s_.accumulatedSegments.push_back(
                {rt::Uuid::random(), w.text, w.start / 1000.0, w.end / 1000.0, w.confidence});
        logger_.debug("Accumulated " + std::to_string(m.words->size()) +
                      " word segments, total: " + std::to_string(s_.accumulatedSegments.size()));
    }
    markEndOfUtterance();
    logger_.debug("Final transcript segment: " + m.text + ", wasEdited: " + boolText(m.wasEdited));
    return true;
}

// Raises eouDetected for eouResetDelay and lets a timer take it down. A second final within that
// time cancels the first timer, so the flag stays up for the full delay after the latest one. It
// does not announce the change; that happens once the final's handler has returned true.
void StreamingTranscriptionService::markEndOfUtterance() {
    if (eouResetTimer_) eouResetTimer_->cancel();
    s_.eouDetected = true;
    std::weak_ptr<StreamingTranscriptionService> weak = weak_from_this();
    eouResetTimer_ = clock_->schedule(clock_->now() + eouResetDelay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        Lock relock(self->mutex_);
        self->eouResetTimer_.reset();
        if (self->s_.eouDetected) {
            self->s_.eouDetected = false;
            self->changed(relock);
        }
    });
}

bool StreamingTranscriptionService::handleServerMessage(Lock&,
                                                        const ServerMessage::bufferDropped& m) {
    logger_.error("Server dropped audio: chunks=" + std::to_string(m.droppedChunks) +
                  " bytes=" + std::to_string(m.droppedBytes) + " reason=" + m.reason);
    // Adds up across reconnections, and connectionUnstable stays set as well; only reset() clears
    // them. The event is counted without comparing its run id.
    s_.serverDroppedChunks += m.droppedChunks;
    if (!s_.connectionUnstable) {
        s_.connectionUnstable = true;
        logger_.error("Connection marked as unstable due to buffer drops");
    }
    return true;
}

// Any error is recorded for observers, but only a fatal one changes the state. During set-up the
// failed state makes the waiting attempt throw, and connect() then reads refused_ to decide about
// another one. A fatal error in a running run doesn't pass through handleDisconnect(), so it
// starts no reconnection.
bool StreamingTranscriptionService::handleServerMessage(Lock& lock, const ServerMessage::error& m) {
    logger_.error("Server error: " + m.codeText + " - " + m.message +
                  ", runId=" + m.runId.value_or("none") + ", fatal=" + boolText(m.fatal) +
                  ", retryable=" + boolText(m.retryable));
    s_.error = StreamingError(StreamingError::Kind::providerError, m.message);
    s_.vadSpeechDetected = false;
    if (m.fatal) {
        // Whatever the code, a fatal error that may not be retried ends the set-up at once.
        if (!m.retryable) refused_ = true;
        s_.connectionState = StreamingConnectionState::failed(m.message);
        // A reason that is already set, such as the user's own stop, is kept.
        if (s_.stopReason.kind == StopReason::Kind::none)
            s_.stopReason = {StopReason::Kind::fatalError, m.message};
        // The failed state ends receiving, so no run_terminated can follow: a stop waiting for
        // one goes on with the text so far instead of waiting out its time-out.
        if (terminationWaiting_) {
            logger_.info("Fatal error while waiting for termination, using current transcript");
            resumeTermination(lock);
        }
    }
    return true;
}

bool StreamingTranscriptionService::handleServerMessage(Lock& lock,
                                                        const ServerMessage::runTerminated& m) {
    if (!isCurrentRun(m.runId)) {
        logger_.error("run_terminated for unknown runId: " + m.runId);
        return false;
    }
    std::string reason = m.reasonText;
    logger_.info("Run terminated: runId=" + m.runId + ", reason=" + reason +
                 ", duration=" + rt::text::durationText(m.audioDurationSec) +
                 ", provider=" + (m.stats ? m.stats->provider : std::string("unknown")));
    // Stored before the run is finished, since that may wake stop(), whose caller can then read
    // these values.
    s_.lastTerminationInfo = TerminationInfo{reason, m.audioDurationSec};
    s_.lastRunStats = m.stats;
    if (m.stats) logger_.info("Run stats: " + runStatsText(*m.stats));
    finishRunTermination(lock);
    return true;
}

// The state and run id are cleared before a waiting stop() is woken, so it finds the run already
// over. The socket stays open here; finishStop() closes it in that case.
void StreamingTranscriptionService::finishRunTermination(Lock& lock) {
    s_.isConnected = false;
    s_.vadSpeechDetected = false;
    s_.connectionState = StreamingConnectionState::disconnected();
    currentRunId_.reset();
    if (terminationWaiting_) {
        logger_.info("Termination received, resuming with final transcript");
        // The run ended as asked: reconnections are counted afresh from here.
        s_.reconnectAttempt = 0;
        resumeTermination(lock);
    }
}

// The one way to let a waiting stop() go on. Four events lead here: the run's end, a fatal error,
// a lost connection and a reset.
void StreamingTranscriptionService::resumeTermination(Lock& lock) {
    terminationWaiting_ = false;
    changed(lock);
}

// MARK: Disconnection and reconnection

void StreamingTranscriptionService::handleDisconnect(Lock& lock,
                                                     const std::optional<std::string>& error) {
    // Only a run under way is reconnected; a connection lost while being set up fails that
    // attempt, which its own connect() retries.
    bool runLost = s_.connectionState.is(Kind::running);
    s_.isConnected = false;
    currentRunId_.reset();
    // A stop or reset sets a reason of its own, which makes the loss expected. connectionError
    // only records an earlier loss and so does not count as one.
    auto reason = s_.stopReason.kind;
    bool expected =
        s_.connectionState.is(Kind::disconnected) ||
        (reason != StopReason::Kind::none && reason != StopReason::Kind::connectionError);
    if (terminationWaiting_) {
        logger_.info("Connection closed while waiting for termination, using current transcript");
        resumeTermination(lock);
    }
    if (error && !expected && !hasBeenReset_) {
        s_.connectionState = StreamingConnectionState::failed(*error);
        s_.error = StreamingError(StreamingError::Kind::webSocketError, *error);
        s_.stopReason = {StopReason::Kind::connectionError, *error};
        // reconnecting_ allows a single reconnection task. If a connection it has made breaks
        // again, that same task sees it and goes on to its next attempt.
        if (runLost && !reconnecting_) {
            reconnecting_ = true;
            // Held strongly, unlike in the receive loop: attemptReconnect() uses the members
            // throughout, so the session must live until it returns.
            auto self = shared_from_this();
            auto epoch = connectEpoch_;
            reconnectTask_ = rt::Task::detached([self, epoch] { self->attemptReconnect(epoch); });
        }
    } else {
        s_.connectionState = StreamingConnectionState::disconnected();
    }
    // Last, because it keeps a failed state as it is but would turn running into disconnected and
    // hide the loss.
    closeConnection(lock);
}

void StreamingTranscriptionService::attemptReconnect(std::uint64_t epoch) {
    // Every way out has to go through this. A reconnecting_ left true would block later
    // reconnections and make stop() wait for a run that isn't coming.
    auto end = [&](Lock& lock) {
        reconnecting_ = false;
        changed(lock);
    };
    for (;;) {
        int n = 0;
        {
            Lock lock(mutex_);
            if (abandoned(lock, epoch)) return end(lock);
            // The count lives in the snapshot, not in this loop, so a second loss goes on from
            // where the first ended. It returns to 0 when a run ends as asked or on reset().
            n = static_cast<int>(s_.reconnectAttempt);
            if (n >= maxReconnectAttempts) {
                // Kept at the limit: only a run that ends properly counts afresh.
                logger_.error("All " + std::to_string(maxReconnectAttempts) +
                              " reconnection attempts exhausted");
                return end(lock);
            }
            s_.reconnectAttempt = n + 1;
            changed(lock);
        }
        // Doubles with the count: 1 s for the first attempt, 2 s for the second, 4 s for the
        // third. connect() has its own retries inside, so one attempt here can cover several tries
        // at the socket.
        double delay = std::pow(2.0, n);
        logger_.info("Attempting reconnection " + std::to_string(n + 1) + "/" +
                     std::to_string(maxReconnectAttempts) + " after " +
                     rt::text::durationText(delay));
        try {
            clock_->sleep(rt::seconds(delay));
        } catch (const rt::CancellationError& e) {
            logger_.error("Reconnection attempt " + std::to_string(n + 1) +
                          " failed: " + e.description());
            Lock lock(mutex_);
            return end(lock);
        }
        try {
            // The text finalised before the connection was lost stays part of the dictation.
            connect(true, epoch);
        } catch (const std::exception& e) {
            // Only logged. The state checked below decides whether to go on, as connect() can also
            // return normally for a run that has been lost again.
            logger_.error("Reconnection attempt " + std::to_string(n + 1) +
                          " failed: " + describe(e));
        }
        Lock lock(mutex_);
        if (abandoned(lock, epoch)) return end(lock);
        if (s_.connectionState.is(Kind::running)) {
            logger_.info("Reconnection successful");
            return end(lock);
        }
        // The run came back and the user ended it before this thread looked: nothing is left
        // to reconnect.
        auto reason = s_.stopReason.kind;
        if (reason == StopReason::Kind::userCompleted || reason == StopReason::Kind::userCancelled ||
            reason == StopReason::Kind::terminationTimeout)
            return end(lock);
        // Not running (the new connection may already be lost again): the next attempt.
    }
}

// Lets go of the socket, receive loop, converter and run id, and may be called when nothing is
// open. The transcript, the stored audio and the stop reason are not touched. The lock must be
// held.
void StreamingTranscriptionService::closeConnection(Lock& lock) {
    auto connectionId = currentConnectionId_;
    // Cleared before the lock is released, so the receive loop takes the error caused by this
    // close for a stale one and doesn't report a lost connection.
    currentConnectionId_.reset();
    receiveTask_.cancel();
    receiveTask_ = {};
    if (socket_) {
        socket_->cancel(platform::WebSocketCloseCode::normalClosure);
        socket_.reset();
    }
    {
        // Taken while mutex_ is held, which fixes the order of the two locks. Code that holds
        // converterMutex_ must therefore not ask for mutex_, or two threads could block each
        // other.
        std::lock_guard converterLock(converterMutex_);
        converter_.reset();
    }
    s_.isConnected = false;
    s_.vadSpeechDetected = false;
    currentRunId_.reset();
    // failed is kept with its message, so the cause is still visible after the clean-up.
    if (!s_.connectionState.is(Kind::failed) && !s_.connectionState.is(Kind::disconnected))
        s_.connectionState = StreamingConnectionState::disconnected();
    if (connectionId)
        logger_.debug("Connection closed: connectionId=" + connectionId->uuidString());
    changed(lock);
}

// MARK: Audio

std::string StreamingTranscriptionService::int16PCMData(const float* samples, std::size_t count) {
    std::string out(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        float s = samples[i];
        std::int16_t v;
        if (std::isnan(s))
            v = 0;
        else if (s >= 1.0f)
            v = 32767;
        else
            v = static_cast<std::int16_t>(std::max(s, -1.0f) * 32767.0f);
        auto u = static_cast<std::uint16_t>(v);
        out[2 * i] = static_cast<char>(u & 0xff);
        out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

std::optional<std::string> StreamingTranscriptionService::convert(
    const platform::audio::PcmBuffer& buffer) {
    platform::audio::AudioFormat target{static_cast<double>(sampleRate), 1};
    // Audio that already has the right rate and one channel needs no converter and skips the
    // second lock.
    if (buffer.format() == target) return int16PCMData(buffer.channel(0), buffer.frameLength());
    std::lock_guard converterLock(converterMutex_);
    // One converter serves successive buffers and is rebuilt when the input format changes, for
    // instance after a switch of microphone.
    if (!converter_ || converter_->inputFormat() != buffer.format()) {
        try {
            converter_.emplace(buffer.format(), target);
        } catch (const std::exception&) {
            // Left empty after a failure, so the next buffer tries to build it again.
            converter_.reset();
            logger_.error("Failed to create audio converter");
            return std::nullopt;
        }
    }
    try {
        auto out = converter_->convert(buffer);
        return int16PCMData(out.channel(0), out.frameLength());
    } catch (const std::exception& e) {
        logger_.error("Audio conversion failed: " + describe(e));
        return std::nullopt;
    }
}

// Converts outside mutex_, then decides by state: send live, store for a run still to come, or
// drop. Because the lock is given up during the conversion and the waits, the state is looked at
// only afterwards and again before sending.
void StreamingTranscriptionService::sendAudio(const platform::audio::PcmBuffer& buffer) {
    {
        Lock lock(mutex_);
        if (hasBeenReset_) return;
    }
    auto bytes = convert(buffer);
    if (!bytes) {
        logger_.error("Failed to convert audio buffer");
        return;
    }
    auto captured = wallMs();
    Lock lock(mutex_);
    if (s_.connectionState.is(Kind::running)) {
        // One deadline covers both the wait for the stored audio and the send itself, so a call
        // can't take two full time-outs.
        auto deadline = clock_->now() + sendTimeout;
        // Live audio goes out after the audio held back before the run started.
        if (!waitOnClock(lock, deadline, [&] { return !preRunFlushing_; })) {
            logger_.error("Pre-run audio still being flushed - audio buffer dropped");
            return;
        }
        // The wait may have released the lock, and the run can have ended in that time.
        if (hasBeenReset_ || !s_.connectionState.is(Kind::running)) return;
        auto socket = socket_;
        if (!socket) return;
        lock.unlock();
        try {
            sendFrame(socket, WebSocketMessage::binary(std::move(*bytes)), deadline);
        } catch (const std::exception& e) {
            // Failures are handled here and not thrown: the caller delivering audio gets no
            // exception, and observers learn of the error from the snapshot.
            lock.lock();
            sendFailed(lock, socket, e, "Failed to send audio data: ");
        }
        return;
    }
    if (!isSetUpState(s_.connectionState.kind)) return;  // stopping or failed: dropped
    // captured is wall-clock time, and the buffer measures the age of its chunks by it. During a
    // long set-up the oldest audio goes first.
    if (auto evicted = preRunBuffer_.append(std::move(*bytes), captured)) {
        logger_.error("Pre-run buffer evicted " + std::to_string(evicted->chunks) + " chunks (" +
                      std::to_string(evicted->bytes) + " bytes); buffered " +
                      std::to_string(preRunBuffer_.chunks().size()) + " chunks (~" +
                      std::to_string(preRunBuffer_.spanMs()) + "ms)");
    }
    s_.preRunBufferPeakChunks =
        std::max<std::int64_t>(s_.preRunBufferPeakChunks, preRunBuffer_.chunks().size());
    changed(lock);
}

// Empties the buffer into a background task that sends it in order. The lock must be held, and the
// caller gets control back before the first chunk is sent.
void StreamingTranscriptionService::startPreRunFlush(Lock& lock) {
    // While a flush is under way the buffer is left alone, so a second task can't mix its chunks
    // with those of the first.
    if (preRunFlushing_) return;
    // Read first, because drain() sets the total to 0.
    auto totalBytes = preRunBuffer_.totalBytes();
    auto chunks = preRunBuffer_.drain();
    if (chunks.empty()) {
        logger_.debug("Pre-run buffer was empty, nothing to flush");
        return;
    }
    if (!socket_) {
        logger_.error("Cannot flush pre-run buffer: WebSocket is nil! " +
                      std::to_string(chunks.size()) + " chunks (" + std::to_string(totalBytes) +
                      " bytes) will be lost.");
        return;
    }
    logger_.info("Flushing " + std::to_string(chunks.size()) + " pre-run audio chunks (" +
                 std::to_string(totalBytes) + " bytes)");
    s_.preRunBufferPeakChunks =
        std::max<std::int64_t>(s_.preRunBufferPeakChunks, static_cast<std::int64_t>(chunks.size()));
    // Set before the task exists and under the caller's lock: from this moment sendAudio() and
    // stop() wait for the flush.
    preRunFlushing_ = true;
    changed(lock);
    std::weak_ptr<StreamingTranscriptionService> weak = weak_from_this();
    // The task keeps the socket it was started with, so stored audio can't end up on a later
    // connection.
    preRunFlushTask_ = rt::Task::detached([weak, chunks = std::move(chunks), socket = socket_] {
        auto self = weak.lock();
        if (!self) return;
        std::size_t sent = 0;
        for (const auto& chunk : chunks) {
            // After a cancel or a failed send the remaining chunks are not sent; they have already
            // left the buffer.
            if (rt::Task::isCancelled()) break;
            try {
                self->sendFrame(socket, WebSocketMessage::binary(chunk),
                                self->clock_->now() + sendTimeout);
            } catch (const std::exception& e) {
                Lock relock(self->mutex_);
                // sent is also the index of the chunk that failed: with 3 sent out of 10 the log
                // says \"at chunk 3/10\".
                self->sendFailed(relock, socket, e,
                                 "Failed to flush pre-run audio at chunk " + std::to_string(sent) +
                                     "/" + std::to_string(chunks.size()) + ": ");
                break;
            }
            ++sent;
        }
        Lock relock(self->mutex_);
        self->s_.preRunBufferFlushedChunks = static_cast<std::int64_t>(sent);
        self->logger_.debug("Pre-run flush complete: sent " + std::to_string(sent) + "/" +
                            std::to_string(chunks.size()) + " chunks");
        // Reached after a full, cancelled or failed flush alike, and announced by the next line.
        // Otherwise live audio and stop() would wait until their deadlines.
        self->preRunFlushing_ = false;
        self->changed(relock);
    });
}

// MARK: Stop and reset

double StreamingTranscriptionService::streamingTerminationTimeout(std::string_view model,
                                                                  int rate) {
    if (rate > 23999 || model.find("q7-ultra") != std::string_view::npos ||
        model.find("q8") != std::string_view::npos)
        return 25;
    return 10;
}

// The flags matter as much as the state: between two attempts the state is failed or disconnected
// although a run can still come. disconnected by itself does not count here, unlike in
// isSetUpState().
bool StreamingTranscriptionService::runMayStart() const {
    auto k = s_.connectionState.kind;
    return starting_ || reconnecting_ || k == Kind::runStarting || k == Kind::connecting ||
           k == Kind::awaitingWelcome || k == Kind::idle;
}

// Picks the best text there is at the stop. Finished text comes first, followed by the pending
// utterance or, failing that, the partial: \"One.\" with pending \"two three\" gives \"One. two
// three\". A pending utterance alone is returned, but a partial alone is not; the empty result
// then tells the caller that there is no transcript.
std::string StreamingTranscriptionService::textSoFar() {
    const auto& final = s_.finalTranscript;
    const auto& pending = s_.pendingUtterance;
    const auto& partial = s_.partialTranscript;
    if (!final.empty()) {
        if (!pending.empty()) {
            logger_.info("Using pending utterance as fallback");
            return final + " " + pending;
        }
        if (!partial.empty()) {
            logger_.info("Using partial transcript as fallback");
            return final + " " + partial;
        }
        return final;
    }
    if (!pending.empty()) {
        logger_.info("Using pending utterance (no formatted turn received)");
        return pending;
    }
    if (!partial.empty()) {
        logger_.info("Only partial transcript available on stop");
        logger_.error("No finalized transcript received - falling back to batch");
    }
    return {};
}

std::string StreamingTranscriptionService::finishStop(Lock& lock) {
    // Set-up and reconnection of this session end here.
    ++connectEpoch_;
    reconnectTask_.cancel();
    auto text = textSoFar();
    closeConnection(lock);
    return text;
}

// Ends the dictation and returns its text: wait for a run that is still starting, send the stored
// audio, send stop_run, wait for the server's last text, close. Each wait has a time limit, and
// when one runs out the text received so far is returned.
std::string StreamingTranscriptionService::stop() {
    Lock lock(mutex_);
    // A user may stop before the run has started. The audio spoken so far is in the buffer, and
    // waiting here gives it a chance to be transcribed.
    if (runMayStart() && !s_.connectionState.is(Kind::running)) {
        logger_.info("Waiting for run to start before stopping...");
        auto deadline = clock_->now() + rt::seconds(connectionTimeoutSeconds);
        bool started = waitOnClock(lock, deadline, [&] {
            return hasBeenReset_ || s_.connectionState.is(Kind::running) || !runMayStart();
        });
        if (!started || !s_.connectionState.is(Kind::running)) {
            logger_.error("Run not started while stopping: " + s_.connectionState.description());
            // Without a run the stored audio has nowhere to go, and left in the buffer it would be
            // sent into a later run.
            preRunBuffer_.drain();
            return finishStop(lock);
        }
    }
    if (!socket_ || !s_.connectionState.is(Kind::running)) return finishStop(lock);

    // Everything below shares the termination time-out: a server that stops reading or never
    // answers cannot hold the dictation longer.
    auto deadline = clock_->now() + rt::seconds(streamingTerminationTimeout(modelId, sampleRate));
    // Set this early so that a connection lost during the steps below counts as expected and
    // starts no reconnection.
    s_.stopReason = {StopReason::Kind::userCompleted, {}};
    s_.vadSpeechDetected = false;
    changed(lock);
    if (!preRunFlushing_ && !preRunBuffer_.chunks().empty()) startPreRunFlush(lock);
    // The stored audio has to be out before stop_run, or the server would end the run without it.
    if (!waitOnClock(lock, deadline, [&] { return !preRunFlushing_; })) {
        logger_.error("Termination timeout while flushing pre-run audio - closing connection");
        s_.stopReason = {StopReason::Kind::terminationTimeout, {}};
        return finishStop(lock);
    }
    if (!preRunBuffer_.chunks().empty())
        logger_.error("Pre-run buffer not empty after flush! " +
                      std::to_string(preRunBuffer_.chunks().size()) +
                      " chunks remain - audio will be lost");
    // Checked again because the wait released the lock, and the connection may have been lost
    // meanwhile.
    if (!currentRunId_ || !socket_) {
        logger_.error("Failed to send stop_run: " +
                      StreamingError::connectionFailed("No run ID available").description());
        return finishStop(lock);
    }
    auto runId = *currentRunId_;
    // From here on sendAudio() drops new audio, so none follows the stop_run.
    s_.connectionState = StreamingConnectionState::runStopping(runId);
    // Armed before stop_run goes out, so a run_terminated that arrives at once is not missed.
    terminationWaiting_ = true;
    changed(lock);
    auto socket = socket_;
    lock.unlock();
    try {
        sendMessage({ClientMessage::stopRun{runId}}, socket, deadline);
    } catch (const std::exception& e) {
        lock.lock();
        terminationWaiting_ = false;
        logger_.error("Failed to send stop_run: " + describe(e));
        return finishStop(lock);
    }
    logger_.info("Sent stop_run with runId: " + runId);
    logger_.info("Sent stop_run, waiting for run_terminated...");
    lock.lock();
    // The flag falls when the run ends, but also on a fatal error, a lost connection or a reset;
    // finishStop() then works with whatever text is there.
    if (!waitOnClock(lock, deadline, [&] { return !terminationWaiting_; })) {
        logger_.error("Termination timeout - closing connection");
        s_.stopReason = {StopReason::Kind::terminationTimeout, {}};
        terminationWaiting_ = false;
        changed(lock);
    }
    return finishStop(lock);
}

// A best effort that never fails its caller. It runs under the lock and sends on the socket
// directly, since sendFrame() would take the lock a second time.
void StreamingTranscriptionService::cancelRun(Lock&) {
    auto k = s_.connectionState.kind;
    if (currentRunId_ && socket_ &&
        (k == Kind::runStarting || k == Kind::running || k == Kind::runStopping)) {
        // Handed to the socket before it closes, so the server hears it ahead of the close; a
        // deadline that has passed already means it never waits (a server that stops reading
        // does not hold a reset).
        try {
            socket_->send(WebSocketMessage::text(
                              ClientMessage{ClientMessage::cancelRun{*currentRunId_}}.encode()),
                          clock_->now());
            logger_.info("Sent cancel_run with runId: " + *currentRunId_);
        } catch (const std::exception& e) {
            logger_.debug("Failed to send cancel_run: " + describe(e));
        }
    } else {
        logger_.debug("No active run to cancel");
    }
}

// Ends the session for good: start() afterwards only logs an error and returns. The lock is held
// from start to end, so other threads see the session either before the reset or after all of it.
void StreamingTranscriptionService::reset() {
    Lock lock(mutex_);
    hasBeenReset_ = true;
    // Has to come before closeConnection(), which clears the run id and the socket it needs.
    cancelRun(lock);
    currentConnectionId_.reset();
    if (eouResetTimer_) eouResetTimer_->cancel();
    eouResetTimer_.reset();
    // A stop() woken here gets the lock only when the reset is complete. The transcript is empty
    // by then, and so is the text it returns.
    if (terminationWaiting_) resumeTermination(lock);
    // disconnect()
    if (s_.stopReason.kind == StopReason::Kind::none)
        s_.stopReason = {StopReason::Kind::userCancelled, {}};
    // Set directly, because closeConnection() would leave a failed state in place.
    s_.connectionState = StreamingConnectionState::disconnected();
    closeConnection(lock);

    s_.partialTranscript.clear();
    s_.finalTranscript.clear();
    s_.accumulatedSegments.clear();
    s_.pendingUtterance.clear();
    s_.eouDetected = false;
    s_.vadSpeechDetected = false;
    s_.wasEdited = false;
    s_.error.reset();
    s_.lastTerminationInfo.reset();
    s_.lastRunStats.reset();
    preRunFlushTask_.cancel();
    preRunBuffer_.drain();
    eventIdTracker_.lastReceivedEventId = 0;
    s_.reconnectAttempt = 0;
    capturedContext_.reset();
    s_.droppedAudioChunks = 0;
    s_.serverDroppedChunks = 0;
    s_.connectionUnstable = false;
    serverSessionId_.reset();
    currentRunId_.reset();
    // Replaces the reason set above, which observers could see while the connection was being
    // closed.
    s_.stopReason = {StopReason::Kind::sessionReset, {}};
    ++connectEpoch_;
    reconnectTask_.cancel();
    changed(lock);
}

// MARK: Configuration values

std::string StreamingTranscriptionService::normalizedLanguageCode(std::string_view language) {
    // A stored setting may carry white space and capitals outside ASCII.
    auto code = core::normalizedLanguageTag(rt::text::lowercased(rt::text::trimmed(language)));
    if (code.empty() || code == "auto" || code == "unknown") return code;
    auto first = core::primaryLanguageSubtag(code);
    if (first.empty()) first = code;
    if (first == "od") first = "or";
    return first;
}

// An unset or undetermined target means no translation. An undetermined source means yes, since
// the speech may be in another language: auto to en translates, en to en does not, hi to en does.
bool StreamingTranscriptionService::shouldTranslate(std::string_view source,
                                                    std::string_view target) {
    auto t = normalizedLanguageCode(target);
    if (t.empty() || t == "auto" || t == "unknown") return false;
    auto s = normalizedLanguageCode(source);
    if (s.empty() || s == "auto" || s == "unknown") return true;
    return s != t;
}

std::string StreamingTranscriptionService::modelShortName(std::string_view model) {
    std::string last;
    std::size_t pos = 0;
    // Walks the parts between slashes and remembers the last one that isn't empty. For \"x/s1/\"
    // it keeps x, then s1, and the empty end changes nothing, so s1 is returned. An id without a
    // slash, or made of slashes alone, comes back whole.
    while (pos <= model.size()) {
        auto next = model.find('/', pos);
        if (next == std::string_view::npos) next = model.size();
        if (next > pos) last = std::string(model.substr(pos, next - pos));
        pos = next + 1;
    }
    if (model.find('/') == std::string_view::npos || last.empty()) return std::string(model);
    return last;
}

namespace {

core::TranscriptionModeID currentModeID(const rt::PreferenceStore& defaults) {
    if (auto id = core::TranscriptionModeID::parse(
            rt::coerceString(defaults.object(core::SettingsKey::selectedMode.name))))
        return *id;
    // The fallback for a missing or unreadable setting. It dereferences the result directly, so
    // parse() must go on accepting \"off\".
    return *core::TranscriptionModeID::parse(std::string("off"));
}

}  // namespace

// A custom mode with its own translateTo decides alone, even when the answer is no. Only when the
// mode leaves it unset, or isn't custom, do the general settings apply.
std::optional<std::string> StreamingTranscriptionService::resolveTranslateTarget() const {
    auto mode = currentModeID(*env_.defaults);
    if (mode.isCustom() && env_.fetchMode) {
        if (auto uuid = mode.customModeUUID()) {
            if (auto custom = env_.fetchMode(*uuid); custom && custom->translateTo) {
                const auto& target = *custom->translateTo;
                // An empty target in the mode means translation is switched off there, so the
                // general setting must not be consulted.
                if (target.empty()) return std::nullopt;
                auto source = custom->language.value_or(language);
                if (shouldTranslate(source, target)) return target;
                return std::nullopt;
            }
        }
    }
    auto target = rt::coerceString(env_.defaults->object(core::SettingsKey::translateTo.name));
    if (!target || target->empty()) return std::nullopt;
    // With auto-detection on, the source is \"auto\", which makes any definite target count as a
    // translation. Otherwise it is the selected language, or en when none is stored.
    std::string source =
        rt::coerceBool(env_.defaults->object(core::SettingsKey::autoDetectLanguage.name))
            ? std::string("auto")
            : rt::coerceString(env_.defaults->object(core::SettingsKey::selectedLanguage.name))
                  .value_or("en");
    if (shouldTranslate(source, *target)) return target;
    return std::nullopt;
}

std::optional<std::string> StreamingTranscriptionService::resolveSarvamOutputStyle() const {
    // The style applies to the model with the short name s1 alone; for others the field stays out
    // of the configuration. A missing or unrecognised style falls back to \"transcribe\".
    if (modelShortName(modelId) != "s1") return std::nullopt;
    auto style =
        rt::coerceString(env_.defaults->object(core::SettingsKey::sarvamOutputStyle.name))
            .value_or("transcribe");
    if (style == "transcribe" || style == "verbatim" || style == "translit" || style == "codemix")
        return style;
    return std::string("transcribe");
}

std::vector<ClientMessage::VocabularyEntry>
StreamingTranscriptionService::configureVocabularyWithReplacements() const {
    std::vector<ClientMessage::VocabularyEntry> out;
    if (!env_.vocabularyEntries) return out;
    for (auto& entry : env_.vocabularyEntries()) {
        // Length is counted in characters as a reader sees them, not in bytes, so an accented
        // letter counts once. Exactly 50 is still accepted.
        if (rt::text::graphemeCount(entry.input) > 50) continue;
        if (entry.replacement && entry.replacement->empty()) entry.replacement.reset();
        out.push_back(std::move(entry));
        // Counts the entries kept, so those skipped as too long don't use up a place among the
        // 100.
        if (out.size() == 100) break;
    }
    return out;
}

std::vector<std::string> StreamingTranscriptionService::configureVocabulary() const {
    std::vector<std::string> out;
    for (auto& e : configureVocabularyWithReplacements()) out.push_back(std::move(e.input));
    return out;
}

// Gathers the session's values, the stored settings and the custom mode into one payload. It takes
// mutex_ for the captured context, so it must be called without the lock.
ClientMessage::ConfigPayload StreamingTranscriptionService::configurationPayload() const {
    ClientMessage::ConfigPayload c;
    c.modelId = modelId;
    c.sampleRateHz = sampleRate;
    c.language = language;
    auto mode = currentModeID(*env_.defaults);
    c.transcriptionMode = mode.rawValue();
    c.sarvamOutputStyle = resolveSarvamOutputStyle();
    auto replacements = configureVocabularyWithReplacements();
    // With no entries both lists stay absent instead of being sent empty.
    if (!replacements.empty()) {
        std::vector<std::string> words;
        for (const auto& e : replacements) words.push_back(e.input);
        c.vocabulary = std::move(words);
        c.vocabularyWithReplacements = std::move(replacements);
    }
    std::optional<ClientMessage::AppContext> context;
    {
        std::lock_guard lock(mutex_);
        context = capturedContext_;
    }
    // A context in which no field was detected is left out altogether.
    if (context && (context->appName || context->bundleId || context->windowTitle))
        c.appContext = context;
    // Always present: an empty string states that nothing is to be translated, where an absent
    // field would leave it open.
    c.translateTo = resolveTranslateTarget().value_or("");
    if (mode.isCustom() && env_.fetchMode) {
        if (auto uuid = mode.customModeUUID()) {
            if (auto custom = env_.fetchMode(*uuid)) {
                c.modeInstructions = custom->instructions;
                if (!custom->vocabulary.empty()) c.modeVocabulary = custom->vocabulary;
            }
        }
    }
    return c;
}

}  // namespace velto
