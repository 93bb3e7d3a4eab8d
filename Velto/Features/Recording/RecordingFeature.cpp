#include "Velto/Features/Recording/RecordingFeature.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "Velto/Audio/AudioClient.h"
#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Features/Dependencies/ClipboardClient.h"
#include "Velto/Features/Dependencies/ContextClient.h"
#include "Velto/Features/Dependencies/CustomModeClient.h"
#include "Velto/Features/Dependencies/FileClient.h"
#include "Velto/Features/Dependencies/HistoryClient.h"
#include "Velto/Features/Dependencies/SentryClient.h"
#include "Velto/Features/Dependencies/VocabularyClient.h"
#include "Velto/Features/Recording/Clients/WindowClient.h"
#include "Velto/Services/Streaming/StreamingSupport.h"
#include "Velto/Services/Transcription/AIEditingClient.h"
#include "VeltoClient/Replies/VeltoModelIDs.h"
#include "VeltoCore/Models/TranscriptionModeID.h"
#include "runtime/Clock.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"
#include "runtime/Task.h"

namespace velto {

namespace {

using Feature = RecordingFeature;
using Action = Feature::Action;
using State = Feature::State;
using E = rt::Effect<Action>;
using Extras = SentryClient::Extras;

constexpr const char* kAudioRecording = "RecordingFeature.audioRecording";
constexpr const char* kWatchdog = "RecordingFeature.processingWatchdog";
constexpr const char* kAutoDismiss = "RecordingFeature.autoDismiss";
constexpr const char* kTranscription = "RecordingFeature.transcription";
constexpr const char* kStreaming = "RecordingFeature.streaming";
constexpr const char* kSpeakerLabeling = "RecordingFeature.speakerLabeling.";

// Shown when processing never finished; the dictation must not stay in processing for good.
constexpr const char* kWatchdogMessage = "Transcription took too long. Please try again.";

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

std::string spokenLanguage(const State& s) {
    return s.autoDetectLanguage.get() ? std::string("auto") : s.selectedLanguage.get();
}

bool isProcessingPhase(const State& s) {
    using C = core::RecordingPhase::Case;
    return s.phase.is(C::processing) || s.phase.is(C::downloadingModel);
}

// A report of an earlier dictation: stale unless it names the current session.
bool isStale(const std::optional<rt::Uuid>& reported, const State& s) {
    return reported != s.sessionId;
}

std::optional<std::string> diagnosticsData(const State& s) {
    if (!s.diagnosticsEnabled.get()) return std::nullopt;
    if (s.diagnostics) {
        try {
            return s.diagnostics->encode();
        } catch (const std::exception&) {
        }
    }
    return StreamingDiagnostics::lastReportData(false);
}

E hideEffect(WindowClient window, std::optional<rt::Uuid> sessionId) {
    return E::run([window, sessionId](rt::Send<Action>) { window.hide(true, sessionId); });
}

// Deletes the captured recording of a dictation that is being left, unless a history item keeps
// it (saved, or the save of a completed dictation still under way): nothing reads it afterwards.
E discardUnkeptRecording(State& s) {
    if (!s.currentAudioURL || s.persistedAudioPath ||
        (s.completedResult && s.saveToHistory.get()))
        return E::none();
    auto url = *std::exchange(s.currentAudioURL, std::nullopt);
    auto files = rt::dependency<FileClient>();
    return E::run([files, url](rt::Send<Action>) {
        try {
            files.deleteFile(url);
        } catch (const std::exception&) {
            // Already gone, or left for the temporary folder's own clean-up.
        }
    });
}

struct SetupSnapshot {
    std::string selectedModelID;
    std::string language;
    bool realtimePreviewEnabled = true;
};

std::tuple<std::string, StreamingSetupFailureReason, bool> classifyStreamingSetupError(
    const std::exception& e) {
    if (auto* st = dynamic_cast<const StreamingTranscriptionError*>(&e)) {
        if (st->kind == StreamingTranscriptionError::Kind::connectionFailed) {
            std::string lower = st->message;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            bool cancelled = lower.find("cancelled") != std::string::npos ||
                             lower.find("canceled") != std::string::npos;
            return {rt::describe(e),
                    cancelled ? StreamingSetupFailureReason::connectionCancelled
                              : StreamingSetupFailureReason::connectionFailed,
                    false};
        }
        if (st->kind == StreamingTranscriptionError::Kind::modelNotDownloaded)
            return {
                "Streaming model is downloading in the background. Continuing with batch "
                "transcription for this recording.",
                StreamingSetupFailureReason::localModelDownloading, true};
    }
    return {rt::describe(e), StreamingSetupFailureReason::unexpectedFailure, false};
}

void backgroundDownload(std::function<void()> operation) {
    rt::Task::detached([operation = std::move(operation)] {
        try {
            operation();
        } catch (const std::exception&) {
            // Its outcome shows in the model download state.
        }
    });
}

// Resolves the model and opens live streaming when this dictation can use it; every other
// outcome degrades the dictation to batch transcription after stop.
void runStreamingSetup(const SetupSnapshot& snap, const rt::Send<Action>& send,
                       TranscriptionClient transcription, ModelClient models) {
    auto model = transcription.model();
    send(Feature::_resolvedModel{model});
    auto fail = [&](std::string message, StreamingSetupFailureReason reason) {
        send(Feature::_streamingSetupFailed{std::move(message), reason});
    };
    if (!snap.realtimePreviewEnabled) {
        fail("Realtime preview disabled", StreamingSetupFailureReason::realtimePreviewDisabled);
        return;
    }
    if (!model.supportsStreamingInput) {
        fail("Model doesn't support streaming",
             StreamingSetupFailureReason::modelNotStreamingCapable);
        return;
    }
    StreamingConfig config{snap.selectedModelID, snap.language, model.sampleRate, false};
    if (model.provider == core::ModelProvider::parakeet) {
        auto state = models.getDownloadState();
        if (state.is<ModelDownloadStateData::ready>()) {
            config.useLocalStreaming = true;
        } else if (state.is<ModelDownloadStateData::downloading>()) {
            fail(
                "Streaming model is still downloading. Continuing with batch transcription for "
                "this "
                "recording.",
                StreamingSetupFailureReason::localModelDownloading);
            return;
        } else if (state.is<ModelDownloadStateData::failed>()) {
            fail(
                "Streaming model download failed. Retrying in the background and continuing with "
                "batch transcription for this recording.",
                StreamingSetupFailureReason::localModelDownloadFailed);
            backgroundDownload(models.retryDownload);
            return;
        } else {
            fail(
                "Streaming model is downloading in the background. Continuing with batch "
                "transcription for this recording.",
                StreamingSetupFailureReason::localModelDownloading);
            backgroundDownload(models.startDownload);
            return;
        }
    } else {
        auto result = transcription.checkLanguageCompatibility(snap.language, snap.selectedModelID);
        if (!result.isCompatible) {
            core::LanguageWarning warning{result.languageName, result.modelName, "", ""};
            if (result.suggestedModel) {
                warning.suggestedModelId = result.suggestedModel->id;
                warning.suggestedModelName = result.suggestedModel->displayName;
            }
            send(Feature::_languageWarningDetected{warning});
            return;
        }
    }
    rt::AsyncStream<StreamingEvent> stream;
    try {
        stream = transcription.startStreaming(config);
    } catch (const std::exception& e) {
        // The failed session must not linger (or reconnect) behind a batch dictation.
        transcription.resetStreaming();
        auto [message, reason, download] = classifyStreamingSetupError(e);
        fail(message, reason);
        if (download) backgroundDownload(models.startDownload);
        return;
    }
    // The dictation was cancelled or replaced while the stream opened: nobody will stop it.
    if (send.isCancelled()) {
        transcription.resetStreaming();
        return;
    }
    send(Feature::_streamingSetupCompleted{model, model.supportsStreamingOutput});
    while (auto event = stream.next()) {
        if (send.isCancelled()) break;
        send(Feature::_streamingEvent{*event});
    }
}

struct TranscriptionSnapshot {
    bool isStreaming = false;
    double duration = 0;
    std::string modelId;
    std::string language;
    std::string batchLanguage;
    std::optional<std::filesystem::path> audioURL;
    std::optional<std::string> diagnosticsData;
    std::optional<rt::Uuid> sessionId;
};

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

void performBatchTranscription(const rt::Send<Action>& send,
                               const TranscriptionClient& transcription, const ModelClient& models,
                               const std::shared_ptr<rt::Clock>& clock, const std::string& modelId,
                               const std::string& language, const std::filesystem::path& audioURL,
                               const std::optional<rt::Uuid>& sessionId) {
    auto resolved = transcription.resolveModel(modelId);
    send(Feature::_resolvedModel{resolved});
    if (resolved && resolved->provider == core::ModelProvider::parakeet) {
        auto state = models.getDownloadState();
        send(Feature::_localModelDownloadStateChanged{state, resolved->displayName});
        if (!state.is<ModelDownloadStateData::ready>()) {
            auto failure = waitForModelDownload(send, models, resolved->displayName, clock);
            if (rt::Task::isCancelled()) return;
            if (failure) {
                send(Feature::_transcriptionFailed{*failure, sessionId});
                return;
            }
        }
    }
    try {
        auto result = transcription.transcribe(audioURL, modelId, language);
        send(Feature::_transcriptionCompleted{std::move(result), sessionId});
    } catch (const std::exception& e) {
        send(Feature::_transcriptionFailed{rt::describe(e), sessionId});
    }
}

struct AIEditingSnapshot {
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
std::pair<std::string, std::optional<std::string>> editedText(const AIEditingSnapshot& snap) {
    const auto& original = snap.result.text;
    // The streaming server already edited this text.
    if (snap.wasNativeEdited) return {original, std::nullopt};
    auto mode = core::TranscriptionModeID::parse(snap.selectedMode);
    if (!mode || !mode->activeRawValue()) return {original, std::nullopt};
    try {
        AIEditingContext context;
        context.appContext = snap.context;
        context.vocabulary = snap.vocabulary.fetchEnabledEntries();
        context.mode = *mode;
        if (auto id = mode->customModeId())
            if (auto custom = snap.customModes.fetchMode(*id))
                context.customInstructions = custom->prompt;
        auto edit = snap.aiEditing.editText(original, context);
        if (edit.wasEdited) return {edit.text, original};
    } catch (const std::exception&) {
        // Editing never costs the user the recognised text.
    }
    return {original, std::nullopt};
}

struct HistorySnapshot {
    core::CompletedTranscription completed;
    std::optional<rt::Uuid> sessionId;
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances;
    std::optional<std::string> diarizationJobId;
    std::optional<StreamingDiagnostics> diagnostics;
    std::optional<std::filesystem::path> audioURL;
    std::optional<std::string> persistedAudioPath;
    std::int64_t audioRetentionLimit = 10;
    bool speakerLabelingEnabled = false;
    std::optional<std::string> modelId;
    std::optional<core::ModelProvider> labelingProvider;
    std::optional<std::string> streamingProvider;
};

void consoleLine(const std::string& text) {
    std::printf("\xF0\x9F\x94\x8A [RecordingFeature] %s\n", text.c_str());
    std::fflush(stdout);
}

std::string providerName(core::ModelProvider provider) {
    return provider == core::ModelProvider::parakeet ? "parakeet" : "cloud";
}

// Whether the speakers of the saved item are to be labelled, and why not when they cannot be.
std::pair<DiarizationStatus, std::optional<std::string>> diarizationDecision(
    const HistorySnapshot& snap, const std::optional<std::string>& audioPath) {
    if (!snap.speakerLabelingEnabled) return {DiarizationStatus::notRequested, std::nullopt};
    if (snap.diarizedUtterances && !snap.diarizedUtterances->empty())
        return {DiarizationStatus::ready, std::nullopt};
    if (snap.diarizationJobId) return {DiarizationStatus::pending, std::nullopt};
    if (!audioPath) return {DiarizationStatus::failed, "Missing audio file."};
    if (snap.segments && !snap.segments->empty()) return {DiarizationStatus::pending, std::nullopt};
    if (client::VeltoModelIDs::isSarvamModel(snap.modelId, snap.streamingProvider) ||
        snap.labelingProvider == core::ModelProvider::parakeet)
        return {DiarizationStatus::pending, std::nullopt};
    return {DiarizationStatus::failed, "Missing timestamps."};
}

// Stores the recording and the history item of a finished dictation; failures are dropped.
Feature::_historySaved saveHistory(const HistorySnapshot& snap, const HistoryClient& history,
                                   const AudioStorageClient& storage,
                                   const rt::UuidGenerator& uuid) {
    auto sid = sessionIdText(snap.sessionId);
    std::optional<std::string> audioPath;
    if (snap.persistedAudioPath) {
        consoleLine("Reusing existing persisted path: " + *snap.persistedAudioPath);
        audioPath = snap.persistedAudioPath;
    } else if (snap.audioURL) {
        consoleLine("Persisting audio: tempURL=" + snap.audioURL->string() + ", sessionId=" + sid);
        audioPath = storage.persistAudio(*snap.audioURL, snap.sessionId ? *snap.sessionId : uuid());
        consoleLine("Persist result: audioFilePath=" + audioPath.value_or("nil"));
    } else {
        consoleLine("No audio URL to persist");
    }
    auto [status, diarizationError] = diarizationDecision(snap, audioPath);

    SaveTranscriptionRequest request;
    request.id = snap.sessionId;
    request.text = snap.completed.text;
    request.originalText = snap.completed.originalText;
    request.wasEdited = snap.completed.wasEdited;
    request.duration = snap.completed.duration;
    request.model = snap.completed.modelName;
    request.modelId = snap.modelId;
    request.language = snap.completed.language.value_or("en");
    request.provider = snap.completed.provider.value_or(core::ModelProvider::cloud);
    request.audioFilePath = audioPath;
    request.segments = snap.segments;
    request.diagnostics = snap.diagnostics;
    request.diarizationStatus = status;
    if (status == DiarizationStatus::ready) request.diarizedUtterances = snap.diarizedUtterances;
    if (status == DiarizationStatus::failed) request.diarizationErrorMessage = diarizationError;
    if (status == DiarizationStatus::pending) request.diarizationJobId = snap.diarizationJobId;

    bool saved = true;
    try {
        history.saveTranscription(request);
    } catch (const std::exception&) {
        saved = false;
    }
    // After a failed save the new recording belongs to no item: trimming now could delete the
    // recording of one the user still has.
    if (saved) {
        try {
            history.trimAudioToMostRecent(snap.audioRetentionLimit);
        } catch (const std::exception&) {
        }
    }

    std::optional<SpeakerLabelingRequest> labeling;
    if (status == DiarizationStatus::pending && snap.sessionId) {
        std::optional<std::string> provider;
        if (snap.labelingProvider) provider = providerName(*snap.labelingProvider);
        labeling = SpeakerLabelingRequest{*snap.sessionId,         audioPath,    snap.segments,
                                          snap.diarizationJobId,   snap.modelId, provider,
                                          snap.completed.language, snap.modelId};
    }
    return Feature::_historySaved{snap.sessionId, audioPath, status, labeling};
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

}  // namespace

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
           state.isStartingRecording || isProcessingPhase(state);
}

std::string RecordingFeature::State::liveTranscript() const {
    if (finalTranscript.empty()) return partialTranscript;
    if (partialTranscript.empty()) return finalTranscript;
    return finalTranscript + " " + partialTranscript;
}

rt::Effect<Action> RecordingFeature::resumePlaybackIfNeeded(State& state) const {
    if (!state.playbackPauseToken) return E::none();
    auto token = *state.playbackPauseToken;
    state.playbackPauseToken.reset();
    state.playbackAutoPauseConfirmedInactive = false;
    auto media = rt::dependency<MediaPlaybackClient>();
    auto sentry = rt::dependency<SentryClient>();
    auto sid = sessionIdText(state.sessionId);
    return E::run([media, sentry, sid, token](rt::Send<Action>) {
        if (!media.isAccessibilityTrusted()) return;
        sentry.addBreadcrumb("playback.resume.attempted", "playback", {{"sessionId", sid}});
        media.resumeAfterRecording(token);
    });
}

rt::Effect<Action> RecordingFeature::reduce(State& state, const Action& action) const {
    using C = core::RecordingPhase::Case;
    auto sentry = [] { return rt::dependency<SentryClient>(); };
    auto window = [] { return rt::dependency<WindowClient>(); };
    auto transcription = [] { return rt::dependency<TranscriptionClient>(); };
    auto audio = [] { return rt::dependency<AudioClient>(); };

    return std::visit(
        rt::overloaded{
            [&](const toggleRecording&) -> E {
                if (state.isStartingRecording) return E::send(cancelRecording{});
                if (state.phase.is(C::recording)) return E::send(stopRecording{});
                if (state.phase.is(C::idle) || state.phase.is(C::completed) ||
                    state.phase.is(C::error))
                    return E::send(startRecording{});
                if (state.phase.is(C::languageWarning)) return E::none();
                if (state.restartConfirmationPending) return E::send(confirmRestart{});
                state.restartConfirmationPending = true;
                return E::none();
            },
            [&](const startRecording&) -> E {
                if (state.isStartingRecording) return E::none();
                if (!(state.phase.is(C::idle) || state.phase.is(C::completed) ||
                      state.phase.is(C::error)))
                    return E::none();
                auto discardPrevious = discardUnkeptRecording(state);
                state.isStartingRecording = true;
                state.phase = core::RecordingPhase::recording();
                state.duration = 0;
                state.partialTranscript.clear();
                state.finalTranscript.clear();
                state.completedResult.reset();
                state.completedModelID.reset();
                state.errorMessage.reset();
                state.failure.reset();
                state.languageWarning.reset();
                state.eouDetected = state.vadSpeechDetected = state.connectionUnstable = false;
                state.showMinimalPastedIndicator = state.restartConfirmationPending = false;
                state.isStreamingMode = state.streamingSetupFinished = false;
                state.audioProcessingCompleted = state.audioFileSaved =
                    state.transcriptionTriggered = false;
                state.audioProcessingDuration = 0;
                state.supportsStreamingOutput = state.isConnecting = false;
                state.currentAudioURL.reset();
                state.persistedAudioPath.reset();
                state.sessionId = rt::dependency<rt::UuidKey>()();
                state.currentModel.reset();
                state.wasNativeEdited = false;
                state.segments.reset();
                state.diarizedUtterances.reset();
                state.diarizationJobId.reset();
                state.diagnostics.reset();

                auto sid = sessionIdText(state.sessionId);
                std::string language = spokenLanguage(state);
                SetupSnapshot snap{state.selectedModelID.get(), language,
                                   state.realtimePreviewEnabled.get()};
                bool pausePlayback = state.pausePlaybackDuringRecording.get();
                auto deps = std::make_tuple(
                    sentry(), rt::dependency<ClipboardClient>(), rt::dependency<ContextClient>(),
                    rt::dependency<MediaPlaybackClient>(), audio(), window(), transcription(),
                    rt::dependency<ModelClient>());
                auto start = E::run([deps, sid, snap, pausePlayback](rt::Send<Action> send) {
                    auto [sentry, clipboard, context, media, audio, window, transcription, models] =
                        deps;
                    sentry.addBreadcrumb("recording.start", "recording",
                                         {{"sessionId", sid},
                                          {"modelId", snap.selectedModelID},
                                          {"language", snap.language},
                                          {"realtimePreview", flag(snap.realtimePreviewEnabled)}});
                    bool focused = clipboard.isTextFieldFocused();
                    auto captured = context.captureContext();
                    if (pausePlayback) {
                        if (!media.isAccessibilityTrusted()) {
                            sentry.addBreadcrumb("playback.pause.blocked", "playback",
                                                 {{"sessionId", sid}, {"reason", "not_trusted"}});
                        } else if (!media.isSystemAudioActive()) {
                            sentry.addBreadcrumb(
                                "playback.pause.blocked", "playback",
                                {{"sessionId", sid}, {"reason", "audio_inactive"}});
                        } else {
                            sentry.addBreadcrumb("playback.pause.attempted", "playback",
                                                 {{"sessionId", sid}});
                            if (auto token = media.pauseForRecording())
                                send(_playbackPauseTokenUpdated{token});
                        }
                    }
                    // A start cancelled meanwhile must never show the HUD or open the microphone.
                    if (send.isCancelled()) return;
                    audio.warmup();
                    if (send.isCancelled()) return;
                    window.show();
                    if (send.isCancelled()) return;
                    AudioEventStream stream;
                    try {
                        stream = audio.startRecording();
                    } catch (const std::exception& e) {
                        send(_audioRecordingFailed{rt::describe(e)});
                        return;
                    }
                    if (send.isCancelled()) {
                        audio.cancelRecording();
                        return;
                    }
                    send(_audioRecordingStarted{captured, focused});
                    auto setup = rt::Task::detached([snap, send, transcription, models] {
                        runStreamingSetup(snap, send, transcription, models);
                    });
                    double lastDuration = 0;
                    while (auto event = stream.next()) {
                        // Captured audio goes straight to the transcription: the state keeps
                        // nothing of it, and a wait for the main thread per buffer (a hundred a
                        // second) left the levels and the duration behind the microphone, so a
                        // stop could judge a long recording by a stale, too short duration.
                        if (auto* b = std::get_if<AudioEvent::buffer>(&event->value)) {
                            transcription.processStreamingAudio(b->data.buffer);
                            continue;
                        }
                        send(_audioEvent{*event});
                        if (auto* d = std::get_if<AudioEvent::duration>(&event->value))
                            lastDuration = d->seconds;
                    }
                    send(_audioProcessingCompleted{lastDuration});
                    setup.join();
                });
                return E::merge(std::move(discardPrevious),
                                E::concatenate(E::cancel(kAutoDismiss),
                                               start.cancellable(kAudioRecording, true)));
            },
            [&](const cancelRestartConfirmation&) -> E {
                state.restartConfirmationPending = false;
                return E::none();
            },
            [&](const confirmRestart&) -> E {
                bool wasCompleted = state.phase.is(C::completed);
                bool save = state.saveToHistory.get();
                state.restartConfirmationPending = false;
                // A restart confirmed while processing abandons that processing; the new
                // recording's guard admits only an ended dictation.
                if (isProcessingPhase(state)) state.phase = core::RecordingPhase::idle();
                auto t = transcription();
                auto cleanup = E::merge(E::cancel(kTranscription), E::cancel(kAutoDismiss),
                                        E::cancel(kWatchdog),
                                        E::run([t](rt::Send<Action>) { t.resetStreaming(); }));
                if (wasCompleted && save)
                    return E::concatenate(E::send(saveToHistory{}), cleanup,
                                          E::send(startRecording{}));
                return E::concatenate(cleanup, E::send(startRecording{}));
            },
            [&](const _audioRecordingStarted& a) -> E {
                state.isStartingRecording = false;
                state.phase = core::RecordingPhase::recording();
                state.capturedContext = a.context;
                state.textFieldWasFocused = a.textFieldWasFocused;
                return E::none();
            },
            [&](const _audioEvent& a) -> E {
                return std::visit(rt::overloaded{
                                      [&](const AudioEvent::levels& l) -> E {
                                          state.audioLevels = l.values;
                                          return E::none();
                                      },
                                      [&](const AudioEvent::duration& d) -> E {
                                          state.duration = d.seconds;
                                          return E::none();
                                      },
                                      [&](const AudioEvent::buffer&) -> E { return E::none(); },
                                      [&](const AudioEvent::formatInfo&) -> E { return E::none(); },
                                      [&](const AudioEvent::error& err) -> E {
                                          auto resume = resumePlaybackIfNeeded(state);
                                          state.phase = core::RecordingPhase::error();
                                          state.errorMessage = err.message;
                                          state.failure = RecordingFailure{
                                              RecordingFailure::recordingFailed{err.message}};
                                          // The microphone is never left on behind an error card.
                                          auto au = audio();
                                          auto t = transcription();
                                          return E::merge(resume, E::run([au, t](rt::Send<Action>) {
                                                              au.cancelRecording();
                                                              t.resetStreaming();
                                                          }));
                                      },
                                  },
                                  a.event.value);
            },
            [&](const _playbackPauseTokenUpdated& a) -> E {
                if (!a.token) return E::none();
                bool active = state.phase.is(C::recording) || state.phase.is(C::languageWarning) ||
                              state.isStartingRecording;
                state.playbackPauseToken = a.token;
                state.playbackAutoPauseConfirmedInactive = false;
                if (!active) return resumePlaybackIfNeeded(state);
                auto clock = rt::dependency<rt::ContinuousClockKey>();
                auto media = rt::dependency<MediaPlaybackClient>();
                auto token = *a.token;
                return E::run([clock, media, token](rt::Send<Action> send) {
                    try {
                        clock->sleep(std::chrono::milliseconds(350));
                    } catch (const std::exception&) {
                    }
                    if (!media.isSystemAudioActive())
                        send(_playbackAutoPauseConfirmedInactive{token});
                });
            },
            [&](const _playbackAutoPauseConfirmedInactive& a) -> E {
                if (state.playbackPauseToken == a.token)
                    state.playbackAutoPauseConfirmedInactive = true;
                return E::none();
            },
            [&](const _audioRecordingFailed& a) -> E {
                auto resume = resumePlaybackIfNeeded(state);
                state.isStartingRecording = false;
                state.phase = core::RecordingPhase::error();
                state.errorMessage = a.message;
                state.failure = classifyRecordingFailure(a.message);
                auto s = sentry();
                auto w = window();
                auto au = audio();
                auto t = transcription();
                auto sid = sessionIdText(state.sessionId);
                auto sessionId = state.sessionId;
                auto report =
                    E::run([s, w, au, t, sid, sessionId, message = a.message](rt::Send<Action>) {
                        s.captureMessage("audio.recording.failed", SentryLogLevel::error,
                                         {{"sessionId", sid}, {"error", message}});
                        // A capture that failed to stop may still hold the microphone.
                        au.cancelRecording();
                        t.resetStreaming();
                        w.hide(true, sessionId);
                    });
                return E::merge(E::cancel(kWatchdog), resume, report.cancellable(kAudioRecording));
            },
            [&](const _resolvedModel& a) -> E {
                state.currentModel = a.model;
                return E::none();
            },
            [&](const _streamingSetupCompleted& a) -> E {
                state.isStreamingMode = true;
                state.streamingSetupFinished = true;
                state.currentModel = a.model;
                state.supportsStreamingOutput = a.supportsOutput;
                auto s = sentry();
                Extras data{{"sessionId", sessionIdText(state.sessionId)},
                            {"modelId", a.model.id},
                            {"supportsOutput", flag(a.supportsOutput)}};
                auto report = E::run([s, data](rt::Send<Action>) {
                    s.addBreadcrumb("streaming.setup.completed", "recording", data);
                });
                if (state.audioProcessingCompleted)
                    return E::merge(report, E::send(_performTranscription{state.sessionId}));
                return report;
            },
            [&](const _streamingSetupFailed& a) -> E {
                state.streamingSetupFinished = true;
                auto s = sentry();
                Extras data{{"sessionId", sessionIdText(state.sessionId)},
                            {"error", a.message},
                            {"reasonCode", std::string(rawValue(a.reason))}};
                bool warn = a.reason == StreamingSetupFailureReason::connectionFailed ||
                            a.reason == StreamingSetupFailureReason::unexpectedFailure;
                auto report = E::run([s, data, warn](rt::Send<Action>) {
                    if (warn)
                        s.captureMessage("streaming.setup.failed", SentryLogLevel::warning, data);
                    else
                        s.addBreadcrumb("streaming.setup.degraded", "recording", data);
                });
                state.isStreamingMode = false;
                if (state.audioProcessingCompleted)
                    return E::merge(report, E::send(_performTranscription{state.sessionId}));
                return report;
            },
            [&](const _streamingEvent& a) -> E {
                std::visit(
                    rt::overloaded{
                        [&](const StreamingEvent::connectionStateChanged& e) {
                            state.isConnecting =
                                e.state == StreamingEvent::ConnectionState::connecting;
                        },
                        [&](const StreamingEvent::partialTranscriptUpdated& e) {
                            state.partialTranscript = e.text;
                        },
                        [&](const StreamingEvent::finalTranscriptUpdated& e) {
                            state.finalTranscript = e.text;
                            state.partialTranscript.clear();
                        },
                        [&](const StreamingEvent::eouDetected& e) { state.eouDetected = e.flag; },
                        [&](const StreamingEvent::vadSpeechDetected& e) {
                            state.vadSpeechDetected = e.flag;
                        },
                        [&](const StreamingEvent::connectionUnstable& e) {
                            state.connectionUnstable = e.flag;
                        },
                        [&](const StreamingEvent::error&) { state.isStreamingMode = false; },
                    },
                    a.event.value);
                return E::none();
            },
            [&](const _localModelDownloadStateChanged& a) -> E {
                if (a.state.is<ModelDownloadStateData::downloading>()) {
                    state.phase = core::RecordingPhase::downloadingModel(a.modelName);
                } else if (!a.state.is<ModelDownloadStateData::unknown>() &&
                           state.phase.is(C::downloadingModel)) {
                    state.phase = core::RecordingPhase::processing(a.modelName);
                    // The watchdog spares the download; the transcription after it gets a fresh
                    // one.
                    return processingWatchdog(state.sessionId);
                }
                return E::none();
            },
            [&](const stopRecording&) -> E {
                if (!state.phase.is(C::recording)) return E::none();
                state.phase = core::RecordingPhase::processing(modelNameOf(state));
                auto sid = sessionIdText(state.sessionId);
                auto duration = state.duration;
                auto s = sentry();
                auto au = audio();
                auto stop = E::run([s, au, sid, duration](rt::Send<Action> send) {
                    s.addBreadcrumb("recording.stop", "recording",
                                    {{"sessionId", sid}, {"duration", fixed2(duration)}});
                    try {
                        auto url = au.stopRecording();
                        send(_audioRecordingStopped{url});
                    } catch (const std::exception& e) {
                        send(_audioRecordingFailed{rt::describe(e)});
                    }
                });
                return E::merge(processingWatchdog(state.sessionId), stop);
            },
            [&](const _audioRecordingStopped& a) -> E {
                // Escape came while the capture was being stopped: its file belongs to no
                // dictation any more, and nothing starts processing again.
                if (!isProcessingPhase(state)) {
                    auto files = rt::dependency<FileClient>();
                    return E::run([files, url = a.url](rt::Send<Action>) {
                        try {
                            files.deleteFile(url);
                        } catch (const std::exception&) {
                        }
                    });
                }
                auto resume = resumePlaybackIfNeeded(state);
                state.currentAudioURL = a.url;
                state.audioFileSaved = true;
                if (state.duration < minimumRecordingDuration) {
                    state.phase = core::RecordingPhase::idle();
                    state.currentAudioURL.reset();  // deleted below
                    auto files = rt::dependency<FileClient>();
                    auto w = window();
                    auto sessionId = state.sessionId;
                    auto url = a.url;
                    auto t = transcription();
                    // Nothing will stop a live stream of a discarded recording: close it here.
                    return E::merge(E::cancel(kWatchdog), resume,
                                    E::run([files, w, t, sessionId, url](rt::Send<Action>) {
                                        try {
                                            files.deleteFile(url);
                                        } catch (const std::exception&) {
                                        }
                                        t.resetStreaming();
                                        w.hide(true, sessionId);
                                    }));
                }
                state.phase = core::RecordingPhase::processing(modelNameOf(state));
                if (state.audioProcessingCompleted && state.streamingSetupFinished)
                    return E::merge(resume, E::send(_performTranscription{state.sessionId}));
                return resume;
            },
            [&](const _audioProcessingCompleted& a) -> E {
                state.audioProcessingCompleted = true;
                state.audioProcessingDuration = a.duration;
                auto s = sentry();
                Extras data{{"sessionId", sessionIdText(state.sessionId)},
                            {"duration", fixed2(a.duration)}};
                auto report = E::run([s, data](rt::Send<Action>) {
                    s.addBreadcrumb("audio.processing.completed", "recording", data);
                });
                if (state.streamingSetupFinished)
                    return E::merge(report, E::send(_performTranscription{state.sessionId}));
                return report;
            },
            [&](const _performTranscription& a) -> E {
                if (isStale(a.sessionId, state)) return E::none();
                // A discarded, cancelled or failed dictation is never transcribed.
                if (!isProcessingPhase(state)) return E::none();
                if (state.transcriptionTriggered || !state.audioProcessingCompleted ||
                    !state.streamingSetupFinished || !state.audioFileSaved)
                    return E::none();
                state.transcriptionTriggered = true;
                TranscriptionSnapshot snap{
                    state.isStreamingMode,        state.audioProcessingDuration,
                    state.selectedModelID.get(),  spokenLanguage(state),
                    state.selectedLanguage.get(), state.currentAudioURL,
                    diagnosticsData(state),       state.sessionId};
                auto sid = sessionIdText(state.sessionId);
                auto s = sentry();
                auto t = transcription();
                auto models = rt::dependency<ModelClient>();
                auto w = window();
                auto clock = rt::dependency<rt::ContinuousClockKey>();
                auto report = E::run([s, sid, snap](rt::Send<Action>) {
                    s.addBreadcrumb("transcription.start", "recording",
                                    {{"sessionId", sid},
                                     {"isStreaming", flag(snap.isStreaming)},
                                     {"duration", fixed2(snap.duration)},
                                     {"language", snap.language},
                                     {"modelId", snap.modelId}});
                });
                auto work = E::run([s, sid, snap, t, models, w, clock](rt::Send<Action> send) {
                    auto batch = [&](const char* reason) {
                        Extras crumb{{"sessionId", sid}, {"duration", fixed2(snap.duration)}};
                        if (reason) crumb["reason"] = reason;
                        s.addBreadcrumb("streaming.fallback.to_batch", "recording", crumb);
                        if (snap.diagnosticsData)
                            s.captureDiagnosticsAttachment(
                                *snap.diagnosticsData, reason ? reason : "streaming_fallback",
                                {{"sessionId", sid}, {"modelId", snap.modelId}});
                        performBatchTranscription(send, t, models, clock, snap.modelId,
                                                  snap.batchLanguage, *snap.audioURL,
                                                  snap.sessionId);
                    };
                    if (!snap.isStreaming) {
                        if (!snap.audioURL) {
                            send(_transcriptionFailed{"Audio file not available", snap.sessionId});
                            return;
                        }
                        batch("streaming_unavailable");
                        return;
                    }
                    StreamingResult result;
                    try {
                        result = t.stopStreaming();
                    } catch (const std::exception& e) {
                        auto message = rt::describe(e);
                        s.captureMessage("streaming.stop.failed", SentryLogLevel::warning,
                                         {{"sessionId", sid}, {"error", message}});
                        send(_transcriptionFailed{message, snap.sessionId});
                        return;
                    }
                    if (!result.text.empty()) {
                        send(_streamingResultReceived{result, snap.language, snap.duration,
                                                      snap.sessionId});
                        return;
                    }
                    if (snap.duration >= streamingFallbackDuration) {
                        if (!snap.audioURL) {
                            send(_transcriptionFailed{"Audio file not available for batch fallback",
                                                      snap.sessionId});
                            return;
                        }
                        batch(nullptr);
                        return;
                    }
                    w.hide(true, snap.sessionId);
                    send(_resetState{snap.sessionId});
                });
                return E::merge(report, work.cancellable(kTranscription));
            },
            [&](const _streamingResultReceived& a) -> E {
                if (isStale(a.sessionId, state)) return E::none();
                state.diagnostics = a.result.diagnostics;
                state.wasNativeEdited = a.result.wasEdited;
                TranscriptionClientResult value;
                value.text = a.result.text;
                value.model =
                    state.currentModel ? state.currentModel->displayName : std::string("Streaming");
                if (state.currentModel) value.modelId = state.currentModel->id;
                value.duration = a.duration;
                value.language = a.language;
                value.provider =
                    state.currentModel ? state.currentModel->provider : core::ModelProvider::cloud;
                value.segments = a.result.segments;
                return E::send(_transcriptionCompleted{value, a.sessionId});
            },
            [&](const _languageWarningDetected& a) -> E {
                state.phase = core::RecordingPhase::languageWarning();
                state.languageWarning = a.warning;
                state.isStreamingMode = false;
                return E::none();
            },
            [&](const _resetState& a) -> E {
                if (a.sessionId != state.sessionId) return E::none();
                auto discard = discardUnkeptRecording(state);
                state.phase = core::RecordingPhase::idle();
                state.completedResult.reset();
                state.completedModelID.reset();
                state.showMinimalPastedIndicator = false;
                return discard;
            },
            [&](const _processingWatchdogFired& a) -> E {
                if (a.sessionId && a.sessionId != state.sessionId) return E::none();
                // A model download has its own limit; only processing is watched.
                if (!state.phase.is(C::processing)) return E::none();
                auto s = sentry();
                Extras data{{"sessionId", sessionIdText(state.sessionId)},
                            {"modelName", modelNameOf(state)},
                            {"audioProcessingCompleted", flag(state.audioProcessingCompleted)},
                            {"streamingSetupFinished", flag(state.streamingSetupFinished)},
                            {"isStreamingMode", flag(state.isStreamingMode)},
                            {"duration", fixed2(state.duration)}};
                // Processing must not hang: end the dictation with an error the user sees.
                state.phase = core::RecordingPhase::error();
                state.errorMessage = kWatchdogMessage;
                state.failure =
                    RecordingFailure{RecordingFailure::transcriptionFailed{kWatchdogMessage}};
                state.isStreamingMode = false;
                auto t = transcription();
                return E::merge(E::cancel(kTranscription), E::run([s, data, t](rt::Send<Action>) {
                                    s.captureMessage("processing.watchdog.fired",
                                                     SentryLogLevel::warning, data);
                                    t.resetStreaming();
                                }));
            },
            [&](const cancelRecording&) -> E {
                // Escape also ends processing and model downloads; nothing is transcribed.
                if (!isCancellable(state)) return E::none();
                auto resume = resumePlaybackIfNeeded(state);
                auto discard = discardUnkeptRecording(state);
                state.isStartingRecording = false;
                state.phase = core::RecordingPhase::idle();
                state.partialTranscript.clear();
                state.finalTranscript.clear();
                state.isStreamingMode = false;
                auto au = audio();
                auto t = transcription();
                auto w = window();
                auto sessionId = state.sessionId;
                return E::merge(E::cancel(kAudioRecording), E::cancel(kStreaming),
                                E::cancel(kWatchdog), E::cancel(kTranscription), resume,
                                std::move(discard),
                                E::run([au, t, w, sessionId](rt::Send<Action>) {
                                    au.cancelRecording();
                                    t.resetStreaming();
                                    w.hide(true, sessionId);
                                }));
            },
            [&](const dismissError&) -> E {
                state.phase = core::RecordingPhase::idle();
                state.errorMessage.reset();
                state.failure.reset();
                state.partialTranscript.clear();
                state.finalTranscript.clear();
                state.isStreamingMode = false;
                state.isConnecting = false;
                auto t = transcription();
                return E::merge(E::cancel(kWatchdog), discardUnkeptRecording(state),
                                hideEffect(window(), state.sessionId),
                                E::run([t](rt::Send<Action>) { t.resetStreaming(); }));
            },
            [&](const _transcriptionFailed& a) -> E {
                if (isStale(a.sessionId, state)) return E::none();
                state.phase = core::RecordingPhase::error();
                state.errorMessage = a.message;
                state.failure = RecordingFailure{RecordingFailure::transcriptionFailed{a.message}};
                state.isStreamingMode = false;
                auto sid = sessionIdText(state.sessionId);
                auto data = diagnosticsData(state);
                auto modelId = state.selectedModelID.get();
                auto s = sentry();
                auto t = transcription();
                return E::merge(
                    E::cancel(kWatchdog),
                    E::run([s, t, sid, data, modelId, message = a.message](rt::Send<Action>) {
                        // A stream left open by the failed dictation ends with it.
                        t.resetStreaming();
                        s.captureMessage("transcription.failed", SentryLogLevel::error,
                                         {{"sessionId", sid}, {"error", message}});
                        if (data)
                            s.captureDiagnosticsAttachment(
                                *data, "transcription_failed",
                                {{"sessionId", sid}, {"modelId", modelId}, {"error", message}});
                    }));
            },
            [&](const dismissLanguageWarning&) -> E {
                auto resume = resumePlaybackIfNeeded(state);
                state.phase = core::RecordingPhase::idle();
                state.languageWarning.reset();
                state.partialTranscript.clear();
                state.finalTranscript.clear();
                state.isStreamingMode = false;
                // The capture of the warned dictation still runs: the microphone is never left on.
                auto au = audio();
                auto t = transcription();
                auto w = window();
                auto sessionId = state.sessionId;
                return E::merge(E::cancel(kWatchdog), E::cancel(kAudioRecording), resume,
                                E::run([au, t, w, sessionId](rt::Send<Action>) {
                                    au.cancelRecording();
                                    t.resetStreaming();
                                    w.hide(true, sessionId);
                                }));
            },
            [&](const switchToSuggestedModel&) -> E {
                if (!state.languageWarning) return E::none();
                auto warning = *state.languageWarning;
                state.languageWarning.reset();
                state.selectedModelID.withLock(
                    [&](std::string& v) { v = warning.suggestedModelId; });
                state.phase = core::RecordingPhase::idle();
                return E::send(startRecording{});
            },
            [&](const retryTranscription&) -> E {
                if (!state.currentAudioURL && !state.persistedAudioPath) return E::none();
                // Capture still running or a transcription under way: a second one would leave
                // the microphone on or deliver twice.
                if (state.isStartingRecording || state.phase.is(C::recording) ||
                    state.phase.is(C::languageWarning) || isProcessingPhase(state))
                    return E::none();
                state.phase = core::RecordingPhase::processing(modelNameOf(state));
                state.completedResult.reset();
                state.showMinimalPastedIndicator = false;
                auto sid = sessionIdText(state.sessionId);
                auto sessionId = state.sessionId;
                auto data = diagnosticsData(state);
                auto modelId = state.selectedModelID.get();
                // The stored language, never "auto": the whole recording is transcribed again.
                auto language = state.selectedLanguage.get();
                auto audioURL = state.currentAudioURL;
                auto persisted = state.persistedAudioPath;
                auto s = sentry();
                auto files = rt::dependency<FileClient>();
                auto storage = rt::dependency<AudioStorageClient>();
                auto t = transcription();
                auto models = rt::dependency<ModelClient>();
                auto clock = rt::dependency<rt::ContinuousClockKey>();
                auto retry = E::run([=](rt::Send<Action> send) {
                    s.addBreadcrumb("transcription.retry", "recording", {{"sessionId", sid}});
                    if (data)
                        s.captureDiagnosticsAttachment(*data, "retry_transcription",
                                                       {{"sessionId", sid}, {"modelId", modelId}});
                    std::optional<std::filesystem::path> url;
                    if (audioURL && files.fileExists(*audioURL))
                        url = audioURL;
                    else if (persisted)
                        url = storage.resolveAudioURL(*persisted);
                    if (!url) {
                        send(_transcriptionFailed{"Audio file not found", sessionId});
                        return;
                    }
                    performBatchTranscription(send, t, models, clock, modelId, language, *url,
                                              sessionId);
                });
                // Escape, a restart and the watchdog end a retry like any processing.
                return E::merge(E::cancel(kAutoDismiss), processingWatchdog(state.sessionId),
                                retry.cancellable(kTranscription, true));
            },
            [&](const retryWithCurrentModel&) -> E {
                state.languageWarning.reset();
                state.selectedLanguage.withLock([](std::string& v) { v = "en"; });
                state.autoDetectLanguage.withLock([](bool& v) { v = false; });
                state.phase = core::RecordingPhase::idle();
                return E::send(startRecording{});
            },
            [&](const _transcriptionCompleted& a) -> E {
                if (isStale(a.sessionId, state)) return E::none();
                bool nativeEdited = state.wasNativeEdited;
                state.segments = a.result.segments;
                state.diarizedUtterances = a.result.diarizedUtterances;
                state.diarizationJobId = a.result.diarizationJobId;
                state.completedModelID = a.result.modelId;
                auto s = sentry();
                Extras data{
                    {"sessionId", sessionIdText(state.sessionId)},
                    {"duration", fixed2(a.result.duration)},
                    {"provider",
                     a.result.provider == core::ModelProvider::cloud ? "cloud" : "parakeet"},
                    {"language", a.result.language},
                    {"model", a.result.model}};
                auto crumb = E::run([s, data](rt::Send<Action>) {
                    s.addBreadcrumb("transcription.completed", "recording", data);
                });
                AIEditingSnapshot snap{a.result,
                                       nativeEdited,
                                       state.selectedMode.get(),
                                       state.capturedContext,
                                       a.sessionId,
                                       rt::dependency<AIEditingClient>(),
                                       rt::dependency<VocabularyClient>(),
                                       rt::dependency<CustomModeClient>()};
                auto editing = E::run([snap](rt::Send<Action> send) {
                    auto [text, originalText] = editedText(snap);
                    send(_aiEditingCompleted{std::move(text), std::move(originalText),
                                             snap.result.language, snap.result.provider,
                                             snap.sessionId});
                });
                // Escape, a restart and the watchdog drop an edit still under way.
                return E::merge(E::cancel(kWatchdog), crumb, editing.cancellable(kTranscription));
            },
            [&](const _aiEditingCompleted& a) -> E {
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
                state.phase = core::RecordingPhase::completed();
                state.isStreamingMode = state.eouDetected = state.vadSpeechDetected =
                    state.connectionUnstable = false;
                state.partialTranscript.clear();
                state.finalTranscript.clear();
                bool paste = state.autoPaste.get();
                bool copy = state.copyToClipboard.get();
                bool save = state.saveToHistory.get();
                bool keepOpen = state.keepWindowOpen.get();
                double delay = state.autoDismissDelay.get();
                auto clipboard = rt::dependency<ClipboardClient>();
                auto clock = rt::dependency<rt::ContinuousClockKey>();
                auto sessionId = state.sessionId;
                auto delivery = E::run([=](rt::Send<Action> send) {
                    if (paste || copy) clipboard.copyToClipboard(a.text);
                    if (save) send(saveToHistory{});
                    if (!paste) return;
                    try {
                        clock->sleep(std::chrono::milliseconds(100));
                    } catch (const std::exception&) {
                    }
                    if (rt::Task::isCancelled()) return;
                    send(_pasteFinished{clipboard.simulatePaste(), sessionId});
                    if (keepOpen) return;
                    try {
                        clock->sleep(
                            std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(
                                std::isfinite(delay) ? std::max(delay, 0.0) : 3.0)));
                    } catch (const std::exception&) {
                    }
                    if (rt::Task::isCancelled()) return;
                    send(_autoDismissTimerFired{sessionId});
                });
                // Registered so that a new dictation cancels an earlier one's pending paste.
                return delivery.cancellable(kAutoDismiss);
            },
            [&](const saveToHistory&) -> E {
                if (!state.completedResult) return E::none();
                HistorySnapshot snap;
                snap.completed = *state.completedResult;
                snap.sessionId = state.sessionId;
                snap.segments = state.segments;
                snap.diarizedUtterances = state.diarizedUtterances;
                snap.diarizationJobId = state.diarizationJobId;
                snap.diagnostics = state.diagnostics;
                snap.audioURL = state.currentAudioURL;
                snap.persistedAudioPath = state.persistedAudioPath;
                // The settings' own rule: fewer than 10 means 10, so a stored 0 or a negative
                // count never deletes every recording.
                snap.audioRetentionLimit =
                    std::max<std::int64_t>(state.audioRetentionLimit.get(), 10);
                snap.speakerLabelingEnabled = state.speakerLabelingEnabled.get();
                if (state.completedModelID)
                    snap.modelId = state.completedModelID;
                else if (state.currentModel)
                    snap.modelId = state.currentModel->id;
                snap.labelingProvider = state.currentModel
                                            ? std::optional(state.currentModel->provider)
                                            : std::optional(snap.completed.provider);
                if (state.diagnostics) snap.streamingProvider = state.diagnostics->provider;
                auto history = rt::dependency<HistoryClient>();
                auto storage = rt::dependency<AudioStorageClient>();
                auto uuid = rt::dependency<rt::UuidKey>();
                return E::run([snap, history, storage, uuid](rt::Send<Action> send) {
                    send(saveHistory(snap, history, storage, uuid));
                });
            },
            [&](const _historySaved& a) -> E {
                // A save that outlived its dictation must not hand its file to a newer one.
                if (a.historyItemId == state.sessionId)
                    state.persistedAudioPath = a.persistedAudioPath;
                if (a.diarizationStatus != DiarizationStatus::pending || !a.speakerLabelingRequest)
                    return E::none();
                auto request = *a.speakerLabelingRequest;
                auto labeling = rt::dependency<SpeakerLabelingClient>();
                return E::run([labeling, request](rt::Send<Action>) {
                           labeling.labelHistoryItem(request);
                       })
                    .cancellable(std::string(kSpeakerLabeling) + request.historyItemId.uuidString(),
                                 true);
            },
            [&](const _pasteFinished& a) -> E {
                if (isStale(a.sessionId, state) || !state.phase.is(C::completed))
                    return E::none();
                state.pasteOutcome = a.outcome;
                return E::none();
            },
            [&](const _autoDismissTimerFired& a) -> E {
                if (isStale(a.sessionId, state)) return E::none();
                if (!state.phase.is(C::completed)) return E::none();
                state.showMinimalPastedIndicator = state.textFieldWasFocused;
                auto w = window();
                auto sessionId = state.sessionId;
                return E::run([w, sessionId](rt::Send<Action> send) {
                    w.hide(true, sessionId);
                    send(_resetState{sessionId});
                });
            },
            [&](const dismissResult&) -> E {
                auto discard = discardUnkeptRecording(state);
                state.phase = core::RecordingPhase::idle();
                state.completedResult.reset();
                state.showMinimalPastedIndicator = false;
                return E::merge(E::cancel(kAutoDismiss), E::cancel(kWatchdog), std::move(discard),
                                hideEffect(window(), state.sessionId));
            },
            [&](const auto&) -> E { return E::none(); },
        },
        action);
}

}  // namespace velto
