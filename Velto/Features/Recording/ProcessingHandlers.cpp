// Processing: the streamed or batch transcription, the model download it may wait for, the
// watchdog, failures and retries, and the AI editing of the recognised text.
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Features/Recording/RecordingHandlers.h"
#include "Velto/Features/Recording/WindowClient.h"
#include "Velto/Services/Modes/CustomModeClient.h"
#include "Velto/Services/Modes/VocabularyClient.h"
#include "Velto/Services/Transcription/AIEditingClient.h"
#include "Velto/System/FileClient.h"
#include "Velto/System/SentryClient.h"
#include "VeltoCore/Models/TranscriptionModeID.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace velto::recording {

namespace {

// Shown when processing never finished; the dictation must not stay in processing for good.
constexpr const char* kWatchdogMessage = "Transcription took too long. Please try again.";

// What a batch transcription needs, read when it is started.
struct BatchTranscription {
    TranscriptionClient transcription;
    ModelClient models;
    std::shared_ptr<rt::Clock> clock;
    std::string modelId;
    std::string language;
    std::optional<rt::Uuid> sessionId;
};

BatchTranscription batchTranscription(const Clients& c) {
    BatchTranscription batch;
    batch.transcription = c.transcription;
    batch.models = c.models;
    batch.clock = c.clock;
    return batch;
}

// Waits for the on-device models to be downloaded. Gives the failure text when the download
// failed or the wait ran out; nothing when the models are ready (or the state stream ended).
std::optional<std::string> waitForModelDownload(const rt::Send<Action>& send,
                                                const ModelClient& models,
                                                const std::string& modelName,
                                                const std::shared_ptr<rt::Clock>& clock) {
    // Observed before the download starts, so no change of state is missed. The download runs
    // on in the background whatever happens to this dictation.
    auto states = models.observeDownloadState();
    rt::Task::detached([start = models.startDownload] {
        try {
            start();
        } catch (const std::exception&) {
            // Its outcome shows in the download state.
        }
    });
    // A download that never ends must not hold the dictation: the wait is cut at the limit.
    auto wait = rt::CancelState::make(rt::Task::currentCancelState());
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    auto timer = clock->schedule(
        clock->now() + std::chrono::duration_cast<rt::Duration>(
                           std::chrono::duration<double>(Feature::modelDownloadWaitLimit)),
        [wait, timedOut] {
            timedOut->store(true);
            wait->cancel();
        });
    std::optional<std::string> failure;
    rt::Task::withCancelState(wait, [&] {
        while (auto next = states.next()) {
            send(Feature::_localModelDownloadStateChanged{*next, modelName});
            if (next->is<ModelDownloadStateData::failed>()) {
                failure = "Model download failed";
                return;
            }
            if (next->is<ModelDownloadStateData::ready>()) return;
        }
    });
    timer->cancel();
    if (!failure && timedOut->load()) failure = Feature::modelDownloadTimeoutMessage;
    return failure;
}

// Transcribes the recorded file, after the on-device models' download when they are missing.
void transcribeFile(const rt::Send<Action>& send, const BatchTranscription& batch,
                    const std::filesystem::path& audioURL) {
    auto resolved = batch.transcription.resolveModel(batch.modelId);
    send(Feature::_resolvedModel{resolved});
    if (resolved && resolved->provider == core::ModelProvider::parakeet) {
        auto state = batch.models.getDownloadState();
        send(Feature::_localModelDownloadStateChanged{state, resolved->displayName});
        if (!state.is<ModelDownloadStateData::ready>()) {
            auto failure =
                waitForModelDownload(send, batch.models, resolved->displayName, batch.clock);
            if (rt::Task::isCancelled()) return;
            if (failure) {
                send(Feature::_transcriptionFailed{*failure, batch.sessionId});
                return;
            }
        }
    }
    try {
        auto result = batch.transcription.transcribe(audioURL, batch.modelId, batch.language);
        send(Feature::_transcriptionCompleted{std::move(result), batch.sessionId});
    } catch (const std::exception& e) {
        send(Feature::_transcriptionFailed{rt::describe(e), batch.sessionId});
    }
}

// What the transcription of a stopped dictation needs, read when it is triggered.
struct TranscriptionRequest {
    bool isStreaming = false;
    double duration = 0;
    std::string language;
    std::optional<std::filesystem::path> audioURL;
    std::optional<std::string> diagnosticsData;
    BatchTranscription batch;
    SentryClient sentry;
    WindowClient window;
};

// Transcribes the file in a batch instead of (or after) streaming.
void fallBackToBatch(const rt::Send<Action>& send, const TranscriptionRequest& r,
                     const char* reason) {
    auto sid = sessionIdText(r.batch.sessionId);
    Extras crumb{{"sessionId", sid}, {"duration", fixed2(r.duration)}};
    if (reason) crumb["reason"] = reason;
    r.sentry.addBreadcrumb("streaming.fallback.to_batch", "recording", crumb);
    if (r.diagnosticsData)
        r.sentry.captureDiagnosticsAttachment(*r.diagnosticsData,
                                              reason ? reason : "streaming_fallback",
                                              {{"sessionId", sid}, {"modelId", r.batch.modelId}});
    transcribeFile(send, r.batch, *r.audioURL);
}

// The streamed text when there is any; a long recording the stream left empty is transcribed
// in a batch, a short one just ends.
void finishStreaming(const rt::Send<Action>& send, const TranscriptionRequest& r) {
    const auto& sessionId = r.batch.sessionId;
    StreamingResult result;
    try {
        result = r.batch.transcription.stopStreaming();
    } catch (const std::exception& e) {
        auto message = rt::describe(e);
        r.sentry.captureMessage("streaming.stop.failed", SentryLogLevel::warning,
                                {{"sessionId", sessionIdText(sessionId)}, {"error", message}});
        send(Feature::_transcriptionFailed{message, sessionId});
        return;
    }
    if (!result.text.empty()) {
        send(Feature::_streamingResultReceived{result, r.language, r.duration, sessionId});
        return;
    }
    if (r.duration >= Feature::streamingFallbackDuration) {
        if (!r.audioURL) {
            send(Feature::_transcriptionFailed{"Audio file not available for batch fallback",
                                               sessionId});
            return;
        }
        fallBackToBatch(send, r, nullptr);
        return;
    }
    r.window.hide(true, sessionId);
    send(Feature::_resetState{sessionId});
}

E transcribeDictation(TranscriptionRequest request) {
    return E::run([r = std::move(request)](rt::Send<Action> send) {
        if (r.isStreaming) {
            finishStreaming(send, r);
        } else if (!r.audioURL) {
            send(Feature::_transcriptionFailed{"Audio file not available", r.batch.sessionId});
        } else {
            // A stream that failed during the dictation may still be open or reconnecting;
            // nothing else stops it once the recording goes to batch.
            r.batch.transcription.resetStreaming();
            fallBackToBatch(send, r, "streaming_unavailable");
        }
    });
}

// Transcribes the kept recording of a dictation again, from its file or its stored copy.
E retryDictation(const Clients& c, const State& state, const Settings& settings) {
    auto sentry = c.sentry;
    auto files = c.files;
    auto storage = c.storage;
    auto batch = batchTranscription(c);
    batch.modelId = settings.selectedModelID.get();
    // The stored language, never "auto": the whole recording is transcribed again.
    batch.language = settings.selectedLanguage.get();
    batch.sessionId = state.sessionId;
    return E::run([sentry, files, storage, batch, data = diagnosticsData(state, settings),
                   audioURL = state.currentAudioURL,
                   persisted = state.persistedAudioPath](rt::Send<Action> send) {
        auto sid = sessionIdText(batch.sessionId);
        sentry.addBreadcrumb("transcription.retry", "recording", {{"sessionId", sid}});
        if (data)
            sentry.captureDiagnosticsAttachment(*data, "retry_transcription",
                                                {{"sessionId", sid}, {"modelId", batch.modelId}});
        std::optional<std::filesystem::path> url;
        if (audioURL && files.fileExists(*audioURL))
            url = audioURL;
        else if (persisted)
            url = storage.resolveAudioURL(*persisted);
        if (!url) {
            send(Feature::_transcriptionFailed{"Audio file not found", batch.sessionId});
            return;
        }
        transcribeFile(send, batch, *url);
    });
}

// What the AI editing of a recognised text needs, read when the text arrives.
struct EditingRequest {
    TranscriptionClientResult result;
    bool wasNativeEdited = false;
    std::string selectedMode;
    std::optional<core::CapturedContext> context;
    std::optional<rt::Uuid> sessionId;
    AIEditingClient aiEditing;
    VocabularyClient vocabulary;
    CustomModeClient customModes;
};

// The text to deliver and, when the editing service changed it, the recogniser's text.
std::pair<std::string, std::optional<std::string>> editedText(const EditingRequest& r) {
    const auto& original = r.result.text;
    // The streaming server already edited this text.
    if (r.wasNativeEdited) return {original, std::nullopt};
    auto mode = core::TranscriptionModeID::parse(r.selectedMode);
    if (!mode || !mode->activeRawValue()) return {original, std::nullopt};
    try {
        AIEditingContext context;
        context.appContext = r.context;
        context.vocabulary = r.vocabulary.fetchEnabledEntries();
        context.mode = *mode;
        if (auto id = mode->customModeId())
            if (auto custom = r.customModes.fetchMode(*id))
                context.customInstructions = custom->prompt;
        auto edit = r.aiEditing.editText(original, context);
        // An answer with nothing but blanks would paste nothing in place of the words said.
        if (edit.wasEdited && rt::text::wordCount(edit.text) > 0) return {edit.text, original};
    } catch (const std::exception&) {
        // Editing never costs the user the recognised text.
    }
    return {original, std::nullopt};
}

E editTranscript(EditingRequest request) {
    return E::run([r = std::move(request)](rt::Send<Action> send) {
        auto [text, originalText] = editedText(r);
        send(Feature::_aiEditingCompleted{std::move(text), std::move(originalText),
                                          r.result.language, r.result.provider, r.sessionId});
    });
}

E breadcrumb(const Clients& c, const char* message, Extras data) {
    auto sentry = c.sentry;
    return E::run([sentry, message, data = std::move(data)](rt::Send<Action>) {
        sentry.addBreadcrumb(message, "recording", data);
    });
}

}  // namespace

E onPerformTranscription(State& state, const Clients& c, const Settings& settings,
                         const Feature::_performTranscription& a) {
    if (isStale(a.sessionId, state)) return E::none();
    // A discarded, cancelled or failed dictation is never transcribed.
    if (!isProcessingPhase(state)) return E::none();
    if (state.transcriptionTriggered || !state.audioProcessingCompleted ||
        !state.streamingSetupFinished || !state.audioFileSaved)
        return E::none();
    state.transcriptionTriggered = true;
    TranscriptionRequest request;
    request.batch = batchTranscription(c);
    request.sentry = c.sentry;
    request.window = c.window;
    request.isStreaming = state.isStreamingMode;
    request.duration = state.audioProcessingDuration;
    request.language = settings.spokenLanguage();
    request.audioURL = state.currentAudioURL;
    request.diagnosticsData = diagnosticsData(state, settings);
    request.batch.modelId = settings.selectedModelID.get();
    request.batch.language = settings.selectedLanguage.get();
    request.batch.sessionId = state.sessionId;
    auto report = breadcrumb(c, "transcription.start",
                             {{"sessionId", sessionIdText(state.sessionId)},
                              {"isStreaming", flag(request.isStreaming)},
                              {"duration", fixed2(request.duration)},
                              {"language", request.language},
                              {"modelId", request.batch.modelId}});
    return E::merge(report, transcribeDictation(std::move(request)).cancellable(kTranscription));
}

E onStreamingResultReceived(State& state, const Feature::_streamingResultReceived& a) {
    if (isStale(a.sessionId, state)) return E::none();
    state.diagnostics = a.result.diagnostics;
    state.wasNativeEdited = a.result.wasEdited;
    TranscriptionClientResult value;
    value.text = a.result.text;
    value.model = state.currentModel ? state.currentModel->displayName : std::string("Streaming");
    if (state.currentModel) value.modelId = state.currentModel->id;
    value.duration = a.duration;
    value.language = a.language;
    value.provider = state.currentModel ? state.currentModel->provider : core::ModelProvider::cloud;
    value.segments = a.result.segments;
    return E::send(Feature::_transcriptionCompleted{value, a.sessionId});
}

E onLocalModelDownloadStateChanged(State& state, const Clients& c,
                                   const Feature::_localModelDownloadStateChanged& a) {
    if (a.state.is<ModelDownloadStateData::downloading>()) {
        state.phase = core::RecordingPhase::downloadingModel(a.modelName);
    } else if (!a.state.is<ModelDownloadStateData::unknown>() &&
               state.phase.is(C::downloadingModel)) {
        state.phase = core::RecordingPhase::processing(a.modelName);
        // The watchdog spares the download; the transcription after it gets a fresh one.
        return processingWatchdog(c, state.sessionId);
    }
    return E::none();
}

E onProcessingWatchdogFired(State& state, const Clients& c,
                            const Feature::_processingWatchdogFired& a) {
    if (a.sessionId && a.sessionId != state.sessionId) return E::none();
    // A model download has its own limit; only processing is watched.
    if (!state.phase.is(C::processing)) return E::none();
    auto sentry = c.sentry;
    auto transcription = c.transcription;
    Extras data{{"sessionId", sessionIdText(state.sessionId)},
                {"modelName", modelNameOf(state)},
                {"audioProcessingCompleted", flag(state.audioProcessingCompleted)},
                {"streamingSetupFinished", flag(state.streamingSetupFinished)},
                {"isStreamingMode", flag(state.isStreamingMode)},
                {"duration", fixed2(state.duration)}};
    // Processing must not hang: end the dictation with an error the user sees.
    state.phase = core::RecordingPhase::error();
    state.errorMessage = kWatchdogMessage;
    state.failure = RecordingFailure{RecordingFailure::transcriptionFailed{kWatchdogMessage}};
    state.isStreamingMode = false;
    return E::merge(
        E::cancel(kTranscription), E::run([sentry, data, transcription](rt::Send<Action>) {
            sentry.captureMessage("processing.watchdog.fired", SentryLogLevel::warning, data);
            transcription.resetStreaming();
        }));
}

E onTranscriptionFailed(State& state, const Clients& c, const Settings& settings,
                        const Feature::_transcriptionFailed& a) {
    if (isStale(a.sessionId, state)) return E::none();
    state.phase = core::RecordingPhase::error();
    state.errorMessage = a.message;
    state.failure = RecordingFailure{RecordingFailure::transcriptionFailed{a.message}};
    state.isStreamingMode = false;
    auto sentry = c.sentry;
    auto transcription = c.transcription;
    return E::merge(
        E::cancel(kWatchdog),
        E::run([sentry, transcription, sid = sessionIdText(state.sessionId),
                data = diagnosticsData(state, settings), modelId = settings.selectedModelID.get(),
                message = a.message](rt::Send<Action>) {
            // A stream left open by the failed dictation ends with it.
            transcription.resetStreaming();
            sentry.captureMessage("transcription.failed", SentryLogLevel::error,
                                  {{"sessionId", sid}, {"error", message}});
            if (data)
                sentry.captureDiagnosticsAttachment(
                    *data, "transcription_failed",
                    {{"sessionId", sid}, {"modelId", modelId}, {"error", message}});
        }));
}

E onRetryTranscription(State& state, const Clients& c, const Settings& settings) {
    if (!state.currentAudioURL && !state.persistedAudioPath) return E::none();
    // Capture still running or a transcription under way: a second one would leave the
    // microphone on or deliver twice.
    if (state.isStartingRecording || state.phase.is(C::recording) ||
        state.phase.is(C::languageWarning) || isProcessingPhase(state))
        return E::none();
    state.phase = core::RecordingPhase::processing(modelNameOf(state));
    state.completedResult.reset();
    state.showMinimalPastedIndicator = false;
    // Escape, a restart and the watchdog end a retry like any processing.
    return E::merge(E::cancel(kAutoDismiss), processingWatchdog(c, state.sessionId),
                    retryDictation(c, state, settings).cancellable(kTranscription, true));
}

E onTranscriptionCompleted(State& state, const Clients& c, const Settings& settings,
                           const Feature::_transcriptionCompleted& a) {
    if (isStale(a.sessionId, state)) return E::none();
    state.segments = a.result.segments;
    state.diarizedUtterances = a.result.diarizedUtterances;
    state.diarizationJobId = a.result.diarizationJobId;
    state.completedModelID = a.result.modelId;
    auto crumb = breadcrumb(
        c, "transcription.completed",
        {{"sessionId", sessionIdText(state.sessionId)},
         {"duration", fixed2(a.result.duration)},
         {"provider", a.result.provider == core::ModelProvider::cloud ? "cloud" : "parakeet"},
         {"language", a.result.language},
         {"model", a.result.model}});
    EditingRequest editing;
    editing.aiEditing = c.aiEditing;
    editing.vocabulary = c.vocabulary;
    editing.customModes = c.customModes;
    editing.result = a.result;
    editing.wasNativeEdited = state.wasNativeEdited;
    editing.selectedMode = settings.selectedMode.get();
    editing.context = state.capturedContext;
    editing.sessionId = a.sessionId;
    // Escape, a restart and the watchdog drop an edit still under way.
    return E::merge(E::cancel(kWatchdog), crumb,
                    editTranscript(std::move(editing)).cancellable(kTranscription));
}

}  // namespace velto::recording
