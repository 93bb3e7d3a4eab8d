// Starting a dictation: the shortcut, the start with its capture and streaming set-up, the
// restart confirmation, and the media pause while recording.
#include <chrono>
#include <exception>
#include <utility>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/MediaPlaybackClient.h"
#include "Velto/Features/Recording/RecordingHandlers.h"
#include "Velto/Features/Recording/WindowClient.h"
#include "Velto/System/ClipboardClient.h"
#include "Velto/System/ContextClient.h"
#include "Velto/System/SentryClient.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"

namespace velto::recording {

namespace {

bool hasEnded(const State& s) {
    return s.phase.is(C::idle) || s.phase.is(C::completed) || s.phase.is(C::error);
}

// A new dictation's state: every trace of the one before is gone.
void beginDictation(const Clients& c, State& s) {
    s.isStartingRecording = true;
    s.phase = core::RecordingPhase::recording();
    s.duration = 0;
    s.partialTranscript.clear();
    s.finalTranscript.clear();
    s.completedResult.reset();
    s.completedModelID.reset();
    s.errorMessage.reset();
    s.failure.reset();
    s.languageWarning.reset();
    s.eouDetected = s.vadSpeechDetected = s.connectionUnstable = false;
    s.showMinimalPastedIndicator = s.restartConfirmationPending = false;
    s.isStreamingMode = s.streamingSetupFinished = false;
    s.audioProcessingCompleted = s.audioFileSaved = s.transcriptionTriggered = false;
    s.audioProcessingDuration = 0;
    s.supportsStreamingOutput = s.isConnecting = false;
    s.currentAudioURL.reset();
    s.persistedAudioPath.reset();
    s.recordingUnstored = false;
    s.sessionId = c.uuid();
    s.currentModel.reset();
    s.wasNativeEdited = false;
    s.segments.reset();
    s.diarizedUtterances.reset();
    s.diarizationJobId.reset();
    s.diagnostics.reset();
}

// Pauses the media that plays, when the user asked for it and the system allows it.
void pausePlayback(const Clients& c, const std::string& sid, const rt::Send<Action>& send) {
    if (!c.media.isAccessibilityTrusted()) {
        c.sentry.addBreadcrumb("playback.pause.blocked", "playback",
                               {{"sessionId", sid}, {"reason", "not_trusted"}});
    } else if (!c.media.isSystemAudioActive()) {
        c.sentry.addBreadcrumb("playback.pause.blocked", "playback",
                               {{"sessionId", sid}, {"reason", "audio_inactive"}});
    } else {
        c.sentry.addBreadcrumb("playback.pause.attempted", "playback", {{"sessionId", sid}});
        if (auto token = c.media.pauseForRecording())
            send(Feature::_playbackPauseTokenUpdated{token});
    }
}

// Forwards what the microphone reports until capture ends; gives the last duration it reported.
double forwardCapture(AudioEventStream& stream, const TranscriptionClient& transcription,
                      const rt::Send<Action>& send) {
    double lastDuration = 0;
    while (auto event = stream.next()) {
        // Captured audio goes straight to the transcription: the state keeps nothing of it, and
        // a wait for the main thread per buffer (a hundred a second) left the levels and the
        // duration behind the microphone, so a stop could judge a long recording by a stale,
        // too short duration.
        if (auto* b = std::get_if<AudioEvent::buffer>(&event->value)) {
            transcription.processStreamingAudio(b->data.buffer);
            continue;
        }
        send(Feature::_audioEvent{*event});
        if (auto* d = std::get_if<AudioEvent::duration>(&event->value)) lastDuration = d->seconds;
    }
    return lastDuration;
}

// Shows the HUD, opens the microphone and the streaming set-up beside it, and forwards capture
// until it ends.
E captureDictation(const Clients& c, std::string sid, StreamingSetupRequest setup,
                   bool pauseMedia) {
    return E::run([c, sid, setup, pauseMedia](rt::Send<Action> send) {
        c.sentry.addBreadcrumb("recording.start", "recording",
                               {{"sessionId", sid},
                                {"modelId", setup.selectedModelID},
                                {"language", setup.language},
                                {"realtimePreview", flag(setup.realtimePreviewEnabled)}});
        bool focused = c.clipboard.isTextFieldFocused();
        auto captured = c.context.captureContext();
        if (pauseMedia) pausePlayback(c, sid, send);
        // A start cancelled meanwhile must never show the HUD or open the microphone.
        if (send.isCancelled()) return;
        c.audio.warmup();
        if (send.isCancelled()) return;
        c.window.show();
        if (send.isCancelled()) return;
        AudioEventStream stream;
        try {
            stream = c.audio.startRecording();
        } catch (const std::exception& e) {
            send(Feature::_audioRecordingFailed{rt::describe(e)});
            return;
        }
        if (send.isCancelled()) {
            c.audio.cancelRecording();
            return;
        }
        send(Feature::_audioRecordingStarted{captured, focused});
        auto streaming = rt::Task::detached([setup, send, t = c.transcription, m = c.models] {
            runStreamingSetup(setup, send, t, m);
        });
        double lastDuration = forwardCapture(stream, c.transcription, send);
        send(Feature::_audioProcessingCompleted{lastDuration});
        streaming.join();
    });
}

// Reports a capture that failed and releases what it may still hold.
E reportCaptureFailure(const Clients& c, std::string message, std::optional<rt::Uuid> sessionId) {
    auto sentry = c.sentry;
    auto window = c.window;
    auto audio = c.audio;
    auto transcription = c.transcription;
    return E::run([sentry, window, audio, transcription, sessionId,
                   message = std::move(message)](rt::Send<Action>) {
        sentry.captureMessage("audio.recording.failed", SentryLogLevel::error,
                              {{"sessionId", sessionIdText(sessionId)}, {"error", message}});
        // A capture that failed to stop may still hold the microphone.
        audio.cancelRecording();
        transcription.resetStreaming();
        window.hide(true, sessionId);
    });
}

// Marks the media pause as holding once the system's audio has stayed quiet after it.
E confirmPlaybackPause(const Clients& c, PauseToken token) {
    auto clock = c.clock;
    auto media = c.media;
    return E::run([clock, media, token](rt::Send<Action> send) {
        try {
            clock->sleep(std::chrono::milliseconds(350));
        } catch (const std::exception&) {
        }
        if (!media.isSystemAudioActive()) send(Feature::_playbackAutoPauseConfirmedInactive{token});
    });
}

}  // namespace

E onToggleRecording(State& state) {
    if (state.isStartingRecording) return E::send(Feature::cancelRecording{});
    if (state.phase.is(C::recording)) return E::send(Feature::stopRecording{});
    if (hasEnded(state)) return E::send(Feature::startRecording{});
    if (state.phase.is(C::languageWarning)) return E::none();
    if (state.restartConfirmationPending) return E::send(Feature::confirmRestart{});
    state.restartConfirmationPending = true;
    return E::none();
}

E onStartRecording(State& state, const Clients& c, const Settings& settings) {
    if (state.isStartingRecording || !hasEnded(state)) return E::none();
    auto discardPrevious = discardUnkeptRecording(c, state, settings);
    beginDictation(c, state);
    StreamingSetupRequest setup{settings.selectedModelID.get(), settings.spokenLanguage(),
                                settings.realtimePreviewEnabled.get()};
    auto capture = captureDictation(c, sessionIdText(state.sessionId), std::move(setup),
                                    settings.pausePlaybackDuringRecording.get());
    return E::merge(
        std::move(discardPrevious),
        E::concatenate(E::cancel(kAutoDismiss), capture.cancellable(kAudioRecording, true)));
}

E onCancelRestartConfirmation(State& state) {
    state.restartConfirmationPending = false;
    return E::none();
}

E onConfirmRestart(State& state, const Clients& c, const Settings& settings) {
    bool wasCompleted = state.phase.is(C::completed);
    bool save = settings.saveToHistory.get();
    state.restartConfirmationPending = false;
    // A restart confirmed while processing abandons that processing; the new recording's guard
    // admits only an ended dictation.
    if (isProcessingPhase(state)) state.phase = core::RecordingPhase::idle();
    auto cleanup = E::merge(E::cancel(kTranscription), E::cancel(kAutoDismiss),
                            E::cancel(kWatchdog), resetStreaming(c));
    if (wasCompleted && save)
        return E::concatenate(E::send(Feature::saveToHistory{}), cleanup,
                              E::send(Feature::startRecording{}));
    return E::concatenate(cleanup, E::send(Feature::startRecording{}));
}

E onAudioRecordingStarted(State& state, const Feature::_audioRecordingStarted& a) {
    state.isStartingRecording = false;
    // A stop that came while capture was starting (a quick push-to-talk press) has moved the
    // dictation on to processing already; back in recording, its file would be taken for an
    // abandoned one and the HUD would listen to a stopped microphone until the next press.
    if (!isProcessingPhase(state)) state.phase = core::RecordingPhase::recording();
    state.capturedContext = a.context;
    state.textFieldWasFocused = a.textFieldWasFocused;
    return E::none();
}

E onAudioRecordingFailed(State& state, const Clients& c, const Feature::_audioRecordingFailed& a) {
    auto resume = resumePlaybackIfNeeded(c, state);
    state.isStartingRecording = false;
    state.phase = core::RecordingPhase::error();
    state.errorMessage = a.message;
    state.failure = classifyRecordingFailure(a.message);
    return E::merge(
        E::cancel(kWatchdog), resume,
        reportCaptureFailure(c, a.message, state.sessionId).cancellable(kAudioRecording));
}

E onPlaybackPauseTokenUpdated(State& state, const Clients& c,
                              const Feature::_playbackPauseTokenUpdated& a) {
    if (!a.token) return E::none();
    bool active = state.phase.is(C::recording) || state.phase.is(C::languageWarning) ||
                  state.isStartingRecording;
    state.playbackPauseToken = a.token;
    state.playbackAutoPauseConfirmedInactive = false;
    if (!active) return resumePlaybackIfNeeded(c, state);
    return confirmPlaybackPause(c, *a.token);
}

E onPlaybackAutoPauseConfirmedInactive(State& state,
                                       const Feature::_playbackAutoPauseConfirmedInactive& a) {
    if (state.playbackPauseToken == a.token) state.playbackAutoPauseConfirmedInactive = true;
    return E::none();
}

}  // namespace velto::recording
