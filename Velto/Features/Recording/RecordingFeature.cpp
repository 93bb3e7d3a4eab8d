/*
 * Routes each action of a dictation to its handler and supplies small helpers for those handlers.
 * The reducer changes State in place and returns an Effect; the helpers here put outward work,
 * such as deleting a file or hiding the window, inside the effect, which can report back by
 * sending another Action. They copy the clients and values they need into the closure, and make
 * their changes to State before returning it. The session id ties the steps together: an effect
 * carries the id it was built with, and isStale compares a reported id with the current one.
 */
#include "Velto/Features/Recording/RecordingFeature.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/MediaPlaybackClient.h"
#include "Velto/Features/Recording/RecordingHandlers.h"
#include "Velto/Features/Recording/WindowClient.h"
#include "Velto/System/FileClient.h"
#include "Velto/System/SentryClient.h"
#include "runtime/Clock.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

// The helpers the handlers share (RecordingHandlers.h).
namespace velto::recording {

std::string fixed2(double v) {
    return rt::text::fixedText(v, 2);
}

std::string flag(bool b) {
    return b ? "true" : "false";
}

// Falls back to "Standard" when State holds no model, so callers need no check of their own.
std::string modelNameOf(const State& s) {
    return s.currentModel ? s.currentModel->displayName : std::string("Standard");
}

// A model download counts as processing too; isCancellable relies on this to keep a dictation
// cancellable while it waits for one.
bool isProcessingPhase(const State& s) {
    return s.phase.is(C::processing) || s.phase.is(C::downloadingModel);
}

// Compares the optionals themselves: two empty ids match and are not stale, while an id against an
// empty one is. A report sent without an id is therefore accepted only while State has no session.
bool isStale(const std::optional<rt::Uuid>& reported, const State& s) {
    return reported != s.sessionId;
}

// Returns nothing when the user has diagnostics switched off. Otherwise this dictation's own
// report is preferred, and the last stored report is the fallback both when State has none and
// when encoding it throws.
std::optional<std::string> diagnosticsData(const State& s, const Settings& settings) {
    if (!settings.diagnosticsEnabled.get()) return std::nullopt;
    if (s.diagnostics) {
        try {
            return s.diagnostics->encode();
        } catch (const std::exception&) {
        }
    }
    return StreamingDiagnostics::lastReportData(false);
}

E hideWindow(const Clients& c, std::optional<rt::Uuid> sessionId) {
    // Copied out of the clients so that the closure does not hold the reference `c`, which may no
    // longer be valid when the effect runs.
    auto window = c.window;
    return E::run([window, sessionId](rt::Send<Action>) { window.hide(true, sessionId); });
}

E resetStreaming(const Clients& c) {
    auto transcription = c.transcription;
    return E::run([transcription](rt::Send<Action>) { transcription.resetStreaming(); });
}

// Does the three steps in one effect so that their order is fixed: the capture is cancelled first,
// then the streaming side is reset, and the window goes last. As separate effects they would have
// no such guarantee from this code.
E closeDictation(const Clients& c, std::optional<rt::Uuid> sessionId) {
    auto audio = c.audio;
    auto transcription = c.transcription;
    auto window = c.window;
    return E::run([audio, transcription, window, sessionId](rt::Send<Action>) {
        audio.cancelRecording();
        transcription.resetStreaming();
        window.hide(true, sessionId);
    });
}

// Takes the path by value and moves it into the closure, so the deletion does not depend on State
// still holding it.
E deleteRecording(const Clients& c, std::filesystem::path url) {
    auto files = c.files;
    return E::run([files, url = std::move(url)](rt::Send<Action>) {
        try {
            files.deleteFile(url);
        } catch (const std::exception&) {
            // Already gone, or left for the temporary folder's own clean-up.
        }
    });
}

// Deletes the audio file only if nothing else has a claim on it. It stays when there is no file,
// when a persisted path is set, when history failed to store it, or when a completed result exists
// and history saving is on. In that last case the save may still need the file, even though
// persistedAudioPath is empty.
E discardUnkeptRecording(const Clients& c, State& s, const Settings& settings) {
    if (!s.currentAudioURL || s.persistedAudioPath || s.recordingUnstored ||
        (s.completedResult && settings.saveToHistory.get()))
        return E::none();
    // Empties currentAudioURL while taking its value, so a second call finds no file and returns
    // no effect.
    return deleteRecording(c, *std::exchange(s.currentAudioURL, std::nullopt));
}

// Uses up the pause token: it is cleared in State before the effect is returned, so calling this
// from several exit paths resumes playback at most once per token.
E resumePlaybackIfNeeded(const Clients& c, State& s) {
    if (!s.playbackPauseToken) return E::none();
    auto token = *s.playbackPauseToken;
    s.playbackPauseToken.reset();
    s.playbackAutoPauseConfirmedInactive = false;
    auto media = c.media;
    auto sentry = c.sentry;
    // Turned into text now, because State may already belong to another session when the effect
    // runs.
    auto sid = sessionIdText(s.sessionId);
    return E::run([media, sentry, sid, token](rt::Send<Action>) {
        // Without the accessibility permission nothing is resumed, and no breadcrumb is left. The
        // token is already gone from State by then, so there is no later attempt.
        if (!media.isAccessibilityTrusted()) return;
        sentry.addBreadcrumb("playback.resume.attempted", "playback", {{"sessionId", sid}});
        media.resumeAfterRecording(token);
    });
}

// Waits processingWatchdogDelay, 180 seconds, and then reports the session it was started for. The
// effect is registered under kWatchdog so that it can be cancelled by that id once processing
// ends.
E processingWatchdog(const Clients& c, std::optional<rt::Uuid> sessionId) {
    auto clock = c.clock;
    return E::run([clock, sessionId](rt::Send<Action> send) {
               try {
                   clock->sleep(std::chrono::duration_cast<rt::Duration>(
                       std::chrono::duration<double>(Feature::processingWatchdogDelay)));
               } catch (const std::exception&) {
                   // An interrupted sleep ends the effect quietly; sending the action here would
                   // report a timeout that never happened.
                   return;
               }
               // Covers a sleep that returns normally although the task was cancelled meanwhile.
               if (rt::Task::isCancelled()) return;
               send(Feature::_processingWatchdogFired{sessionId});
           })
        .cancellable(kWatchdog, true);
}

// Goes through an action instead of calling the handler directly, so transcription starts in a
// reducer pass of its own, tagged with the session that is current now.
E performTranscription(const State& s) {
    return E::send(Feature::_performTranscription{s.sessionId});
}

}  // namespace velto::recording

namespace velto {

namespace rt {
// Explicit instantiation definitions: the members of both templates are compiled here for this
// action type. A program may contain only one such definition for each, so don't repeat them in
// another source file.
template class Effect<RecordingFeature::Action>;
template class Send<RecordingFeature::Action>;
}  // namespace rt

// These strings are written out as diagnostics codes, so changing one changes the recorded data,
// whereas renaming an enumerator does not.
std::string_view rawValue(StreamingSetupFailureReason reason) {
    switch (reason) {
        case StreamingSetupFailureReason::realtimePreviewDisabled:
            return "realtime_preview_disabled";
        case StreamingSetupFailureReason::modelNotStreamingCapable:
            return "model_not_streaming_capable";
        case StreamingSetupFailureReason::localModelDownloading:
            return "local_model_downloading";
        case StreamingSetupFailureReason::localModelDownloadFailed:
            return "local_model_download_failed";
        case StreamingSetupFailureReason::connectionCancelled:
            return "connection_cancelled";
        case StreamingSetupFailureReason::connectionFailed:
            return "connection_failed";
        case StreamingSetupFailureReason::unexpectedFailure:
            return "unexpected_failure";
    }
    // Reached only by a value outside the enumerators. The switch has no default label, which lets
    // compilers warn when a new enumerator lacks a case.
    return "unexpected_failure";
}

std::string sessionIdText(const std::optional<rt::Uuid>& id) {
    return id ? id->uuidString() : "nil";
}

bool RecordingFeature::isCancellable(const State& state) {
    using recording::C;
    // Start-up is a flag and not a phase, so it needs its own test; without it a dictation could
    // not be cancelled before the phase becomes recording.
    return state.phase.is(C::recording) || state.phase.is(C::languageWarning) ||
           state.isStartingRecording || recording::isProcessingPhase(state);
}

// Adds the space only when both parts have text: "Hello" and "wor" give "Hello wor", while either
// part alone comes back without a stray space. With both empty the result is empty.
std::string RecordingFeature::State::liveTranscript() const {
    if (finalTranscript.empty()) return partialTranscript;
    if (partialTranscript.empty()) return finalTranscript;
    return finalTranscript + " " + partialTranscript;
}

// Looks up each client once, here, so a dependency replaced afterwards does not reach this
// instance. The designated initializers must follow the order in which Clients declares its
// members.
RecordingFeature::RecordingFeature(RecordingSettings settings)
    : settings_(std::move(settings)),
      clients_(std::make_shared<const Clients>(Clients{
          .audio = rt::dependency<AudioClient>(),
          .transcription = rt::dependency<TranscriptionClient>(),
          .models = rt::dependency<ModelClient>(),
          .window = rt::dependency<WindowClient>(),
          .files = rt::dependency<FileClient>(),
          .storage = rt::dependency<AudioStorageClient>(),
          .history = rt::dependency<HistoryClient>(),
          .clipboard = rt::dependency<ClipboardClient>(),
          .context = rt::dependency<ContextClient>(),
          .media = rt::dependency<MediaPlaybackClient>(),
          .sentry = rt::dependency<SentryClient>(),
          .speakerLabeling = rt::dependency<SpeakerLabelingClient>(),
          .aiEditing = rt::dependency<AIEditingClient>(),
          .vocabulary = rt::dependency<VocabularyClient>(),
          .customModes = rt::dependency<CustomModeClient>(),
          .clock = rt::dependency<rt::ContinuousClockKey>(),
          .uuid = rt::dependency<rt::UuidKey>(),
      })) {}

// The one visit over the action: each case goes to its handler (RecordingHandlers.h).
rt::Effect<RecordingFeature::Action> RecordingFeature::reduce(State& state,
                                                              const Action& action) const {
    using namespace recording;
    // clients_ keeps the object alive for the length of this call only as far as `c` is concerned;
    // an effect that outlives it needs its own copies.
    const Clients& c = *clients_;
    // An Action alternative without a matching lambda fails to compile, so a new action has to be
    // added here too. The lambdas must all return the same effect type, as std::visit requires.
    return std::visit(
        rt::overloaded{
            [&](const toggleRecording&) { return onToggleRecording(state); },
            [&](const startRecording&) { return onStartRecording(state, c, settings_); },
            [&](const cancelRestartConfirmation&) { return onCancelRestartConfirmation(state); },
            [&](const confirmRestart&) { return onConfirmRestart(state, c, settings_); },
            [&](const _audioRecordingStarted& a) { return onAudioRecordingStarted(state, a); },
            [&](const _audioRecordingFailed& a) { return onAudioRecordingFailed(state, c, a); },
            [&](const _playbackPauseTokenUpdated& a) {
                return onPlaybackPauseTokenUpdated(state, c, a);
            },
            [&](const _playbackAutoPauseConfirmedInactive& a) {
                return onPlaybackAutoPauseConfirmedInactive(state, a);
            },
            [&](const _resolvedModel& a) { return onResolvedModel(state, a); },
            [&](const _streamingSetupCompleted& a) {
                return onStreamingSetupCompleted(state, c, a);
            },
            [&](const _streamingSetupFailed& a) { return onStreamingSetupFailed(state, c, a); },
            [&](const _languageWarningDetected& a) { return onLanguageWarningDetected(state, a); },
            [&](const dismissLanguageWarning&) { return onDismissLanguageWarning(state, c); },
            [&](const switchToSuggestedModel&) {
                return onSwitchToSuggestedModel(state, settings_);
            },
            [&](const retryWithCurrentModel&) { return onRetryWithCurrentModel(state, settings_); },
            [&](const _audioEvent& a) { return onAudioEvent(state, c, a); },
            [&](const _streamingEvent& a) { return onStreamingEvent(state, a); },
            [&](const stopRecording&) { return onStopRecording(state, c); },
            [&](const _audioRecordingStopped& a) { return onAudioRecordingStopped(state, c, a); },
            [&](const _audioProcessingCompleted& a) {
                return onAudioProcessingCompleted(state, c, a);
            },
            [&](const cancelRecording&) { return onCancelRecording(state, c, settings_); },
            [&](const _performTranscription& a) {
                return onPerformTranscription(state, c, settings_, a);
            },
            [&](const _streamingResultReceived& a) { return onStreamingResultReceived(state, a); },
            [&](const _localModelDownloadStateChanged& a) {
                return onLocalModelDownloadStateChanged(state, c, a);
            },
            [&](const _processingWatchdogFired& a) {
                return onProcessingWatchdogFired(state, c, a);
            },
            [&](const _transcriptionFailed& a) {
                return onTranscriptionFailed(state, c, settings_, a);
            },
            [&](const retryTranscription&) { return onRetryTranscription(state, c, settings_); },
            [&](const _transcriptionCompleted& a) {
                return onTranscriptionCompleted(state, c, settings_, a);
            },
            [&](const _aiEditingCompleted& a) {
                return onAiEditingCompleted(state, c, settings_, a);
            },
            [&](const saveToHistory&) { return onSaveToHistory(state, c, settings_); },
            [&](const _historySaved& a) { return onHistorySaved(state, c, a); },
            [&](const _pasteFinished& a) { return onPasteFinished(state, a); },
            [&](const _autoDismissTimerFired& a) { return onAutoDismissTimerFired(state, c, a); },
            [&](const _resetState& a) { return onResetState(state, c, settings_, a); },
            [&](const dismissResult&) { return onDismissResult(state, c, settings_); },
            [&](const dismissError&) { return onDismissError(state, c, settings_); },
        },
        action);
}

}  // namespace velto
