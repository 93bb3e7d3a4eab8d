// The result: its delivery (clipboard, paste, auto-dismiss), the history item with its recording
// and speaker labelling, and the end of the dictation.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Features/Recording/RecordingHandlers.h"
#include "Velto/Features/Recording/WindowClient.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/System/ClipboardClient.h"
#include "VeltoClient/Replies/VeltoModelIDs.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"

namespace velto::recording {

namespace {

// What delivering a completed text does, from the settings when it completed.
struct Delivery {
    std::string text;
    bool paste = true;
    bool copy = true;
    bool save = true;
    bool showResult = true;
    bool keepOpen = false;
    double dismissDelay = 3.0;
    std::optional<rt::Uuid> sessionId;
    ClipboardClient clipboard;
    std::shared_ptr<rt::Clock> clock;
};

// Sleeps on the clock; gives whether the effect may go on afterwards.
bool pause(rt::Clock& clock, rt::Duration duration) {
    try {
        clock.sleep(duration);
    } catch (const std::exception&) {
    }
    return !rt::Task::isCancelled();
}

// Copies, saves and pastes the text, then dismisses the result after the delay; a result that
// is not shown is only cleared once delivered.
E deliver(Delivery d) {
    return E::run([d = std::move(d)](rt::Send<Action> send) {
        if (d.paste || d.copy) d.clipboard.copyToClipboard(d.text);
        if (d.save) send(Feature::saveToHistory{});
        if (d.paste) {
            if (!pause(*d.clock, std::chrono::milliseconds(100))) return;
            send(Feature::_pasteFinished{d.clipboard.simulatePaste(), d.sessionId});
        }
        if (!d.showResult) {
            send(Feature::_resetState{d.sessionId});
            return;
        }
        if (!d.paste || d.keepOpen) return;
        auto delay = std::isfinite(d.dismissDelay) ? std::max(d.dismissDelay, 0.0) : 3.0;
        if (!pause(*d.clock,
                   std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(delay))))
            return;
        send(Feature::_autoDismissTimerFired{d.sessionId});
    });
}

// What the history item of a finished dictation is made of, read when it is saved.
struct HistoryRecord {
    core::CompletedTranscription completed;
    std::optional<rt::Uuid> sessionId;
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances;
    std::optional<std::string> diarizationJobId;
    std::optional<StreamingDiagnostics> diagnostics;
    std::optional<std::filesystem::path> audioURL;
    std::optional<std::string> persistedAudioPath;
    std::int64_t audioRetentionLimit = 10;
    std::int64_t historyDays = 0, maxHistoryItems = 0;
    bool speakerLabelingEnabled = false;
    std::optional<std::string> modelId;
    std::optional<core::ModelProvider> labelingProvider;
    std::optional<std::string> streamingProvider;
};

HistoryRecord historyRecord(const State& state, const Settings& settings) {
    HistoryRecord r;
    r.completed = *state.completedResult;
    r.sessionId = state.sessionId;
    r.segments = state.segments;
    r.diarizedUtterances = state.diarizedUtterances;
    r.diarizationJobId = state.diarizationJobId;
    r.diagnostics = state.diagnostics;
    r.audioURL = state.currentAudioURL;
    r.persistedAudioPath = state.persistedAudioPath;
    // The settings' own rule: fewer than 10 means 10, so a stored 0 or a negative count never
    // deletes every recording.
    r.audioRetentionLimit = std::max<std::int64_t>(settings.audioRetentionLimit.get(), 10);
    r.historyDays = settings.historyDays.get();
    r.maxHistoryItems = settings.maxHistoryItems.get();
    r.speakerLabelingEnabled = settings.speakerLabelingEnabled.get();
    if (state.completedModelID)
        r.modelId = state.completedModelID;
    else if (state.currentModel)
        r.modelId = state.currentModel->id;
    r.labelingProvider = state.currentModel ? std::optional(state.currentModel->provider)
                                            : std::optional(r.completed.provider);
    if (state.diagnostics) r.streamingProvider = state.diagnostics->provider;
    return r;
}

void consoleLine(const std::string& text) {
    std::printf("\xF0\x9F\x94\x8A [RecordingFeature] %s\n", text.c_str());
    std::fflush(stdout);
}

std::string providerName(core::ModelProvider provider) {
    return provider == core::ModelProvider::parakeet ? "parakeet" : "cloud";
}

// Whether the speakers of the saved item are to be labelled, and why not when they cannot be.
std::pair<DiarizationStatus, std::optional<std::string>> diarizationDecision(
    const HistoryRecord& r, const std::optional<std::string>& audioPath) {
    if (!r.speakerLabelingEnabled) return {DiarizationStatus::notRequested, std::nullopt};
    if (r.diarizedUtterances && !r.diarizedUtterances->empty())
        return {DiarizationStatus::ready, std::nullopt};
    if (r.diarizationJobId) return {DiarizationStatus::pending, std::nullopt};
    if (!audioPath) return {DiarizationStatus::failed, "Missing audio file."};
    if (r.segments && !r.segments->empty()) return {DiarizationStatus::pending, std::nullopt};
    if (client::VeltoModelIDs::isSarvamModel(r.modelId, r.streamingProvider) ||
        r.labelingProvider == core::ModelProvider::parakeet)
        return {DiarizationStatus::pending, std::nullopt};
    return {DiarizationStatus::failed, "Missing timestamps."};
}

// The stored path of the dictation's recording: the one stored before, or a fresh copy.
std::optional<std::string> persistRecording(const HistoryRecord& r,
                                            const AudioStorageClient& storage,
                                            const rt::UuidGenerator& uuid) {
    if (r.persistedAudioPath) {
        consoleLine("Reusing existing persisted path: " + *r.persistedAudioPath);
        return r.persistedAudioPath;
    }
    if (!r.audioURL) {
        consoleLine("No audio URL to persist");
        return std::nullopt;
    }
    consoleLine("Persisting audio: tempURL=" + r.audioURL->string() +
                ", sessionId=" + sessionIdText(r.sessionId));
    auto path = storage.persistAudio(*r.audioURL, r.sessionId ? *r.sessionId : uuid());
    consoleLine("Persist result: audioFilePath=" + path.value_or("nil"));
    return path;
}

SaveTranscriptionRequest saveRequest(const HistoryRecord& r,
                                     const std::optional<std::string>& audioPath,
                                     DiarizationStatus status,
                                     const std::optional<std::string>& diarizationError) {
    SaveTranscriptionRequest request;
    request.id = r.sessionId;
    request.text = r.completed.text;
    request.originalText = r.completed.originalText;
    request.wasEdited = r.completed.wasEdited;
    request.duration = r.completed.duration;
    request.model = r.completed.modelName;
    request.modelId = r.modelId;
    request.language = r.completed.language.value_or("en");
    request.provider = r.completed.provider.value_or(core::ModelProvider::cloud);
    request.audioFilePath = audioPath;
    request.segments = r.segments;
    request.diagnostics = r.diagnostics;
    request.diarizationStatus = status;
    if (status == DiarizationStatus::ready) request.diarizedUtterances = r.diarizedUtterances;
    if (status == DiarizationStatus::failed) request.diarizationErrorMessage = diarizationError;
    if (status == DiarizationStatus::pending) request.diarizationJobId = r.diarizationJobId;
    return request;
}

// Stores the recording and the history item of a finished dictation and hands the stored path
// and the speaker labelling on, then keeps the history to its retention; failures are dropped.
// The prune comes last: the first one after a limit is set deletes tens of thousands of entries
// a step per main-thread turn, seconds the dictation's result must not wait for.
void saveHistory(const HistoryRecord& r, const HistoryClient& history,
                 const AudioStorageClient& storage, const rt::UuidGenerator& uuid,
                 const rt::Send<Action>& send) {
    auto audioPath = persistRecording(r, storage, uuid);
    auto [status, diarizationError] = diarizationDecision(r, audioPath);
    bool saved = true;
    try {
        history.saveTranscription(saveRequest(r, audioPath, status, diarizationError));
    } catch (const std::exception&) {
        saved = false;
    }
    // After a failed save the new recording belongs to no item: trimming now could delete the
    // recording of one the user still has.
    if (saved) {
        try {
            history.trimAudioToMostRecent(r.audioRetentionLimit);
        } catch (const std::exception&) {
        }
    }
    std::optional<SpeakerLabelingRequest> labeling;
    if (status == DiarizationStatus::pending && r.sessionId) {
        std::optional<std::string> provider;
        if (r.labelingProvider) provider = providerName(*r.labelingProvider);
        labeling = SpeakerLabelingRequest{*r.sessionId,         audioPath, r.segments,
                                          r.diarizationJobId,   r.modelId, provider,
                                          r.completed.language, r.modelId};
    }
    send(Feature::_historySaved{r.sessionId, audioPath, status, labeling});
    if (!saved) return;
    // The new item is the most recent, so the retention never takes it.
    try {
        history.pruneToRetention(r.historyDays, r.maxHistoryItems);
    } catch (const std::exception&) {
    }
}

E labelSpeakers(const Clients& c, SpeakerLabelingRequest request) {
    auto labeling = c.speakerLabeling;
    auto id = std::string(kSpeakerLabeling) + request.historyItemId.uuidString();
    return E::run([labeling, request = std::move(request)](rt::Send<Action>) {
               labeling.labelHistoryItem(request);
           })
        .cancellable(std::move(id), true);
}

}  // namespace

E onAiEditingCompleted(State& state, const Clients& c, const Settings& settings,
                       const Feature::_aiEditingCompleted& a) {
    if (isStale(a.sessionId, state)) return E::none();
    core::CompletedTranscription result;
    result.text = a.text;
    result.originalText = a.originalText;
    result.modelName = modelNameOf(state);
    result.duration = state.duration;
    result.language = a.language;
    result.provider = a.provider;
    result.wasEdited = a.originalText.has_value();
    state.completedResult = result;
    state.pasteOutcome.reset();
    const bool showResult = settings.showResultWindow.get();
    // Without the result window the HUD leaves at once; the result stays in the state until
    // delivered, as the history item is made from it.
    state.phase = showResult ? core::RecordingPhase::completed() : core::RecordingPhase::idle();
    state.isStreamingMode = state.eouDetected = state.vadSpeechDetected = state.connectionUnstable =
        false;
    state.partialTranscript.clear();
    state.finalTranscript.clear();
    Delivery delivery;
    delivery.clipboard = c.clipboard;
    delivery.clock = c.clock;
    delivery.text = a.text;
    delivery.paste = settings.autoPaste.get();
    delivery.copy = settings.copyToClipboard.get();
    delivery.save = settings.saveToHistory.get();
    delivery.showResult = showResult;
    delivery.keepOpen = settings.keepWindowOpen.get();
    delivery.dismissDelay = settings.autoDismissDelay.get();
    delivery.sessionId = state.sessionId;
    // Registered so that a new dictation cancels an earlier one's pending paste.
    auto delivered = deliver(std::move(delivery)).cancellable(kAutoDismiss);
    if (showResult) return delivered;
    return E::merge(std::move(delivered), discardUnkeptRecording(c, state, settings),
                    hideWindow(c, state.sessionId));
}

E onSaveToHistory(State& state, const Clients& c, const Settings& settings) {
    if (!state.completedResult) return E::none();
    auto record = historyRecord(state, settings);
    auto history = c.history;
    auto storage = c.storage;
    auto uuid = c.uuid;
    return E::run([record, history, storage, uuid](rt::Send<Action> send) {
        saveHistory(record, history, storage, uuid, send);
    });
}

E onHistorySaved(State& state, const Clients& c, const Feature::_historySaved& a) {
    // A save that outlived its dictation must not hand its file to a newer one.
    if (a.historyItemId == state.sessionId) {
        state.persistedAudioPath = a.persistedAudioPath;
        state.recordingUnstored = !a.persistedAudioPath && state.currentAudioURL;
    }
    if (a.diarizationStatus != DiarizationStatus::pending || !a.speakerLabelingRequest)
        return E::none();
    return labelSpeakers(c, *a.speakerLabelingRequest);
}

E onPasteFinished(State& state, const Feature::_pasteFinished& a) {
    if (isStale(a.sessionId, state) || !state.phase.is(C::completed)) return E::none();
    state.pasteOutcome = a.outcome;
    return E::none();
}

E onAutoDismissTimerFired(State& state, const Clients& c,
                          const Feature::_autoDismissTimerFired& a) {
    if (isStale(a.sessionId, state)) return E::none();
    if (!state.phase.is(C::completed)) return E::none();
    state.showMinimalPastedIndicator = state.textFieldWasFocused;
    auto window = c.window;
    return E::run([window, sessionId = state.sessionId](rt::Send<Action> send) {
        window.hide(true, sessionId);
        send(Feature::_resetState{sessionId});
    });
}

E onResetState(State& state, const Clients& c, const Settings& settings,
               const Feature::_resetState& a) {
    if (a.sessionId != state.sessionId) return E::none();
    auto discard = discardUnkeptRecording(c, state, settings);
    state.phase = core::RecordingPhase::idle();
    state.completedResult.reset();
    state.completedModelID.reset();
    state.showMinimalPastedIndicator = false;
    return discard;
}

E onDismissResult(State& state, const Clients& c, const Settings& settings) {
    auto discard = discardUnkeptRecording(c, state, settings);
    state.phase = core::RecordingPhase::idle();
    state.completedResult.reset();
    state.showMinimalPastedIndicator = false;
    return E::merge(E::cancel(kAutoDismiss), E::cancel(kWatchdog), std::move(discard),
                    hideWindow(c, state.sessionId));
}

E onDismissError(State& state, const Clients& c, const Settings& settings) {
    state.phase = core::RecordingPhase::idle();
    state.errorMessage.reset();
    state.failure.reset();
    state.partialTranscript.clear();
    state.finalTranscript.clear();
    state.isStreamingMode = false;
    state.isConnecting = false;
    return E::merge(E::cancel(kWatchdog), discardUnkeptRecording(c, state, settings),
                    hideWindow(c, state.sessionId), resetStreaming(c));
}

}  // namespace velto::recording
