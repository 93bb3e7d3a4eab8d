/*
 * Describes one dictation as a state machine: State holds what is known so far, Action lists what
 * can happen, and reduce applies one action to the state and returns the follow-up work as an
 * effect. Names with a leading underscore are mainly reports sent back by such effects, while the
 * plain ones are commands such as start, stop or dismiss. Several reports carry a session id so
 * that a late one can be told from the current dictation's. RecordingFeature itself keeps only
 * settings and clients, so whatever changes during a dictation belongs in State.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velto/Audio/AudioEvent.h"
#include "Velto/Audio/MediaPlaybackClient.h"
#include "Velto/Features/Recording/RecordingFailure.h"
#include "Velto/Features/Recording/RecordingSettings.h"
#include "Velto/History/SpeakerLabelingClient.h"
#include "Velto/Models/TranscriptionHistoryItem.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "Velto/System/ClipboardClient.h"
#include "VeltoCore/Models/CapturedContext.h"
#include "VeltoCore/Models/CompletedTranscription.h"
#include "VeltoCore/Models/LanguageWarning.h"
#include "VeltoCore/Models/RecordingPhase.h"
#include "runtime/Effect.h"
#include "runtime/Uuid.h"

namespace velto {

// Why a dictation goes without live streaming; the raw value is the diagnostics' "reasonCode".
enum class StreamingSetupFailureReason {
    realtimePreviewDisabled,
    modelNotStreamingCapable,
    localModelDownloading,
    localModelDownloadFailed,
    connectionCancelled,
    connectionFailed,
    unexpectedFailure,
};
// Give a new enumerator its own case in the definition; without one it comes out as
// "unexpected_failure" and cannot be told from a real unexpected failure.
std::string_view rawValue(StreamingSetupFailureReason reason);

// One dictation, from the shortcut to the pasted text.
struct RecordingFeature {
    static constexpr double minimumRecordingDuration = 0.1;
    static constexpr double streamingFallbackDuration = 3.0;
    // In seconds: processingWatchdog converts it to the clock's duration, so 180.0 means three
    // minutes between starting the watchdog and its report.
    static constexpr double processingWatchdogDelay = 180.0;
    // How long a batch transcription waits for the on-device models to be downloaded.
    static constexpr double modelDownloadWaitLimit = 600.0;
    static constexpr const char* modelDownloadTimeoutMessage =
        "The model download is taking too long. Please try again.";

    // The whole mutable side of a dictation. The reducer gets it by reference, while effects work
    // on values copied from it and can change it only by sending an action.
    struct State {
        core::RecordingPhase phase;
        // Starts as 50 zero levels. The parentheses matter: with braces the vector would hold the
        // two values 50 and 0.
        std::vector<double> audioLevels = std::vector<double>(50, 0.0);
        double duration = 0;
        // Set while a start is under way; isCancellable checks it beside the phase, so cancelling
        // already works then.
        bool isStartingRecording = false;

        // Unconfirmed text; liveTranscript puts it after finalTranscript, with one space between
        // them when neither is empty.
        std::string partialTranscript;
        std::string finalTranscript;

        bool isStreamingMode = false;
        bool streamingSetupFinished = false;
        bool audioProcessingCompleted = false;
        double audioProcessingDuration = 0;
        bool audioFileSaved = false;
        bool transcriptionTriggered = false;
        bool supportsStreamingOutput = false;
        bool eouDetected = false;
        bool vadSpeechDetected = false;
        bool connectionUnstable = false;
        bool isConnecting = false;

        // Once this is set and history saving is on, discardUnkeptRecording leaves the audio file
        // alone, even before a persisted path is known.
        std::optional<core::CompletedTranscription> completedResult;
        std::optional<std::string> completedModelID;
        bool showMinimalPastedIndicator = false;
        // What the paste of the completed text did; absent until it ran (or when none was due).
        std::optional<PasteOutcome> pasteOutcome;

        std::optional<std::string> errorMessage;
        std::optional<RecordingFailure> failure;
        bool restartConfirmationPending = false;
        std::optional<core::LanguageWarning> languageWarning;

        // The recording that discardUnkeptRecording may delete. It is emptied as soon as the
        // deletion is handed to an effect, so an empty value does not prove that the file is
        // already gone from disk.
        std::optional<std::filesystem::path> currentAudioURL;
        // While set, it stops discardUnkeptRecording from deleting the file at currentAudioURL.
        std::optional<std::string> persistedAudioPath;
        // History was to keep the recording and could not store it (a full disk): the file at
        // `currentAudioURL` is its only copy, and is not deleted when the dictation is left.
        bool recordingUnstored = false;
        // Identifies the current dictation. isStale compares it with the id in a report, so it has
        // to change between dictations for late reports to be recognised.
        std::optional<rt::Uuid> sessionId;
        bool textFieldWasFocused = false;
        std::optional<core::CapturedContext> capturedContext;
        // Empty when no model is known; modelNameOf then answers "Standard".
        std::optional<ResolvedModel> currentModel;
        bool wasNativeEdited = false;
        std::optional<std::vector<core::TranscriptionSegment>> segments;
        std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances;
        std::optional<std::string> diarizationJobId;
        // When empty, or when encoding fails, diagnosticsData uses the last stored report instead.
        std::optional<StreamingDiagnostics> diagnostics;
        // Present while there is paused playback to resume. resumePlaybackIfNeeded takes it out,
        // so one pause is followed by at most one attempt to resume.
        std::optional<PauseToken> playbackPauseToken;
        // Cleared together with the token, so it does not carry over to the next pause.
        bool playbackAutoPauseConfirmedInactive = false;

        // The HUD's live preview: the confirmed text, then the unconfirmed one.
        std::string liveTranscript() const;

        // Compares member by member, so a new field takes part automatically and its type must be
        // equality-comparable. Two states that differ only in an audio level are unequal.
        friend bool operator==(const State&, const State&) = default;
    };

    struct _audioEvent {
        AudioEvent event;
        friend bool operator==(const _audioEvent&, const _audioEvent&) = default;
    };
    struct _audioRecordingStarted {
        std::optional<core::CapturedContext> context;
        bool textFieldWasFocused = false;
        friend bool operator==(const _audioRecordingStarted&,
                               const _audioRecordingStarted&) = default;
    };
    struct _audioRecordingStopped {
        std::filesystem::path url;
        friend bool operator==(const _audioRecordingStopped&,
                               const _audioRecordingStopped&) = default;
    };
    struct _audioRecordingFailed {
        std::string message;
        friend bool operator==(const _audioRecordingFailed&,
                               const _audioRecordingFailed&) = default;
    };
    struct _streamingEvent {
        StreamingEvent event;
        friend bool operator==(const _streamingEvent&, const _streamingEvent&) = default;
    };
    // The model is optional here, unlike in _streamingSetupCompleted, so a resolution that found
    // none can be reported too.
    struct _resolvedModel {
        std::optional<ResolvedModel> model;
        friend bool operator==(const _resolvedModel&, const _resolvedModel&) = default;
    };
    struct _streamingSetupCompleted {
        ResolvedModel model;
        bool supportsOutput = false;
        friend bool operator==(const _streamingSetupCompleted&,
                               const _streamingSetupCompleted&) = default;
    };
    // Pairs free text with a fixed code that rawValue can turn into a string. Give both: a braced
    // initializer that leaves the reason out yields realtimePreviewDisabled, the enumerator with
    // value zero.
    struct _streamingSetupFailed {
        std::string message;
        StreamingSetupFailureReason reason;
        friend bool operator==(const _streamingSetupFailed&,
                               const _streamingSetupFailed&) = default;
    };
    struct _localModelDownloadStateChanged {
        ModelDownloadStateData state;
        std::string modelName;
        friend bool operator==(const _localModelDownloadStateChanged&,
                               const _localModelDownloadStateChanged&) = default;
    };
    struct _languageWarningDetected {
        core::LanguageWarning warning;
        friend bool operator==(const _languageWarningDetected&,
                               const _languageWarningDetected&) = default;
    };
    // Brings the streaming outcome with its own language, duration and session id, so the handler
    // need not take them from a State that may have moved on.
    struct _streamingResultReceived {
        StreamingResult result;
        std::string language;
        double duration = 0;
        std::optional<rt::Uuid> sessionId;
        friend bool operator==(const _streamingResultReceived&,
                               const _streamingResultReceived&) = default;
    };
    // The session id ties a late report to the dictation it belongs to; reports of an earlier
    // dictation are dropped.
    struct _transcriptionCompleted {
        TranscriptionClientResult result;
        std::optional<rt::Uuid> sessionId;
        friend bool operator==(const _transcriptionCompleted&,
                               const _transcriptionCompleted&) = default;
    };
    struct _transcriptionFailed {
        std::string message;
        std::optional<rt::Uuid> sessionId;
        friend bool operator==(const _transcriptionFailed&, const _transcriptionFailed&) = default;
    };
    // originalText is optional, so a result without a separate earlier text can be told from one
    // whose earlier text was empty. The provider is cloud unless the sender sets it.
    struct _aiEditingCompleted {
        std::string text;
        std::optional<std::string> originalText;
        std::string language;
        core::ModelProvider provider = core::ModelProvider::cloud;
        std::optional<rt::Uuid> sessionId;
        friend bool operator==(const _aiEditingCompleted&, const _aiEditingCompleted&) = default;
    };
    struct _audioProcessingCompleted {
        double duration = 0;
        friend bool operator==(const _audioProcessingCompleted&,
                               const _audioProcessingCompleted&) = default;
    };
    // Each field has an empty or neutral default, so a default-constructed value reports no item,
    // no stored audio and no speaker labelling requested.
    struct _historySaved {
        std::optional<rt::Uuid> historyItemId;
        std::optional<std::string> persistedAudioPath;
        DiarizationStatus diarizationStatus = DiarizationStatus::notRequested;
        std::optional<SpeakerLabelingRequest> speakerLabelingRequest;
        friend bool operator==(const _historySaved&, const _historySaved&) = default;
    };
    // An empty token is a valid report here, unlike in _playbackAutoPauseConfirmedInactive, which
    // must name the pause it speaks of.
    struct _playbackPauseTokenUpdated {
        std::optional<PauseToken> token;
        friend bool operator==(const _playbackPauseTokenUpdated&,
                               const _playbackPauseTokenUpdated&) = default;
    };
    struct _playbackAutoPauseConfirmedInactive {
        PauseToken token;
        friend bool operator==(const _playbackAutoPauseConfirmedInactive&,
                               const _playbackAutoPauseConfirmedInactive&) = default;
    };
    struct _resetState {
        std::optional<rt::Uuid> sessionId;
        friend bool operator==(const _resetState&, const _resetState&) = default;
    };
    // Carries the id captured when the watchdog was started, not the one current when it fires, so
    // a timer left from an earlier dictation can be recognised.
    struct _processingWatchdogFired {
        std::optional<rt::Uuid> sessionId;
        friend bool operator==(const _processingWatchdogFired&,
                               const _processingWatchdogFired&) = default;
    };
    // Commands like this one carry no data, so any two are equal. The operator is still needed,
    // because comparing two Action variants requires it of each alternative.
    struct toggleRecording {
        friend bool operator==(const toggleRecording&, const toggleRecording&) = default;
    };
    struct startRecording {
        friend bool operator==(const startRecording&, const startRecording&) = default;
    };
    struct stopRecording {
        friend bool operator==(const stopRecording&, const stopRecording&) = default;
    };
    struct cancelRecording {
        friend bool operator==(const cancelRecording&, const cancelRecording&) = default;
    };
    struct dismissResult {
        friend bool operator==(const dismissResult&, const dismissResult&) = default;
    };
    struct dismissError {
        friend bool operator==(const dismissError&, const dismissError&) = default;
    };
    struct dismissLanguageWarning {
        friend bool operator==(const dismissLanguageWarning&,
                               const dismissLanguageWarning&) = default;
    };
    struct switchToSuggestedModel {
        friend bool operator==(const switchToSuggestedModel&,
                               const switchToSuggestedModel&) = default;
    };
    struct retryWithCurrentModel {
        friend bool operator==(const retryWithCurrentModel&,
                               const retryWithCurrentModel&) = default;
    };
    struct retryTranscription {
        friend bool operator==(const retryTranscription&, const retryTranscription&) = default;
    };
    struct confirmRestart {
        friend bool operator==(const confirmRestart&, const confirmRestart&) = default;
    };
    struct cancelRestartConfirmation {
        friend bool operator==(const cancelRestartConfirmation&,
                               const cancelRestartConfirmation&) = default;
    };
    struct saveToHistory {
        friend bool operator==(const saveToHistory&, const saveToHistory&) = default;
    };
    // Carries the session it was triggered for, so a late trigger never starts another dictation's
    // transcription.
    struct _performTranscription {
        std::optional<rt::Uuid> sessionId;
        friend bool operator==(const _performTranscription&,
                               const _performTranscription&) = default;
    };
    // The paste runs in an effect, so its outcome arrives later; the id tells which dictation's
    // text was pasted.
    struct _pasteFinished {
        PasteOutcome outcome;
        std::optional<rt::Uuid> sessionId;
        friend bool operator==(const _pasteFinished&, const _pasteFinished&) = default;
    };
    // Names the session the timer was set for, so that a timer from one result can be kept from
    // closing the next.
    struct _autoDismissTimerFired {
        std::optional<rt::Uuid> sessionId;
        friend bool operator==(const _autoDismissTimerFired&,
                               const _autoDismissTimerFired&) = default;
    };

    using Action = std::variant<
        _audioEvent, _audioRecordingStarted, _audioRecordingStopped, _audioRecordingFailed,
        _streamingEvent, _resolvedModel, _streamingSetupCompleted, _streamingSetupFailed,
        _localModelDownloadStateChanged, _languageWarningDetected, _streamingResultReceived,
        _transcriptionCompleted, _transcriptionFailed, _aiEditingCompleted,
        _audioProcessingCompleted, _historySaved, _playbackPauseTokenUpdated,
        _playbackAutoPauseConfirmedInactive, _resetState, _processingWatchdogFired, toggleRecording,
        startRecording, stopRecording, cancelRecording, dismissResult, dismissError,
        dismissLanguageWarning, switchToSuggestedModel, retryWithCurrentModel, retryTranscription,
        confirmRestart, cancelRestartConfirmation, saveToHistory, _performTranscription,
        _pasteFinished, _autoDismissTimerFired>;

    // Reads the clients at once, so dependency overrides, in tests for example, must be in place
    // before this runs.
    explicit RecordingFeature(RecordingSettings settings = RecordingSettings());

    // Const because everything it changes is in `state`. The caller has to run the returned effect
    // and feed the actions it sends back into reduce, or the dictation stops progressing.
    rt::Effect<Action> reduce(State& state, const Action& action) const;

    // Whether `cancelRecording` ends the dictation in `state`: while it starts, records, warns
    // of the language, or processes (a model download included).
    static bool isCancellable(const State& state);

    // The clients it uses, read from the dependencies when it is made (RecordingHandlers.h).
    struct Clients;

private:
    RecordingSettings settings_;
    // Copies of the feature share one read-only set of clients. shared_ptr also lets Clients
    // remain an incomplete type in this header, so including it does not require that definition.
    std::shared_ptr<const Clients> clients_;
};

// "nil" without a session; else the upper-case UUID text.
std::string sessionIdText(const std::optional<rt::Uuid>& id);

}  // namespace velto
