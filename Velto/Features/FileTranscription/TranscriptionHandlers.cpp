// The transcription with its wait for an on-device model, the copy, and the save to the
// history with the transcribed file's audio and the speaker-labelling request.

#include <cstdio>

#include "Velto/Features/FileTranscription/FileTranscriptionHandlers.h"
#include "Velto/Services/Transcription/DiarizationClient.h"
#include "VeltoClient/Replies/VeltoModelIDs.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "runtime/Error.h"
#include "runtime/Task.h"

namespace velto::filetx {

namespace {

using Download = ModelDownloadStateData;

// An absent id stays absent and a present one goes through the canonical form. The save helpers
// below apply this again to ids that makeResult has already converted, so they do not depend on
// how a result was built.
std::optional<std::string> canonicalId(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    return core::TranscriptionModelID::canonical(*id);
}

// Waits until the selected on-device model is on disk, starting its download when it is not;
// false when the download failed. The download is a task of its own: cancelling the wait
// leaves it running.
bool awaitOnDeviceModel(const ModelClient& model) {
    model.checkModelStatus();
    // A model already on disk returns here, before any download task or subscription to its states
    // exists.
    if (model.getDownloadState().is<Download::ready>()) return true;
    auto download = rt::Task::detached([model] { model.startDownload(); });
    bool failed = false;
    auto states = model.observeDownloadState();
    // Besides ready and failed, the loop also ends when the stream has no more states, and then
    // failed is still false. The cancellation check that follows keeps a cancelled wait from being
    // taken for a model that is ready.
    while (auto state = states.next()) {
        if (state->is<Download::ready>()) break;
        if (state->is<Download::failed>()) {
            failed = true;
            break;
        }
    }
    // This must come before the join: a cancelled wait leaves by exception here instead of
    // blocking until the download task ends.
    rt::Task::checkCancellation();
    download.join();
    return !failed;
}

}  // namespace

TranscriptionResult makeResult(const TranscriptionClientResult& r,
                               const std::optional<std::string>& askedLanguage,
                               std::optional<double> measuredDuration, rt::Uuid id, rt::Date now) {
    TranscriptionResult result;
    result.id = id;
    result.text = r.text;
    // An empty language from the client counts as none: "" with "de" asked for gives "de", and ""
    // with nothing asked for leaves the field absent.
    result.language = !r.language.empty() ? std::optional(r.language) : askedLanguage;
    // Zero or a negative duration counts as unknown, so 0 with a measured 12.5 stores 12.5.
    result.duration = r.duration > 0 ? std::optional(r.duration) : measuredDuration;
    result.model = r.model;
    result.modelId = canonicalId(r.modelId);
    result.provider = r.provider;
    result.timestamp = now;
    result.segments = r.segments;
    result.diarizedUtterances = r.diarizedUtterances;
    result.diarizationJobId = r.diarizationJobId;
    // Utterances win over a job id, and an empty list does not count as labelled. With neither,
    // the status keeps its initial value. saveDecision opens with the same two tests in the same
    // order.
    if (r.diarizedUtterances && !r.diarizedUtterances->empty())
        result.diarizationStatus = DiarizationStatus::ready;
    else if (r.diarizationJobId)
        result.diarizationStatus = DiarizationStatus::pending;
    return result;
}

// A start without a file, or while another transcription runs, does nothing. The state changes
// happen at once; the effect then works on copies of the file's path, the language and the
// measured length, so later changes to the state do not reach it.
E startTranscription(State& s, const Clients& c) {
    if (!s.selectedFileURL || s.isTranscribing) return E::none();
    s.isTranscribing = true;
    s.transcriptionProgress = 0;
    s.errorMessage.reset();
    s.selectionRefused = false;
    s.transcribedFileURL = s.selectedFileURL;
    std::optional<std::string> language;
    if (auto l = s.settings.selectedLanguage; !l.empty()) language = l;
    std::optional<double> measured;
    // The length is taken at the start. If the metadata has not loaded yet it stays absent, and
    // metadata arriving later does not fill it in for this run.
    if (s.fileMetadata) measured = s.fileMetadata->duration;
    return E::run([c, url = *s.selectedFileURL, language, measured](Send send) {
               // The model is read once, so the one announced to the window, the one waited for
               // and the one transcribed with are the same even if the choice changes meanwhile.
               auto model = c.transcription.model();
               send(Feature::modelResolved{model});
               // Only this provider has a model to wait for. The wait stands outside the try
               // block, so a cancellation during it leaves the effect without a failure message.
               if (model.provider == core::ModelProvider::parakeet &&
                   !awaitOnDeviceModel(c.model))
                   return send(Feature::transcriptionFailed{Feature::downloadFailedMessage});
               try {
                   auto r = c.transcription.transcribe(url, model.id, language);
                   send(Feature::transcriptionCompleted{makeResult(r, language, measured, c.uuid(), c.now())});
               } catch (const rt::CancellationError&) {
                   // Handled ahead of the general case so that a cancelled transcription is not
                   // reported as a failed one.
                   throw;
               } catch (const std::exception& e) {
                   send(Feature::transcriptionFailed{rt::describe(e)});
               }
           })
        .cancellable(Feature::transcriptionID);
}

E onTranscriptionCompleted(State& s, const Feature::transcriptionCompleted& a) {
    s.isTranscribing = false;
    s.transcriptionProgress = 1.0;
    s.transcriptionResult = a.result;
    // The result is already in the state at this point, which the save needs: its action carries
    // nothing and its handler reads the result from there.
    if (!s.settings.saveToHistory) return E::none();
    return E::send(Feature::saveToHistory{});
}

E copyResult(const State& s, const Clients& c) {
    if (!s.transcriptionResult) return E::none();
    return E::run([clipboard = c.clipboard, text = s.transcriptionResult->text](Send) {
        clipboard.copyToClipboard(text);
    });
}

// The order of the tests decides. Labels or a job that came with the result count even when
// labelling is switched off; after that the switch, the audio and a source of word timings are
// checked in turn. For example, a cloud result with stored audio, labelling on, no segments and a
// model outside the Sarvam group ends as failed for missing timestamps, while the same result with
// one segment is pending.
SaveDecision saveDecision(const TranscriptionResult& result,
                          const std::optional<std::string>& audioPath, bool speakerLabeling) {
    using Status = DiarizationStatus;
    using Kind = DiarizationError::Kind;
    if (result.diarizedUtterances && !result.diarizedUtterances->empty()) return {Status::ready};
    if (result.diarizationJobId) return {Status::pending};
    if (!speakerLabeling) return {Status::notRequested};
    if (!audioPath) return {Status::failed, DiarizationError(Kind::missingAudio).description()};
    if (result.segments && !result.segments->empty()) return {Status::pending};
    // From here on the result has no segments; this provider and the Sarvam models are still
    // accepted for labelling without them.
    if (result.provider == core::ModelProvider::parakeet) return {Status::pending};
    if (client::VeltoModelIDs::isSarvamModel(canonicalId(result.modelId), std::nullopt))
        return {Status::pending};
    return {Status::failed, DiarizationError(Kind::missingTimestamps).description()};
}

namespace {

SaveTranscriptionRequest saveRequest(const TranscriptionResult& r,
                                     const std::optional<std::string>& audioPath,
                                     const SaveDecision& decision) {
    SaveTranscriptionRequest request;
    request.id = r.id;
    request.text = r.text;
    request.originalText = r.originalText;
    request.wasEdited = r.wasEdited;
    // The request has no absent duration or language: they are stored as 0 and an empty string.
    request.duration = r.duration.value_or(0);
    request.model = r.model;
    request.modelId = canonicalId(r.modelId);
    request.language = r.language.value_or("");
    request.provider = r.provider;
    request.audioFilePath = audioPath;
    request.segments = r.segments;
    request.diagnostics = r.diagnostics;
    request.diarizationStatus = decision.status;
    // The status picks which labelling detail goes along: utterances with ready, a message with
    // failed, a job id with pending. An item saved as notRequested carries none of them.
    if (decision.status == DiarizationStatus::ready)
        request.diarizedUtterances = r.diarizedUtterances;
    if (decision.status == DiarizationStatus::failed)
        request.diarizationErrorMessage = decision.errorMessage;
    // The id can be absent here, since segments, the provider or the model can also make the
    // status pending without a job.
    if (decision.status == DiarizationStatus::pending) request.diarizationJobId = r.diarizationJobId;
    return request;
}

SpeakerLabelingRequest labelingRequest(const TranscriptionResult& r,
                                       const std::optional<std::string>& audioPath) {
    auto modelId = canonicalId(r.modelId);
    // The result's id is also the id of the saved item, which ties the labels to it. Any provider
    // other than cloud is passed on as "parakeet".
    return SpeakerLabelingRequest{
        .historyItemId = r.id,
        .audioPath = audioPath,
        .words = r.segments,
        .existingJobId = r.diarizationJobId,
        .modelId = modelId,
        .provider = r.provider == core::ModelProvider::cloud ? "cloud" : "parakeet",
        .language = r.language,
        .timingModelId = modelId,
    };
}

std::string saveFailure(const std::string& why) {
    return "Failed to save to history: " + why;
}

}  // namespace

E saveToHistory(const State& s, const Clients& c) {
    if (!s.transcriptionResult) return E::none();
    // The audio is the file this result was made from, not whatever is selected by now.
    return E::run([c, result = *s.transcriptionResult, url = s.transcribedFileURL,
                   labeling = s.settings.speakerLabelingEnabled](Send send) {
        // A file gone or unreadable by now still leaves its text worth keeping: the item is saved
        // without audio (and, with speaker labelling on, marked as missing it).
        std::optional<std::string> audioPath;
        // The import precedes the decision because a missing path can turn the status into failed.
        // The copy is filed under the result's id.
        if (url) audioPath = c.audioStorage.importAudio(*url, result.id);
        auto decision = saveDecision(result, audioPath, labeling);
        try {
            c.history.saveTranscription(saveRequest(result, audioPath, decision));
        } catch (const std::exception& e) {
            std::printf("Failed to save to history: %s\n", rt::describe(e).c_str());
            std::fflush(stdout);
            // The audio was imported before the save, so a failed save would otherwise leave a
            // stored file that no item refers to.
            if (audioPath) c.audioStorage.deleteAudio(*audioPath);
            return send(Feature::historySaveFailed{saveFailure(rt::describe(e))});
        }
        // Labelling starts only after the save has succeeded, because the request names the
        // history item by id; a failed save has already returned above.
        if (decision.status == DiarizationStatus::pending)
            c.speakerLabeling.labelHistoryItem(labelingRequest(result, audioPath));
    });
}

}  // namespace velto::filetx
