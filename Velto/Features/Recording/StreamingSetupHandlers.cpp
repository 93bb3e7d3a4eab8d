// Live streaming's set-up beside capture, its outcome, and the answers to a language warning.
#include <algorithm>
#include <cctype>
#include <exception>
#include <functional>
#include <tuple>
#include <utility>

#include "Velto/Features/Recording/RecordingHandlers.h"
#include "Velto/Services/Streaming/StreamingSupport.h"
#include "Velto/System/SentryClient.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/Logger.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace velto::recording {

namespace {

using Reason = StreamingSetupFailureReason;

// The logger is built on the first call and shared by later ones; initialising a function-local
// static is safe when several threads arrive together.
const rt::Logger& setupLog() {
    static const rt::Logger log(platform::UserDefaults::standardDomain(), "RecordingFeature");
    return log;
}

// Gives the message to show, the reason code, and whether the caller should start the model
// download. Only two kinds of StreamingTranscriptionError have a reason of their own; its other
// kinds, and exceptions of other types, come out as unexpectedFailure with the error's own
// description.
std::tuple<std::string, Reason, bool> classifyStreamingSetupError(const std::exception& e) {
    if (auto* st = dynamic_cast<const StreamingTranscriptionError*>(&e)) {
        if (st->kind == StreamingTranscriptionError::Kind::connectionFailed) {
            // Cancellation has no kind of its own here, so the text decides, in either spelling
            // and any case: "Request Canceled" gives connectionCancelled, "Timed out" gives
            // connectionFailed. The difference matters later, as only the second is reported as a
            // warning.
            const auto lower = rt::text::asciiLowercased(st->message);
            bool cancelled = lower.find("cancelled") != std::string::npos ||
                             lower.find("canceled") != std::string::npos;
            return {rt::describe(e),
                    cancelled ? Reason::connectionCancelled : Reason::connectionFailed, false};
        }
        if (st->kind == StreamingTranscriptionError::Kind::modelNotDownloaded)
            return {
                "Streaming model is downloading in the background. Continuing with batch "
                "transcription for this recording.",
                Reason::localModelDownloading, true};
    }
    return {rt::describe(e), Reason::unexpectedFailure, false};
}

// Runs the operation in a detached task, so the set-up neither waits for the download nor takes it
// along when the dictation is cancelled. The operation is moved into the task, which may outlive
// the caller.
void backgroundDownload(std::function<void()> operation) {
    rt::Task::detached([operation = std::move(operation)] {
        try {
            operation();
        } catch (const std::exception&) {
            // Its outcome shows in the model download state.
        }
    });
}

using Fail = std::function<void(std::string, Reason)>;

// Whether the on-device streaming model is ready; when it is not, says why and starts (or
// retries) its download in the background.
bool localModelReady(const ModelClient& models, const Fail& fail) {
    // The state is read once, so all the branches below judge the same snapshot even if a download
    // moves on meanwhile.
    auto state = models.getDownloadState();
    if (state.is<ModelDownloadStateData::ready>()) return true;
    if (state.is<ModelDownloadStateData::downloading>()) {
        fail(
            "Streaming model is still downloading. Continuing with batch transcription for this "
            "recording.",
            Reason::localModelDownloading);
    } else if (state.is<ModelDownloadStateData::failed>()) {
        fail(
            "Streaming model download failed. Retrying in the background and continuing with "
            "batch transcription for this recording.",
            Reason::localModelDownloadFailed);
        backgroundDownload(models.retryDownload);
    } else {
        // Every state other than ready, downloading and failed lands here and starts a first
        // download. The failure is sent before the download begins, so the dictation falls back to
        // batch without waiting for it.
        fail(
            "Streaming model is downloading in the background. Continuing with batch "
            "transcription for this recording.",
            Reason::localModelDownloading);
        backgroundDownload(models.startDownload);
    }
    return false;
}

// Whether the server model understands the spoken language; when it does not, the dictation
// stops at a language warning.
bool languageSupported(const StreamingSetupRequest& request,
                       const TranscriptionClient& transcription, const rt::Send<Action>& send) {
    auto result =
        transcription.checkLanguageCompatibility(request.language, request.selectedModelID);
    if (result.isCompatible) return true;
    core::LanguageWarning warning{result.languageName, result.modelName, "", ""};
    if (result.suggestedModel) {
        warning.suggestedModelId = result.suggestedModel->id;
        warning.suggestedModelName = result.suggestedModel->displayName;
    }
    // This takes the place of a set-up outcome: neither completed nor failed is sent, so
    // setupFinished does not run and transcription is not started from here while the warning
    // waits for an answer.
    send(Feature::_languageWarningDetected{warning});
    return false;
}

// Reports the set-up's outcome; once capture has ended too, transcription can start.
E setupFinished(const State& state, E report) {
    // Capture and set-up run side by side and may end in either order. When capture ended first,
    // this is the place that starts transcription; otherwise only the report runs. Callers update
    // the state before the call, because performTranscription is built from it.
    if (state.audioProcessingCompleted)
        return E::merge(std::move(report), performTranscription(state));
    return report;
}

}  // namespace

// Runs the checks from cheapest to dearest, opens the stream, then stays in the event loop until
// the stream ends or the dictation is cancelled. A return before the loop follows a failure or a
// language warning, except when cancellation is found after opening, which ends silently.
void runStreamingSetup(const StreamingSetupRequest& request, const rt::Send<Action>& send,
                       const TranscriptionClient& transcription, const ModelClient& models) {
    auto model = transcription.model();
    // Sent before any check, so the state knows the model even when streaming is refused and the
    // dictation goes on in batch.
    send(Feature::_resolvedModel{model});
    // Captures `send` by reference, so it may be called only while this function runs; it must not
    // be handed to a detached task.
    Fail fail = [&](std::string message, Reason reason) {
        send(Feature::_streamingSetupFailed{std::move(message), reason});
    };
    if (!request.realtimePreviewEnabled) {
        fail("Realtime preview disabled", Reason::realtimePreviewDisabled);
        return;
    }
    if (!model.supportsStreamingInput) {
        fail("Model doesn't support streaming", Reason::modelNotStreamingCapable);
        return;
    }
    StreamingConfig config{request.selectedModelID, request.language, model.sampleRate, false};
    // The two checks exclude each other: an on-device model has to be downloaded but raises no
    // language warning, while any other provider is asked about the language and needs no
    // download.
    if (model.provider == core::ModelProvider::parakeet) {
        if (!localModelReady(models, fail)) return;
        config.useLocalStreaming = true;
    } else if (!languageSupported(request, transcription, send)) {
        return;
    }
    rt::AsyncStream<StreamingEvent> stream;
    try {
        stream = transcription.startStreaming(config);
    } catch (const std::exception& e) {
        // The failed session must not linger (or reconnect) behind a batch dictation.
        transcription.resetStreaming();
        auto [message, reason, download] = classifyStreamingSetupError(e);
        fail(message, reason);
        // The model can still be reported missing here although localModelReady passed, so the
        // download is started from this path too.
        if (download) backgroundDownload(models.startDownload);
        return;
    }
    // The dictation was cancelled or replaced while the stream opened: nobody will stop it.
    if (send.isCancelled()) {
        transcription.resetStreaming();
        return;
    }
    // Has to precede the first event, so that streaming mode is already on in the state when
    // events arrive.
    send(Feature::_streamingSetupCompleted{model, model.supportsStreamingOutput});
    // An empty result ends the loop. Cancellation is looked at after each event arrives, so an
    // event received after it is dropped.
    while (auto event = stream.next()) {
        if (send.isCancelled()) break;
        send(Feature::_streamingEvent{*event});
    }
}

E onResolvedModel(State& state, const Feature::_resolvedModel& a) {
    state.currentModel = a.model;
    return E::none();
}

E onStreamingSetupCompleted(State& state, const Clients& c,
                            const Feature::_streamingSetupCompleted& a) {
    state.isStreamingMode = true;
    state.streamingSetupFinished = true;
    state.currentModel = a.model;
    state.supportsStreamingOutput = a.supportsOutput;
    // The effect runs after this handler has returned, so it takes copies of the client and the
    // data instead of referring to the state.
    auto sentry = c.sentry;
    Extras data{{"sessionId", sessionIdText(state.sessionId)},
                {"modelId", a.model.id},
                {"supportsOutput", flag(a.supportsOutput)}};
    return setupFinished(state, E::run([sentry, data](rt::Send<Action>) {
                             sentry.addBreadcrumb("streaming.setup.completed", "recording", data);
                         }));
}

E onStreamingSetupFailed(State& state, const Clients& c, const Feature::_streamingSetupFailed& a) {
    // Finished means decided, not successful: a failed set-up must also release the wait in
    // setupFinished, or a recording whose capture has already ended would not be transcribed from
    // here.
    state.streamingSetupFinished = true;
    state.isStreamingMode = false;
    auto sentry = c.sentry;
    Extras data{{"sessionId", sessionIdText(state.sessionId)},
                {"error", a.message},
                {"reasonCode", std::string(rawValue(a.reason))}};
    // Only a failure worth a look is a message; the expected degradations are breadcrumbs.
    bool warn = a.reason == Reason::connectionFailed || a.reason == Reason::unexpectedFailure;
    return setupFinished(
        state, E::run([sentry, data, warn](rt::Send<Action>) {
            // The log says why a dictation did not stream: a breadcrumb is seen only in a
            // crash report.
            setupLog().log(warn ? rt::LogLevel::warning : rt::LogLevel::notice,
                           "Streaming set-up did not start (" + data.at("reasonCode") +
                               "): " + data.at("error"));
            if (warn)
                sentry.captureMessage("streaming.setup.failed", SentryLogLevel::warning, data);
            else
                sentry.addBreadcrumb("streaming.setup.degraded", "recording", data);
        }));
}

E onLanguageWarningDetected(State& state, const Feature::_languageWarningDetected& a) {
    state.phase = core::RecordingPhase::languageWarning();
    state.languageWarning = a.warning;
    state.isStreamingMode = false;
    return E::none();
}

E onDismissLanguageWarning(State& state, const Clients& c) {
    auto resume = resumePlaybackIfNeeded(c, state);
    state.phase = core::RecordingPhase::idle();
    state.languageWarning.reset();
    state.partialTranscript.clear();
    state.finalTranscript.clear();
    state.isStreamingMode = false;
    // The capture of the warned dictation still runs: the microphone is never left on.
    return E::merge(E::cancel(kWatchdog), E::cancel(kAudioRecording), resume,
                    closeDictation(c, state.sessionId));
}

// Without a warning there is nothing to switch to, so a second press does nothing. The warning is
// copied before it is reset, and the model is stored before startRecording is sent, so the new
// dictation finds it.
E onSwitchToSuggestedModel(State& state, const Settings& settings) {
    if (!state.languageWarning) return E::none();
    auto warning = *state.languageWarning;
    state.languageWarning.reset();
    settings.selectedModelID.withLock([&](std::string& v) { v = warning.suggestedModelId; });
    state.phase = core::RecordingPhase::idle();
    return E::send(Feature::startRecording{});
}

// Keeps the model and changes the language instead: English is fixed and detection turned off,
// both before the new recording starts.
E onRetryWithCurrentModel(State& state, const Settings& settings) {
    state.languageWarning.reset();
    settings.selectedLanguage.withLock([](std::string& v) { v = "en"; });
    settings.autoDetectLanguage.withLock([](bool& v) { v = false; });
    state.phase = core::RecordingPhase::idle();
    return E::send(Feature::startRecording{});
}

}  // namespace velto::recording
