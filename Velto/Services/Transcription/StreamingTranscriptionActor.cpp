/*
 * Runs one live transcription session at a time over a local or a server engine and turns the
 * engine's callbacks into a stream of events. startStreaming() tears down the previous session,
 * binds the new engine's observers to a fresh stream and starts the engine;
 * processStreamingAudio() then feeds it until stopStreaming() collects the text or
 * resetStreaming() discards it. The session fields are shared under mutex_, and the methods copy
 * or take them out under the lock and call the engine outside it. session_ goes up at each change
 * of session, so that a slower step can tell that its session is over. Server sessions also carry
 * a diagnostics recorder, guarded by a mutex of its own.
 */
#include "Velto/Services/Transcription/StreamingTranscriptionActor.h"

#include <charconv>
#include <cmath>

#include "Velto/Services/Streaming/StreamingTranscriptionService.h"
#include "runtime/Text.h"

namespace velto {

namespace {

using Event = StreamingEvent;
using State = ClientStreamingConnectionState;
using Kind = StreamingConnectionState::Kind;

// Folds the engine's detailed states into four. The three steps before running all read as
// connecting, while idle counts as connected, the state startStreaming() also announces once the
// engine has started.
State clientState(const StreamingConnectionState& s) {
    switch (s.kind) {
        case Kind::runStarting:
        case Kind::connecting:
        case Kind::awaitingWelcome:
            return State::connecting;
        case Kind::running:
            return State::running;
        case Kind::idle:
            return State::connected;
        case Kind::runStopping:
        case Kind::failed:
        case Kind::disconnected:
            return State::disconnected;
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can point out a kind added later.
    return State::disconnected;
}

// What an unread event holds; each also counts a fixed share, so that a flood of small events is
// bounded as one of large ones.
std::size_t eventWeight(const Event& e) {
    std::size_t text = 0;
    // At most one of the three matches. The other kinds hold just a flag or a state and weigh the
    // fixed 1024.
    if (auto* p = std::get_if<Event::partialTranscriptUpdated>(&e.value)) text = p->text.size();
    if (auto* f = std::get_if<Event::finalTranscriptUpdated>(&e.value)) text = f->text.size();
    if (auto* f = std::get_if<Event::error>(&e.value)) text = f->message.size();
    return 1024 + text;
}

// Past this much unread, a server sends faster than the dictation shows (its reader waits on the
// main thread for each event): a new event then replaces the unread ones of its kind. Each kind
// sets one value of the dictation (a final also clears the partial, which a later final does
// again), so what the reader ends with is unchanged; only values it would have shown for a
// moment are skipped.
constexpr std::size_t kCoalesceAboveUnreadBytes = 256 * 1024;

void yieldEvent(const rt::AsyncStream<Event>::Continuation& continuation, Event event) {
    // Counts what is unread before this event. 256 flag events weigh 256 * 1024, which is no
    // longer below the limit, so the next event takes the superseding path.
    if (continuation.bufferedWeight() < kCoalesceAboveUnreadBytes) {
        continuation.yield(std::move(event));
        return;
    }
    const auto kind = event.value.index();
    continuation.yieldSuperseding(
        std::move(event), [kind](const Event& unread) { return unread.value.index() == kind; });
}

}  // namespace

// The object has to be owned by a shared_ptr: startStreaming() hands weak_from_this() to the
// stream's termination handler, which would find nothing to lock otherwise.
std::shared_ptr<StreamingTranscriptionActor> StreamingTranscriptionActor::make(
    Environment environment) {
    return std::shared_ptr<StreamingTranscriptionActor>(
        new StreamingTranscriptionActor(std::move(environment)));
}

StreamingTranscriptionActor::StreamingTranscriptionActor(Environment environment)
    : env_(std::move(environment)) {
    if (!env_.clock) env_.clock = rt::ContinuousClock::shared();
    // Filled in here because startStreaming() calls it unchecked, and calling an empty
    // std::function throws.
    if (!env_.networkType) env_.networkType = [] { return std::string("unknown"); };
}

// Shortest text that reads back as the same value, whatever the locale, and always marked as a
// fraction: 2 gives "2.0", 2.5 stays "2.5", and a form with an exponent is left alone. Infinities
// and NaN get no ".0".
std::string StreamingTranscriptionActor::decimal(double value) {
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

rt::AsyncStream<StreamingEvent> StreamingTranscriptionActor::startStreaming(
    const StreamingConfig& config) {
    // Comes first so that the old engine is reset and its stream finished before a new engine is
    // made.
    tearDownSession();

    // The cast gives both branches of the conditional the same pointer type.
    auto engine = config.useLocalStreaming
                      ? env_.makeLocalEngine(config)
                      : std::static_pointer_cast<StreamingTranscriptionProvider>(
                            env_.makeServerEngine(config));
    const auto networkType = env_.networkType();

    std::shared_ptr<Diagnostics> diagnostics;
    if (!config.useLocalStreaming) {
        StreamingDiagnosticsRecorder::Setup setup;
        setup.modelId = config.modelId.empty() ? "default" : config.modelId;
        setup.sampleRate = config.sampleRate;
        setup.language = config.language;
        setup.networkType = networkType;
        setup.terminationTimeoutSeconds =
            StreamingTranscriptionService::streamingTerminationTimeout(config.modelId,
                                                                       config.sampleRate);
        setup.appVersion = env_.appVersion;
        setup.appBuild = env_.appBuild;
        diagnostics = std::shared_ptr<Diagnostics>(
            new Diagnostics{{}, StreamingDiagnosticsRecorder(setup, env_.clock)});
        // No lock is needed yet: the recorder is not shared until it is stored in diagnostics_
        // below.
        diagnostics->recorder.recordEvent("model_resolved", "modelId=" + config.modelId);
        diagnostics->recorder.recordEvent("streaming_mode_selected",
                                          "provider=cloud useLocalStreaming=false");
    }

    // The stream itself drops nothing; eventWeight feeds bufferedWeight(), by which yieldEvent()
    // decides when to replace unread events.
    auto [stream, continuation] =
        rt::AsyncStream<Event>::makeStream(rt::BufferingPolicy::unbounded(), eventWeight);
    std::vector<rt::Subscription> subscriptions;
    std::uint64_t session;
    {
        // Published in one step, so a concurrent audio buffer or stop sees the engine, recorder
        // and sample rate of the same session.
        std::lock_guard lock(mutex_);
        session = ++session_;
        networkType_ = networkType;
        streamingService_ = engine;
        diagnostics_ = diagnostics;
        eventContinuation_ = continuation;
        sessionSampleRate_ = config.sampleRate;
    }
    // Bound before engine->start(), so that what the engine reports while starting already reaches
    // the stream.
    bindProvider(engine, continuation, diagnostics, subscriptions);
    {
        std::lock_guard lock(mutex_);
        // If another start, stop or reset came in between, the subscriptions are not stored and
        // end with this function's local vector.
        if (session_ == session)
            for (auto& s : subscriptions) cancellables_.push_back(std::move(s));
    }
    // The consumer's end drops the subscriptions of its session; the engine is left alone.
    continuation.onTermination([weak = weak_from_this(), session](rt::StreamTermination) {
        auto self = weak.lock();
        if (!self) return;
        std::vector<rt::Subscription> dropped;
        {
            std::lock_guard lock(self->mutex_);
            if (self->session_ == session) dropped = std::move(self->cancellables_);
            self->cancellables_.clear();
        }
    });

    continuation.yield(Event{Event::connectionStateChanged{State::connecting}});
    if (diagnostics) {
        std::lock_guard lock(diagnostics->mutex);
        diagnostics->recorder.connectionTimeline.connectingAtMs = diagnostics->recorder.nowMs();
    }
    engine->start();  // a failure leaves the session in place until the next teardown
    // Not reached when start() throws, so a failed start announces connecting but never connected
    // from here, and wsOpenAtMs stays unset.
    continuation.yield(Event{Event::connectionStateChanged{State::connected}});
    if (diagnostics) {
        std::lock_guard lock(diagnostics->mutex);
        diagnostics->recorder.connectionTimeline.wsOpenAtMs = diagnostics->recorder.nowMs();
    }
    return stream;
}

void StreamingTranscriptionActor::bindProvider(
    const std::shared_ptr<StreamingTranscriptionProvider>& engine,
    const rt::AsyncStream<StreamingEvent>::Continuation& continuation,
    const std::shared_ptr<Diagnostics>& diagnostics, std::vector<rt::Subscription>& into) {
    // Held weakly, so the observers do not keep a finished session's recorder alive. For a local
    // session the pointer is null and withRecorder does nothing.
    std::weak_ptr<Diagnostics> weakDiagnostics = diagnostics;
    auto withRecorder = [weakDiagnostics](auto&& fn) {
        if (auto d = weakDiagnostics.lock()) {
            std::lock_guard lock(d->mutex);
            fn(d->recorder);
        }
    };

    into.push_back(
        engine->observePartialTranscript([continuation, withRecorder](const std::string& text) {
            withRecorder([](StreamingDiagnosticsRecorder& r) { r.counters.partialUpdates += 1; });
            yieldEvent(continuation, Event{Event::partialTranscriptUpdated{text}});
        }));
    into.push_back(engine->observeEouDetected(
        [continuation](bool flag) { yieldEvent(continuation, Event{Event::eouDetected{flag}}); }));

    // An engine of another type has no Values to observe; its stream carries partial text,
    // eouDetected flags and the two states sent by startStreaming().
    auto cloud = std::dynamic_pointer_cast<CloudStreamingProvider>(engine);
    if (!cloud) return;
    into.push_back(cloud->observeValues(
        [continuation, withRecorder,
         last = std::make_shared<std::optional<CloudStreamingProvider::Values>>()](
            const CloudStreamingProvider::Values& v) {
            // Each call brings a full snapshot, so only members that differ from the last one
            // become events; in the first snapshot every member counts as changed. The previous
            // snapshot sits behind a shared_ptr because copies of the callback must compare
            // against the same one.
            auto& previous = *last;
            auto changed = [&](auto member) {
                return !previous || (*previous).*member != v.*member;
            };
            using V = CloudStreamingProvider::Values;
            // An emptied transcript sends nothing but is still remembered, so "hi", "", "hi" gives
            // two events.
            if (changed(&V::finalTranscript) && !v.finalTranscript.empty()) {
                auto count = static_cast<std::int64_t>(rt::text::graphemeCount(v.finalTranscript));
                withRecorder(
                    [&](StreamingDiagnosticsRecorder& r) { r.recordFinalTranscript(count); });
                yieldEvent(continuation, Event{Event::finalTranscriptUpdated{v.finalTranscript}});
            }
            if (changed(&V::vadSpeechDetected))
                yieldEvent(continuation, Event{Event::vadSpeechDetected{v.vadSpeechDetected}});
            if (changed(&V::connectionUnstable)) {
                // Both edges go to the stream, but only the turn to unstable is logged.
                if (v.connectionUnstable)
                    withRecorder([](StreamingDiagnosticsRecorder& r) {
                        r.recordEvent("connection_unstable");
                    });
                yieldEvent(continuation, Event{Event::connectionUnstable{v.connectionUnstable}});
            }
            if (changed(&V::connectionState)) {
                // Compared and stamped by the engine's own state, before clientState() folds it:
                // going from runStarting to awaitingWelcome sets two times and sends connecting
                // twice.
                withRecorder([&](StreamingDiagnosticsRecorder& r) {
                    if (v.connectionState.is(Kind::runStarting))
                        r.connectionTimeline.runStartedAtMs = r.nowMs();
                    if (v.connectionState.is(Kind::awaitingWelcome))
                        r.connectionTimeline.welcomeAtMs = r.nowMs();
                });
                yieldEvent(continuation,
                           Event{Event::connectionStateChanged{clientState(v.connectionState)}});
            }
            // A cleared error sends nothing, yet it is remembered, so the same message is reported
            // again if it comes back.
            if (v.error && changed(&V::error)) {
                withRecorder([&](StreamingDiagnosticsRecorder& r) {
                    r.recordEvent("streaming_error", *v.error);
                });
                yieldEvent(continuation, Event{Event::error{*v.error}});
            }
            // Must stay last, since the comparisons above read the previous snapshot.
            previous = v;
        }));
}

void StreamingTranscriptionActor::processStreamingAudio(
    std::shared_ptr<const platform::audio::PcmBuffer> buffer) {
    std::shared_ptr<StreamingTranscriptionProvider> engine;
    std::shared_ptr<Diagnostics> diagnostics;
    int rate;
    {
        // Only copies are taken under the lock; the shared_ptr keeps the engine alive through
        // processAudio() even if the session ends meanwhile. Without a session the buffer is
        // dropped.
        std::lock_guard lock(mutex_);
        engine = streamingService_;
        diagnostics = diagnostics_;
        rate = sessionSampleRate_;
    }
    if (diagnostics && buffer) {
        // Counted as the 16-bit mono bytes the session sends at its own rate, the unit the
        // report reads the audio duration in.
        const double captureRate = buffer->sampleRate() > 0 ? buffer->sampleRate() : rate;
        // 4800 frames captured at 48000 Hz for a 16000 Hz session are 1600 samples, so 3200 bytes.
        // Rounding comes before the doubling, which keeps the count in whole samples, and the
        // product is formed as a double, so it cannot overflow an integer.
        const auto bytes = static_cast<std::int64_t>(std::llround(
                               static_cast<double>(buffer->frameLength()) * rate / captureRate)) *
                           2;
        std::lock_guard lock(diagnostics->mutex);
        diagnostics->recorder.recordAudioBuffer(bytes);
    }
    if (engine) engine->processAudio(std::move(buffer));
}

std::optional<StreamingDiagnostics> StreamingTranscriptionActor::finishDiagnostics(
    const std::shared_ptr<Diagnostics>& diagnostics, const CloudStreamingProvider::Values& v) {
    // Local sessions have no recorder and so give no report.
    if (!diagnostics) return std::nullopt;
    StreamingDiagnostics report;
    {
        std::lock_guard lock(diagnostics->mutex);
        auto& r = diagnostics->recorder;
        r.counters.bufferedChunksDropped = v.droppedAudioChunks;
        r.recordPreRunFlushStart(v.preRunBufferPeakChunks);
        r.recordPreRunFlushEnd();
        if (v.lastTerminationInfo)
            r.recordEvent("termination", "reason=" + v.lastTerminationInfo->reason + " duration=" +
                                             decimal(v.lastTerminationInfo->audioDurationSec));
        if (v.lastRunStats)
            r.recordEvent("server_stats",
                          "audioBytes=" + std::to_string(v.lastRunStats->totalAudioBytes) +
                              " droppedBytes=" + std::to_string(v.lastRunStats->droppedAudioBytes) +
                              " providerConnectedMs=" +
                              std::to_string(v.lastRunStats->providerConnectedMs.value_or(0)));
        report = r.makeReport();
    }
    // Saved after the recorder's lock is released; the report is a separate copy by then.
    StreamingDiagnostics::saveLast(report, env_.defaults);
    return report;
}

StreamingResult StreamingTranscriptionActor::stopStreaming() {
    std::shared_ptr<StreamingTranscriptionProvider> engine;
    std::shared_ptr<Diagnostics> diagnostics;
    {
        // The session is only copied, not taken: while the engine stops, its last events still
        // reach the stream.
        std::lock_guard lock(mutex_);
        engine = streamingService_;
        diagnostics = diagnostics_;
    }
    if (!engine) return StreamingResult{};

    StreamingResult result;
    result.text = engine->stop();  // a failure leaves the session open
    result.wasEdited = engine->wasEdited();
    if (auto cloud = std::dynamic_pointer_cast<CloudStreamingProvider>(engine)) {
        // Read after stop(), so it includes what arrived while stopping.
        auto values = cloud->values();
        // An empty list is left out, so segments is either absent or has entries.
        if (!values.accumulatedSegments.empty()) result.segments = values.accumulatedSegments;
        result.diagnostics = finishDiagnostics(diagnostics, values);
    }

    std::optional<rt::AsyncStream<StreamingEvent>::Continuation> continuation;
    std::vector<rt::Subscription> subscriptions;
    {
        std::lock_guard lock(mutex_);
        // A start or reset during engine->stop() leaves another engine or none here; those fields
        // are then not ours to clear, but the caller still gets the text.
        if (streamingService_ == engine) {
            continuation = std::exchange(eventContinuation_, std::nullopt);
            subscriptions = std::move(cancellables_);
            cancellables_.clear();
            streamingService_.reset();
            diagnostics_.reset();
            ++session_;
        }
    }
    // Done outside mutex_, because the termination handler set in startStreaming() locks it and
    // std::mutex is not recursive.
    if (continuation) continuation->finish();
    subscriptions.clear();
    return result;
}

void StreamingTranscriptionActor::resetStreaming() {
    tearDownSession();
}

// Call without holding mutex_. Everything is taken out in one locked step, so a second call finds
// nothing left to finish or reset.
void StreamingTranscriptionActor::tearDownSession() {
    std::shared_ptr<StreamingTranscriptionProvider> engine;
    std::shared_ptr<Diagnostics> diagnostics;
    std::optional<rt::AsyncStream<StreamingEvent>::Continuation> continuation;
    std::vector<rt::Subscription> subscriptions;
    {
        std::lock_guard lock(mutex_);
        engine = std::exchange(streamingService_, nullptr);
        diagnostics = std::exchange(diagnostics_, nullptr);
        continuation = std::exchange(eventContinuation_, std::nullopt);
        subscriptions = std::move(cancellables_);
        cancellables_.clear();
        ++session_;
    }
    // An abandoned server session still leaves a report, marked by this event. After a successful
    // stopStreaming() diagnostics_ is already empty, so the finished report is not overwritten
    // here.
    if (diagnostics) {
        StreamingDiagnostics report;
        {
            std::lock_guard lock(diagnostics->mutex);
            diagnostics->recorder.recordEvent("streaming_reset");
            report = diagnostics->recorder.makeReport();
        }
        StreamingDiagnostics::saveLast(report, env_.defaults);
    }
    // The stream is finished and the observers dropped before the reset, so state changes caused
    // by the reset are not shown as events of the old session.
    if (continuation) continuation->finish();
    subscriptions.clear();
    if (engine) engine->reset();
}

}  // namespace velto
