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

// The helpers the handlers share (RecordingHandlers.h).
namespace velto::recording {

std::string fixed2(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

std::string flag(bool b) {
    return b ? "true" : "false";
}

std::string modelNameOf(const State& s) {
    return s.currentModel ? s.currentModel->displayName : std::string("Standard");
}

bool isProcessingPhase(const State& s) {
    return s.phase.is(C::processing) || s.phase.is(C::downloadingModel);
}

bool isStale(const std::optional<rt::Uuid>& reported, const State& s) {
    return reported != s.sessionId;
}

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

E hideWindow(std::optional<rt::Uuid> sessionId) {
    auto window = rt::dependency<WindowClient>();
    return E::run([window, sessionId](rt::Send<Action>) { window.hide(true, sessionId); });
}

E resetStreaming() {
    auto transcription = rt::dependency<TranscriptionClient>();
    return E::run([transcription](rt::Send<Action>) { transcription.resetStreaming(); });
}

E closeDictation(std::optional<rt::Uuid> sessionId) {
    auto audio = rt::dependency<AudioClient>();
    auto transcription = rt::dependency<TranscriptionClient>();
    auto window = rt::dependency<WindowClient>();
    return E::run([audio, transcription, window, sessionId](rt::Send<Action>) {
        audio.cancelRecording();
        transcription.resetStreaming();
        window.hide(true, sessionId);
    });
}

E deleteRecording(std::filesystem::path url) {
    auto files = rt::dependency<FileClient>();
    return E::run([files, url = std::move(url)](rt::Send<Action>) {
        try {
            files.deleteFile(url);
        } catch (const std::exception&) {
            // Already gone, or left for the temporary folder's own clean-up.
        }
    });
}

E discardUnkeptRecording(State& s, const Settings& settings) {
    if (!s.currentAudioURL || s.persistedAudioPath ||
        (s.completedResult && settings.saveToHistory.get()))
        return E::none();
    return deleteRecording(*std::exchange(s.currentAudioURL, std::nullopt));
}

E resumePlaybackIfNeeded(State& s) {
    if (!s.playbackPauseToken) return E::none();
    auto token = *s.playbackPauseToken;
    s.playbackPauseToken.reset();
    s.playbackAutoPauseConfirmedInactive = false;
    auto media = rt::dependency<MediaPlaybackClient>();
    auto sentry = rt::dependency<SentryClient>();
    auto sid = sessionIdText(s.sessionId);
    return E::run([media, sentry, sid, token](rt::Send<Action>) {
        if (!media.isAccessibilityTrusted()) return;
        sentry.addBreadcrumb("playback.resume.attempted", "playback", {{"sessionId", sid}});
        media.resumeAfterRecording(token);
    });
}

E processingWatchdog(std::optional<rt::Uuid> sessionId) {
    auto clock = rt::dependency<rt::ContinuousClockKey>();
    return E::run([clock, sessionId](rt::Send<Action> send) {
               try {
                   clock->sleep(std::chrono::duration_cast<rt::Duration>(
                       std::chrono::duration<double>(Feature::processingWatchdogDelay)));
               } catch (const std::exception&) {
                   return;
               }
               if (rt::Task::isCancelled()) return;
               send(Feature::_processingWatchdogFired{sessionId});
           })
        .cancellable(kWatchdog, true);
}

E performTranscription(const State& s) {
    return E::send(Feature::_performTranscription{s.sessionId});
}

}  // namespace velto::recording

namespace velto {

namespace rt {
template class Effect<RecordingFeature::Action>;
template class Send<RecordingFeature::Action>;
}  // namespace rt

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
    return "unexpected_failure";
}

std::string sessionIdText(const std::optional<rt::Uuid>& id) {
    return id ? id->uuidString() : "nil";
}

bool RecordingFeature::isCancellable(const State& state) {
    using recording::C;
    return state.phase.is(C::recording) || state.phase.is(C::languageWarning) ||
           state.isStartingRecording || recording::isProcessingPhase(state);
}

std::string RecordingFeature::State::liveTranscript() const {
    if (finalTranscript.empty()) return partialTranscript;
    if (partialTranscript.empty()) return finalTranscript;
    return finalTranscript + " " + partialTranscript;
}

RecordingFeature::RecordingFeature(RecordingSettings settings) : settings_(std::move(settings)) {}

// The one visit over the action: each case goes to its handler (RecordingHandlers.h).
rt::Effect<RecordingFeature::Action> RecordingFeature::reduce(State& state,
                                                              const Action& action) const {
    using namespace recording;
    return std::visit(
        rt::overloaded{
            [&](const toggleRecording&) { return onToggleRecording(state); },
            [&](const startRecording&) { return onStartRecording(state, settings_); },
            [&](const cancelRestartConfirmation&) { return onCancelRestartConfirmation(state); },
            [&](const confirmRestart&) { return onConfirmRestart(state, settings_); },
            [&](const _audioRecordingStarted& a) { return onAudioRecordingStarted(state, a); },
            [&](const _audioRecordingFailed& a) { return onAudioRecordingFailed(state, a); },
            [&](const _playbackPauseTokenUpdated& a) {
                return onPlaybackPauseTokenUpdated(state, a);
            },
            [&](const _playbackAutoPauseConfirmedInactive& a) {
                return onPlaybackAutoPauseConfirmedInactive(state, a);
            },
            [&](const _resolvedModel& a) { return onResolvedModel(state, a); },
            [&](const _streamingSetupCompleted& a) { return onStreamingSetupCompleted(state, a); },
            [&](const _streamingSetupFailed& a) { return onStreamingSetupFailed(state, a); },
            [&](const _languageWarningDetected& a) { return onLanguageWarningDetected(state, a); },
            [&](const dismissLanguageWarning&) { return onDismissLanguageWarning(state); },
            [&](const switchToSuggestedModel&) {
                return onSwitchToSuggestedModel(state, settings_);
            },
            [&](const retryWithCurrentModel&) { return onRetryWithCurrentModel(state, settings_); },
            [&](const _audioEvent& a) { return onAudioEvent(state, a); },
            [&](const _streamingEvent& a) { return onStreamingEvent(state, a); },
            [&](const stopRecording&) { return onStopRecording(state); },
            [&](const _audioRecordingStopped& a) { return onAudioRecordingStopped(state, a); },
            [&](const _audioProcessingCompleted& a) {
                return onAudioProcessingCompleted(state, a);
            },
            [&](const cancelRecording&) { return onCancelRecording(state, settings_); },
            [&](const _performTranscription& a) {
                return onPerformTranscription(state, settings_, a);
            },
            [&](const _streamingResultReceived& a) { return onStreamingResultReceived(state, a); },
            [&](const _localModelDownloadStateChanged& a) {
                return onLocalModelDownloadStateChanged(state, a);
            },
            [&](const _processingWatchdogFired& a) { return onProcessingWatchdogFired(state, a); },
            [&](const _transcriptionFailed& a) {
                return onTranscriptionFailed(state, settings_, a);
            },
            [&](const retryTranscription&) { return onRetryTranscription(state, settings_); },
            [&](const _transcriptionCompleted& a) {
                return onTranscriptionCompleted(state, settings_, a);
            },
            [&](const _aiEditingCompleted& a) { return onAiEditingCompleted(state, settings_, a); },
            [&](const saveToHistory&) { return onSaveToHistory(state, settings_); },
            [&](const _historySaved& a) { return onHistorySaved(state, a); },
            [&](const _pasteFinished& a) { return onPasteFinished(state, a); },
            [&](const _autoDismissTimerFired& a) { return onAutoDismissTimerFired(state, a); },
            [&](const _resetState& a) { return onResetState(state, settings_, a); },
            [&](const dismissResult&) { return onDismissResult(state, settings_); },
            [&](const dismissError&) { return onDismissError(state, settings_); },
        },
        action);
}

}  // namespace velto
