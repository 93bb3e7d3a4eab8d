/*
 * Runs the microphone and playback engine of one conversation at a time and merges its events with
 * a periodic duration tick into a single stream. start() tears down whatever ran before, obtains
 * permission, opens the stream, builds the engine on the resolved route and then launches the
 * tick; the turn and playback calls go straight to the current engine. lifecycleMutex_ serialises
 * start and stop, stateMutex_ covers the engine and tick handles, and eventMutex_ covers the
 * stream's writing end. Both event sources refer to the service weakly, so neither keeps it alive
 * while waiting.
 */
#include "Velto/Services/Realtime/RealtimeAudioService.h"

#include <utility>

#include "Velto/Audio/AudioPermissions.h"
#include "Velto/Services/Realtime/RealtimeAudioEngine.h"
#include "runtime/Cancellation.h"
#include "runtime/Logger.h"

namespace velto {

namespace {
constexpr rt::Duration kDurationTick = std::chrono::milliseconds(100);

const rt::Logger& serviceLogger() {
    static const rt::Logger logger("app.velto.Velto", "RealtimeAudioService");
    return logger;
}
}  // namespace

std::string RealtimeAudioClientErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::unsupportedDeviceConfiguration:
        case Kind::audioEngineFailure: return message;
        case Kind::permissionDenied:
            return "Microphone access denied. Please grant permission in System Settings.";
        case Kind::audioEncodingFailed: return "Realtime mode could not encode microphone audio.";
        case Kind::invalidAssistantAudioChunk:
            return "Realtime mode received invalid assistant audio data.";
        case Kind::assistantPlaybackAllocationFailed:
            return "Realtime mode could not allocate assistant playback audio buffers.";
    }
    return message;
}

std::shared_ptr<RealtimeAudioService> RealtimeAudioService::make(Environment environment) {
    // The constructor is private, so std::make_shared cannot reach it. Shared ownership is
    // required all the same, because start() relies on weak_from_this().
    return std::shared_ptr<RealtimeAudioService>(new RealtimeAudioService(std::move(environment)));
}

RealtimeAudioService::RealtimeAudioService(Environment environment)
    : env_(std::move(environment)) {
    if (!env_.clock) env_.clock = rt::ContinuousClock::shared();
}

RealtimeAudioService::~RealtimeAudioService() {
    // No join here: the last reference may be dropped on the tick's own thread.
    if (durationTask_) durationTask_->cancel();
    {
        std::lock_guard lock(eventMutex_);
        if (continuation_) continuation_->finish();
        continuation_.reset();
    }
    if (engine_) engine_->stop();
}

std::shared_ptr<RealtimeAudioService> RealtimeAudioService::shared() {
    static std::shared_ptr<RealtimeAudioService> service = make(liveEnvironment());
    return service;
}

RealtimeAudioService::Environment RealtimeAudioService::liveEnvironment() {
    return {
        .requestMicrophoneAccess = [] { return AudioPermissions::shared().requestPermissionAndWait(); },
        .resolveRoute = [] { return RealtimeAudioEngine::resolveBuiltInRoute(); },
        .makeEngine = [](const RealtimeAudioRoute& route,
                         RealtimeAudioEventSink sink) -> std::unique_ptr<RealtimeAudioEngineControl> {
            return std::make_unique<RealtimeAudioEngine>(route, std::move(sink));
        },
        .clock = nullptr,
    };
}

void RealtimeAudioService::checkSupport() {
    (void)env_.resolveRoute();
}

rt::AsyncStream<RealtimeAudioEvent> RealtimeAudioService::start() {
    // Held to the end, the wait for the permission answer included, so a stop() from another
    // thread takes effect after this start rather than in the middle of it.
    std::lock_guard lifecycle(lifecycleMutex_);
    stopLocked();
    if (!env_.requestMicrophoneAccess || !env_.requestMicrophoneAccess())
        throw RealtimeAudioClientError(RealtimeAudioClientError::Kind::permissionDenied);

    // The stream is in place before the engine exists, because makeEngine also starts it: an event
    // emitted before makeEngine returns would otherwise find no continuation and be lost.
    auto [stream, continuation] = rt::AsyncStream<RealtimeAudioEvent>::makeStream();
    {
        std::lock_guard lock(eventMutex_);
        continuation_ = continuation;
    }
    auto dropStream = [this] {
        std::lock_guard lock(eventMutex_);
        continuation_.reset();
    };
    std::shared_ptr<RealtimeAudioEngineControl> engine;
    try {
        RealtimeAudioRoute route = env_.resolveRoute();
        // The service owns the engine and the engine owns this sink; a strong reference here would
        // form a cycle and neither would be destroyed.
        std::weak_ptr<RealtimeAudioService> weak = weak_from_this();
        // The sink is the FIFO's entry: the engine's order is the stream's order.
        engine = env_.makeEngine(route, [weak](RealtimeAudioEvent event) {
            if (auto self = weak.lock()) self->handleEngineEvent(std::move(event));
        });
        if (!engine)
            throw RealtimeAudioClientError(RealtimeAudioClientError::Kind::audioEngineFailure,
                                           "Realtime mode could not start its audio engine.");
    } catch (...) {
        dropStream();
        throw;
    }
    rt::Instant startedAt = env_.clock->now();
    {
        std::lock_guard lock(stateMutex_);
        engine_ = std::move(engine);
    }
    startDurationTimer(startedAt);
    return std::move(stream);
}

void RealtimeAudioService::stop() {
    std::lock_guard lifecycle(lifecycleMutex_);
    stopLocked();
}

// Requires lifecycleMutex_. The handles are moved out under stateMutex_ and worked on after it is
// released, so isRunning() and the forwarding calls see an idle service at once instead of waiting
// for the join.
void RealtimeAudioService::stopLocked() {
    std::optional<rt::TaskHandle<void>> tick;
    std::shared_ptr<RealtimeAudioEngineControl> engine;
    {
        std::lock_guard lock(stateMutex_);
        tick = std::exchange(durationTask_, std::nullopt);
        engine = std::exchange(engine_, nullptr);
    }
    if (tick) {
        tick->cancel();
        // Joined with eventMutex_ not held, since the tick takes that lock to yield and would
        // otherwise deadlock with this wait. After it, no duration event can reach the stream of a
        // later start.
        tick->join();
    }
    {
        std::lock_guard lock(eventMutex_);
        if (continuation_) continuation_->finish();
        continuation_.reset();
    }
    if (engine) engine->stop();
}

bool RealtimeAudioService::isRunning() const {
    std::lock_guard lock(stateMutex_);
    return engine_ != nullptr;
}

// Hands out a shared reference, so a forwarding call runs without stateMutex_ and the engine
// outlives it even if stop() drops engine_ meanwhile.
std::shared_ptr<RealtimeAudioEngineControl> RealtimeAudioService::engine() const {
    std::lock_guard lock(stateMutex_);
    return engine_;
}

void RealtimeAudioService::beginUserTurn() {
    if (auto e = engine()) e->beginUserTurn();
}
void RealtimeAudioService::endUserTurn() {
    if (auto e = engine()) e->endUserTurn();
}
void RealtimeAudioService::enqueueAssistantAudio(const std::string& pcm,
                                                 std::optional<std::string> itemId,
                                                 std::optional<std::string> responseId) {
    if (auto e = engine()) e->enqueueAssistantAudio(pcm, std::move(itemId), std::move(responseId));
}
void RealtimeAudioService::markAssistantResponseFinished() {
    if (auto e = engine()) e->markAssistantResponseFinished();
}
void RealtimeAudioService::stopAssistantPlayback() {
    if (auto e = engine()) e->stopAssistantPlayback();
}

void RealtimeAudioService::handleEngineEvent(RealtimeAudioEvent event) {
    if (auto* finished = std::get_if<RealtimeAudioEvent::playbackFinished>(&event.value)) {
        const auto& p = finished->value;
        serviceLogger().info("Realtime audio service received playbackFinished itemId=" +
                             (p ? p->itemId : std::string("nil")) +
                             " audioEndMs=" + std::to_string(p ? p->audioEndMs : 0));
    }
    std::lock_guard lock(eventMutex_);
    if (continuation_) continuation_->yield(std::move(event));
}

void RealtimeAudioService::startDurationTimer(rt::Instant startedAt) {
    std::weak_ptr<RealtimeAudioService> weak = weak_from_this();
    std::shared_ptr<rt::Clock> clock = env_.clock;
    auto task = rt::Task::detached([weak, clock, startedAt] {
        try {
            for (;;) {
                clock->sleep(kDurationTick);
                // Upgraded only after the sleep, so a sleeping tick does not keep the service
                // alive. If this becomes the last reference, the service is destroyed here; the
                // lock below is declared later and so is released first, which the destructor
                // needs as it takes the same mutex.
                auto self = weak.lock();
                if (!self) return;
                // Measured from the start rather than summed per tick, so late wake-ups do not add
                // up: waking at 0.103 s and 0.207 s reports those values, not 0.1 and 0.2.
                double seconds = rt::toSeconds(clock->now() - startedAt);
                std::lock_guard lock(self->eventMutex_);
                if (self->continuation_)
                    self->continuation_->yield(RealtimeAudioEvent::durationUpdated{seconds});
            }
        } catch (const rt::CancellationError&) {
        }
    });
    std::lock_guard lock(stateMutex_);
    durationTask_ = std::move(task);
}

}  // namespace velto
