#pragma once

// The dictation reducer's handlers, one per action, grouped by phase in files of their own, and
// the helpers they share. Internal to the recording feature: RecordingFeature::reduce is the one
// place that visits the action and calls them.

#include <optional>
#include <string>

#include "Velto/Features/Recording/RecordingFeature.h"
#include "Velto/System/SentryClient.h"
#include "runtime/Effect.h"
#include "runtime/Uuid.h"

namespace velto {
namespace rt {
// Instantiated once, in RecordingFeature.cpp, instead of in every handler file.
extern template class Effect<RecordingFeature::Action>;
extern template class Send<RecordingFeature::Action>;
}  // namespace rt

namespace recording {

using Feature = RecordingFeature;
using Action = Feature::Action;
using State = Feature::State;
using E = rt::Effect<Action>;
using Settings = RecordingSettings;
using C = core::RecordingPhase::Case;
using Extras = SentryClient::Extras;

// Cancellation ids of the dictation's effects.
inline constexpr const char* kAudioRecording = "RecordingFeature.audioRecording";
inline constexpr const char* kWatchdog = "RecordingFeature.processingWatchdog";
inline constexpr const char* kAutoDismiss = "RecordingFeature.autoDismiss";
inline constexpr const char* kTranscription = "RecordingFeature.transcription";
inline constexpr const char* kStreaming = "RecordingFeature.streaming";
inline constexpr const char* kSpeakerLabeling = "RecordingFeature.speakerLabeling.";

// ---- shared helpers (RecordingFeature.cpp) ----

std::string fixed2(double v);
std::string flag(bool b);
// The name the HUD and the result give the current model.
std::string modelNameOf(const State& s);
bool isProcessingPhase(const State& s);
// A report of an earlier dictation: stale unless it names the current session.
bool isStale(const std::optional<rt::Uuid>& reported, const State& s);
// The diagnostics to attach to a report, when the user allows it.
std::optional<std::string> diagnosticsData(const State& s, const Settings& settings);

// Hides the HUD of the dictation `sessionId`.
E hideWindow(std::optional<rt::Uuid> sessionId);
// Closes any live streaming session.
E resetStreaming();
// Stops capture, closes streaming and hides the HUD: nothing of an ended dictation stays on.
E closeDictation(std::optional<rt::Uuid> sessionId);
// Deletes a recording nothing will read any more.
E deleteRecording(std::filesystem::path url);
// Deletes the captured recording of a dictation that is being left, unless a history item keeps
// it (saved, or the save of a completed dictation still under way).
E discardUnkeptRecording(State& s, const Settings& settings);
// Undoes this dictation's media pause, if any.
E resumePlaybackIfNeeded(State& s);
// Ends processing with an error if it has not finished within the watchdog's delay.
E processingWatchdog(std::optional<rt::Uuid> sessionId);
// Starts the transcription of the current dictation once its last signal has come.
E performTranscription(const State& s);

// ---- starting a dictation (StartingHandlers.cpp) ----

E onToggleRecording(State&);
E onStartRecording(State&, const Settings&);
E onCancelRestartConfirmation(State&);
E onConfirmRestart(State&, const Settings&);
E onAudioRecordingStarted(State&, const Feature::_audioRecordingStarted&);
E onAudioRecordingFailed(State&, const Feature::_audioRecordingFailed&);
E onPlaybackPauseTokenUpdated(State&, const Feature::_playbackPauseTokenUpdated&);
E onPlaybackAutoPauseConfirmedInactive(State&, const Feature::_playbackAutoPauseConfirmedInactive&);

// ---- streaming set-up and the language warning (StreamingSetupHandlers.cpp) ----

// The settings a dictation's streaming set-up was started with.
struct StreamingSetupRequest {
    std::string selectedModelID;
    std::string language;
    bool realtimePreviewEnabled = true;
};
// Resolves the model and opens live streaming when this dictation can use it, forwarding its
// events; every other outcome degrades the dictation to batch transcription after stop. Runs on
// the capture effect's own task.
void runStreamingSetup(const StreamingSetupRequest& request, const rt::Send<Action>& send,
                       const TranscriptionClient& transcription, const ModelClient& models);

E onResolvedModel(State&, const Feature::_resolvedModel&);
E onStreamingSetupCompleted(State&, const Feature::_streamingSetupCompleted&);
E onStreamingSetupFailed(State&, const Feature::_streamingSetupFailed&);
E onLanguageWarningDetected(State&, const Feature::_languageWarningDetected&);
E onDismissLanguageWarning(State&);
E onSwitchToSuggestedModel(State&, const Settings&);
E onRetryWithCurrentModel(State&, const Settings&);

// ---- recording and its end (CaptureHandlers.cpp) ----

E onAudioEvent(State&, const Feature::_audioEvent&);
E onStreamingEvent(State&, const Feature::_streamingEvent&);
E onStopRecording(State&);
E onAudioRecordingStopped(State&, const Feature::_audioRecordingStopped&);
E onAudioProcessingCompleted(State&, const Feature::_audioProcessingCompleted&);
E onCancelRecording(State&, const Settings&);

// ---- processing (ProcessingHandlers.cpp) ----

E onPerformTranscription(State&, const Settings&, const Feature::_performTranscription&);
E onStreamingResultReceived(State&, const Feature::_streamingResultReceived&);
E onLocalModelDownloadStateChanged(State&, const Feature::_localModelDownloadStateChanged&);
E onProcessingWatchdogFired(State&, const Feature::_processingWatchdogFired&);
E onTranscriptionFailed(State&, const Settings&, const Feature::_transcriptionFailed&);
E onRetryTranscription(State&, const Settings&);
E onTranscriptionCompleted(State&, const Settings&, const Feature::_transcriptionCompleted&);

// ---- the result: delivery, history, dismissal (CompletionHandlers.cpp) ----

E onAiEditingCompleted(State&, const Settings&, const Feature::_aiEditingCompleted&);
E onSaveToHistory(State&, const Settings&);
E onHistorySaved(State&, const Feature::_historySaved&);
E onPasteFinished(State&, const Feature::_pasteFinished&);
E onAutoDismissTimerFired(State&, const Feature::_autoDismissTimerFired&);
E onResetState(State&, const Settings&, const Feature::_resetState&);
E onDismissResult(State&, const Settings&);
E onDismissError(State&, const Settings&);

}  // namespace recording
}  // namespace velto
