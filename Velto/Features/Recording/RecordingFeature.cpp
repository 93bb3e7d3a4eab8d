#include "Velto/Features/Recording/RecordingFeature.h"

#include <utility>

#include "Velto/Features/Recording/RecordingHandlers.h"
#include "runtime/Store.h"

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
    using C = core::RecordingPhase::Case;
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
