// While recording: capture and streaming reports, the stop with its recorded file, and Escape.
#include <exception>
#include <utility>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Features/Recording/RecordingHandlers.h"
#include "Velto/Features/Recording/WindowClient.h"
#include "Velto/System/FileClient.h"
#include "Velto/System/SentryClient.h"
#include "runtime/Store.h"

namespace velto::recording {

namespace {

// A capture that broke while recording: an error card, with the microphone and streaming off.
E captureBroke(const Clients& c, State& state, const std::string& message) {
    auto resume = resumePlaybackIfNeeded(c, state);
    state.phase = core::RecordingPhase::error();
    state.errorMessage = message;
    state.failure = RecordingFailure{RecordingFailure::recordingFailed{message}};
    // The microphone is never left on behind an error card.
    auto audio = c.audio;
    auto transcription = c.transcription;
    return E::merge(resume, E::run([audio, transcription](rt::Send<Action>) {
                        audio.cancelRecording();
                        transcription.resetStreaming();
                    }));
}

E stopCapture(const Clients& c, std::optional<rt::Uuid> sessionId, double duration) {
    auto sentry = c.sentry;
    auto audio = c.audio;
    return E::run([sentry, audio, sid = sessionIdText(sessionId), duration](rt::Send<Action> send) {
        sentry.addBreadcrumb("recording.stop", "recording",
                             {{"sessionId", sid}, {"duration", fixed2(duration)}});
        try {
            send(Feature::_audioRecordingStopped{audio.stopRecording()});
        } catch (const std::exception& e) {
            send(Feature::_audioRecordingFailed{rt::describe(e)});
        }
    });
}

// A recording too short to hold speech: deleted, with the dictation's stream and HUD closed.
E discardShortRecording(const Clients& c, std::filesystem::path url,
                        std::optional<rt::Uuid> sessionId) {
    auto files = c.files;
    auto window = c.window;
    auto transcription = c.transcription;
    // Nothing will stop a live stream of a discarded recording: close it here.
    return E::run(
        [files, window, transcription, sessionId, url = std::move(url)](rt::Send<Action>) {
            try {
                files.deleteFile(url);
            } catch (const std::exception&) {
            }
            transcription.resetStreaming();
            window.hide(true, sessionId);
        });
}

// Whether a stopped recording is too short to keep, judged once both the file and capture's last
// duration have come (whichever is later): the file can come first, while the last durations
// are still on their way through the main thread and the capture task, and a long recording
// judged by such a stale duration was thrown away.
bool isTooShort(const State& state) {
    return state.audioFileSaved && state.audioProcessingCompleted &&
           state.duration < Feature::minimumRecordingDuration;
}

// Discards the stopped recording of a too short dictation.
E discardTooShort(const Clients& c, State& state) {
    state.phase = core::RecordingPhase::idle();
    auto url = state.currentAudioURL.value_or(std::filesystem::path());
    state.currentAudioURL.reset();  // deleted below
    return E::merge(E::cancel(kWatchdog), discardShortRecording(c, url, state.sessionId));
}

}  // namespace

E onAudioEvent(State& state, const Clients& c, const Feature::_audioEvent& a) {
    return std::visit(
        rt::overloaded{
            [&](const AudioEvent::levels& l) {
                state.audioLevels = l.values;
                return E::none();
            },
            [&](const AudioEvent::duration& d) {
                state.duration = d.seconds;
                return E::none();
            },
            [](const AudioEvent::buffer&) { return E::none(); },
            [](const AudioEvent::formatInfo&) { return E::none(); },
            [&](const AudioEvent::error& e) { return captureBroke(c, state, e.message); },
        },
        a.event.value);
}

E onStreamingEvent(State& state, const Feature::_streamingEvent& a) {
    using Ev = StreamingEvent;
    std::visit(rt::overloaded{
                   [&](const Ev::connectionStateChanged& e) {
                       state.isConnecting = e.state == Ev::ConnectionState::connecting;
                   },
                   [&](const Ev::partialTranscriptUpdated& e) { state.partialTranscript = e.text; },
                   [&](const Ev::finalTranscriptUpdated& e) {
                       state.finalTranscript = e.text;
                       state.partialTranscript.clear();
                   },
                   [&](const Ev::eouDetected& e) { state.eouDetected = e.flag; },
                   [&](const Ev::vadSpeechDetected& e) { state.vadSpeechDetected = e.flag; },
                   [&](const Ev::connectionUnstable& e) { state.connectionUnstable = e.flag; },
                   [&](const Ev::error&) { state.isStreamingMode = false; },
               },
               a.event.value);
    return E::none();
}

E onStopRecording(State& state, const Clients& c) {
    if (!state.phase.is(C::recording)) return E::none();
    state.phase = core::RecordingPhase::processing(modelNameOf(state));
    return E::merge(processingWatchdog(c, state.sessionId),
                    stopCapture(c, state.sessionId, state.duration));
}

E onAudioRecordingStopped(State& state, const Clients& c,
                          const Feature::_audioRecordingStopped& a) {
    // Escape came while the capture was being stopped: its file belongs to no dictation any
    // more, and nothing starts processing again.
    if (!isProcessingPhase(state)) return deleteRecording(c, a.url);
    auto resume = resumePlaybackIfNeeded(c, state);
    state.currentAudioURL = a.url;
    state.audioFileSaved = true;
    if (isTooShort(state)) return E::merge(resume, discardTooShort(c, state));
    state.phase = core::RecordingPhase::processing(modelNameOf(state));
    if (state.audioProcessingCompleted && state.streamingSetupFinished)
        return E::merge(resume, performTranscription(state));
    return resume;
}

E onAudioProcessingCompleted(State& state, const Clients& c,
                             const Feature::_audioProcessingCompleted& a) {
    state.audioProcessingCompleted = true;
    state.audioProcessingDuration = a.duration;
    auto sentry = c.sentry;
    SentryClient::Extras data{{"sessionId", sessionIdText(state.sessionId)},
                              {"duration", fixed2(a.duration)}};
    auto report = E::run([sentry, data](rt::Send<Action>) {
        sentry.addBreadcrumb("audio.processing.completed", "recording", data);
    });
    // The file came first and waited for this, the capture's last duration.
    if (isProcessingPhase(state) && isTooShort(state))
        return E::merge(report, discardTooShort(c, state));
    if (state.streamingSetupFinished) return E::merge(report, performTranscription(state));
    return report;
}

E onCancelRecording(State& state, const Clients& c, const Settings& settings) {
    // Escape also ends processing and model downloads; nothing is transcribed.
    if (!Feature::isCancellable(state)) return E::none();
    auto resume = resumePlaybackIfNeeded(c, state);
    auto discard = discardUnkeptRecording(c, state, settings);
    state.isStartingRecording = false;
    state.phase = core::RecordingPhase::idle();
    state.partialTranscript.clear();
    state.finalTranscript.clear();
    state.isStreamingMode = false;
    return E::merge(E::cancel(kAudioRecording), E::cancel(kStreaming), E::cancel(kWatchdog),
                    E::cancel(kTranscription), resume, std::move(discard),
                    closeDictation(c, state.sessionId));
}

}  // namespace velto::recording
