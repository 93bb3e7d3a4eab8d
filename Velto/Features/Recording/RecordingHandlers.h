#pragma once

// The dictation reducer's handlers, one per action, grouped by phase in files of their own, and
// the helpers they share. Internal to the recording feature: RecordingFeature::reduce is the one
// place that visits the action and calls them.

#include <memory>
#include <optional>
#include <string>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Audio/MediaPlaybackClient.h"
#include "Velto/Features/Recording/RecordingFeature.h"
#include "Velto/Features/Recording/WindowClient.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/History/SpeakerLabelingClient.h"
#include "Velto/Services/Modes/CustomModeClient.h"
#include "Velto/Services/Modes/VocabularyClient.h"
#include "Velto/Services/Transcription/AIEditingClient.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "Velto/System/ClipboardClient.h"
#include "Velto/System/ContextClient.h"
#include "Velto/System/FileClient.h"
#include "Velto/System/SentryClient.h"
#include "runtime/Clock.h"
#include "runtime/Effect.h"
#include "runtime/Uuid.h"

namespace velto {
namespace rt {
// Instantiated once, in RecordingFeature.cpp, instead of in every handler file.
extern template class Effect<RecordingFeature::Action>;
extern template class Send<RecordingFeature::Action>;
}  // namespace rt

// What the dictation uses, read once when the feature is made.
struct RecordingFeature::Clients {
    AudioClient audio;
    TranscriptionClient transcription;
    ModelClient models;
    WindowClient window;
    FileClient files;
    AudioStorageClient storage;
    HistoryClient history;
    ClipboardClient clipboard;
    ContextClient context;
    MediaPlaybackClient media;
    SentryClient sentry;
    SpeakerLabelingClient speakerLabeling;
    AIEditingClient aiEditing;
    VocabularyClient vocabulary;
    CustomModeClient customModes;
    std::shared_ptr<rt::Clock> clock;
    rt::UuidGenerator uuid;
};

namespace recording {

using Feature = RecordingFeature;
using Action = Feature::Action;
using State = Feature::State;
using E = rt::Effect<Action>;
using Settings = RecordingSettings;
using C = core::RecordingPhase::Case;
using Extras = SentryClient::Extras;
using Clients = Feature::Clients;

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
E hideWindow(const Clients&, std::optional<rt::Uuid> sessionId);
// Closes any live streaming session.
E resetStreaming(const Clients&);
// Stops capture, closes streaming and hides the HUD: nothing of an ended dictation stays on.
E closeDictation(const Clients&, std::optional<rt::Uuid> sessionId);
// Deletes a recording nothing will read any more.
E deleteRecording(const Clients&, std::filesystem::path url);
// Deletes the captured recording of a dictation that is being left, unless a history item keeps
// it (saved, or the save of a completed dictation still under way).
E discardUnkeptRecording(const Clients&, State& s, const Settings& settings);
// Undoes this dictation's media pause, if any.
E resumePlaybackIfNeeded(const Clients&, State& s);
// Ends processing with an error if it has not finished within the watchdog's delay.
E processingWatchdog(const Clients&, std::optional<rt::Uuid> sessionId);
// Starts the transcription of the current dictation once its last signal has come.
E performTranscription(const State& s);

// ---- starting a dictation (StartingHandlers.cpp) ----

E onToggleRecording(State&);
E onStartRecording(State&, const Clients&, const Settings&);
E onCancelRestartConfirmation(State&);
E onConfirmRestart(State&, const Clients&, const Settings&);
E onAudioRecordingStarted(State&, const Feature::_audioRecordingStarted&);
E onAudioRecordingFailed(State&, const Clients&, const Feature::_audioRecordingFailed&);
E onPlaybackPauseTokenUpdated(State&, const Clients&, const Feature::_playbackPauseTokenUpdated&);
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
E onStreamingSetupCompleted(State&, const Clients&, const Feature::_streamingSetupCompleted&);
E onStreamingSetupFailed(State&, const Clients&, const Feature::_streamingSetupFailed&);
E onLanguageWarningDetected(State&, const Feature::_languageWarningDetected&);
E onDismissLanguageWarning(State&, const Clients&);
E onSwitchToSuggestedModel(State&, const Settings&);
E onRetryWithCurrentModel(State&, const Settings&);

// ---- recording and its end (CaptureHandlers.cpp) ----

E onAudioEvent(State&, const Clients&, const Feature::_audioEvent&);
E onStreamingEvent(State&, const Feature::_streamingEvent&);
E onStopRecording(State&, const Clients&);
E onAudioRecordingStopped(State&, const Clients&, const Feature::_audioRecordingStopped&);
E onAudioProcessingCompleted(State&, const Clients&, const Feature::_audioProcessingCompleted&);
E onCancelRecording(State&, const Clients&, const Settings&);

// ---- processing (ProcessingHandlers.cpp) ----

E onPerformTranscription(State&, const Clients&, const Settings&,
                         const Feature::_performTranscription&);
E onStreamingResultReceived(State&, const Feature::_streamingResultReceived&);
E onLocalModelDownloadStateChanged(State&, const Clients&,
                                   const Feature::_localModelDownloadStateChanged&);
E onProcessingWatchdogFired(State&, const Clients&, const Feature::_processingWatchdogFired&);
E onTranscriptionFailed(State&, const Clients&, const Settings&,
                        const Feature::_transcriptionFailed&);
E onRetryTranscription(State&, const Clients&, const Settings&);
E onTranscriptionCompleted(State&, const Clients&, const Settings&,
                           const Feature::_transcriptionCompleted&);

// ---- the result: delivery, history, dismissal (CompletionHandlers.cpp) ----

E onAiEditingCompleted(State&, const Clients&, const Settings&,
                       const Feature::_aiEditingCompleted&);
E onSaveToHistory(State&, const Clients&, const Settings&);
E onHistorySaved(State&, const Clients&, const Feature::_historySaved&);
E onPasteFinished(State&, const Feature::_pasteFinished&);
E onAutoDismissTimerFired(State&, const Clients&, const Feature::_autoDismissTimerFired&);
E onResetState(State&, const Clients&, const Settings&, const Feature::_resetState&);
E onDismissResult(State&, const Clients&, const Settings&);
E onDismissError(State&, const Clients&, const Settings&);

}  // namespace recording
}  // namespace velto
