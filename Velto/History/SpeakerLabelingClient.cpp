/*
 * Labels the speakers of one saved item by one of two routes and writes the outcome through the
 * history client. The server route starts or resumes a job and polls it; the device route gathers
 * timed words, diarizes the audio and matches the two. On either route a reason to give up travels
 * as Failed to the end of label(), which turns it into the item's failed status, while a
 * cancellation passes through every handler and leaves the item pending. The live client builds a
 * fresh SpeakerLabeler for each request.
 */
#include "Velto/History/SpeakerLabelingClient.h"

#include "VeltoClient/Replies/VeltoModelIDs.h"
#include "VeltoCore/Models/DiarizationAttribution.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "runtime/Dependencies.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace velto {

namespace {

// Ends the run with the failure written to the item.
struct Failed {
    // Stored as it stands as the item's error message, so it has to be readable text.
    std::string message;
};

// An absent id stays absent, because label() later tests for that to fall back from the timing
// model to the item's model or to report a missing one.
std::optional<std::string> canonical(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    return core::TranscriptionModelID::canonical(*id);
}

}  // namespace

void SpeakerLabeler::label(const SpeakerLabelingRequest& request) const {
    const auto modelId = canonical(request.modelId);
    const auto timingModelId = canonical(request.timingModelId);
    const auto& id = request.historyItemId;
    auto write = [&](DiarizationStatus status,
                     const std::optional<std::vector<core::DiarizedUtterance>>& utterances,
                     const std::optional<std::string>& message) {
        try {
            history.updateDiarization(id, status, utterances, message);
        } catch (const std::exception&) {
            // The item's state is all the outcome there is; a failed write is not reported.
        }
    };

    // Written before anything can fail or be cancelled, so a run stopped at any later point leaves
    // a pending item; it also replaces the outcome of an earlier attempt.
    write(DiarizationStatus::pending, std::nullopt, std::nullopt);
    const bool hasWords = request.words && !request.words->empty();
    // An existing job is resumed even when words are at hand. Without a job, words lead to the
    // device route whatever the model is, and only a Sarvam model with no words starts a new job.
    const bool server =
        request.existingJobId.has_value() ||
        (!hasWords && client::VeltoModelIDs::isSarvamModel(modelId, request.provider));
    try {
        std::optional<std::filesystem::path> audio;
        if (request.audioPath) audio = audioStorage.resolveAudioURL(*request.audioPath);
        // Checked ahead of both routes, so resuming a job also needs a path that resolves.
        if (!audio)
            throw Failed{DiarizationError(DiarizationError::Kind::missingAudio).description()};

        if (server) {
            std::string jobId;
            if (request.existingJobId) {
                jobId = *request.existingJobId;
            } else {
                // Only a new job needs the model; a resumed one is polled by its id alone.
                if (!modelId)
                    throw Failed{
                        DiarizationError(DiarizationError::Kind::missingModel).description()};
                try {
                    jobId =
                        remoteDiarization.startSarvamBatchJob(*audio, *modelId, request.language);
                } catch (const rt::CancellationError&) {
                    // Caught ahead of the general handler, which would otherwise turn a stopped
                    // run into a failed item. The same pair of handlers guards the other client
                    // calls below.
                    throw;
                } catch (const std::exception& e) {
                    throw Failed{rt::describe(e)};
                }
                try {
                    // Stored before the first poll, so a run stopped while waiting can be resumed
                    // through existingJobId. If this write fails, polling goes on with the id held
                    // here.
                    history.updateDiarizationJobId(id, jobId);
                } catch (const std::exception&) {
                }
            }
            // True when the result ends labelling.
            auto judge = [&](const RemoteDiarizationResult& r) {
                // Only pending lets the polling continue: ready writes the utterances and returns
                // true, and failed throws. A ready result without utterances counts as a failure
                // too.
                switch (r.status) {
                    case RemoteDiarizationStatus::pending:
                        return false;
                    case RemoteDiarizationStatus::ready:
                        if (!r.utterances || r.utterances->empty())
                            throw Failed{"No speakers could be labeled."};
                        write(DiarizationStatus::ready, r.utterances, std::nullopt);
                        return true;
                    case RemoteDiarizationStatus::failed:
                        // A blank text names no reason: the item would read as cut off.
                        if (!r.error || rt::text::trimmed(*r.error).empty())
                            throw Failed{"Speaker labeling failed."};
                        throw Failed{*r.error};
                }
                return false;
            };
            try {
                // The first poll has no wait before it, since a resumed job may already have
                // finished.
                if (judge(remoteDiarization.pollSarvamBatchJob(jobId))) return;
            } catch (const Failed&) {
                throw;
            } catch (const rt::CancellationError&) {
                throw;
            } catch (const std::exception&) {
                // A failed poll does not end labelling.
            }
            for (std::size_t i = 0; i < pollSchedule.size(); ++i) {
                try {
                    clock->sleep(rt::seconds(pollSchedule[i]));
                } catch (const std::exception&) {
                    // A wait cut short is followed by the poll at once.
                }
                // With ten waits, this is true at i = 9, after the 60-second one. Up to then a
                // poll error or a pending answer just leads to the next wait; on the last round
                // the error's text or the timeout becomes the item's failure.
                const bool last = i + 1 == pollSchedule.size();
                try {
                    if (judge(remoteDiarization.pollSarvamBatchJob(jobId))) return;
                } catch (const Failed&) {
                    throw;
                } catch (const rt::CancellationError&) {
                    // A stopped run (a quit, a replaced retry) leaves the item pending with its
                    // job id, for the next run to resume; it is no failure of the job.
                    throw;
                } catch (const std::exception& e) {
                    if (last) throw Failed{rt::describe(e)};
                    continue;
                }
                if (last) throw Failed{"Timed out while labeling speakers."};
            }
            // Every path through the last round returns or throws, so control gets here only if
            // pollSchedule is empty.
            return;
        }

        std::vector<core::TranscriptionSegment> words;
        if (hasWords) {
            words = *request.words;
        } else {
            // The timing model takes precedence and the item's own model stands in for it; with
            // neither there is no way to get word times.
            const auto timingModel = timingModelId ? timingModelId : modelId;
            if (!timingModel)
                throw Failed{
                    DiarizationError(DiarizationError::Kind::missingTimestamps).description()};
            TranscriptionClientResult result;
            try {
                result = transcription.transcribe(*audio, *timingModel, std::nullopt);
            } catch (const rt::CancellationError&) {
                throw;
            } catch (const std::exception& e) {
                throw Failed{rt::describe(e)};
            }
            if (!result.segments || result.segments->empty())
                throw Failed{
                    DiarizationError(DiarizationError::Kind::missingTimestamps).description()};
            // Only the segments of the new transcription are used; its text is dropped and the
            // item's saved text stays as it is.
            words = *result.segments;
        }
        // Diarization starts only once the words are known, so an item without timestamps fails
        // before the models are prepared.
        std::vector<core::SpeakerTurn> turns;
        try {
            diarization.prepareModels();
            turns = diarization.diarize(*audio);
        } catch (const rt::CancellationError&) {
            throw;
        } catch (const std::exception& e) {
            throw Failed{rt::describe(e)};
        }
        // A run stopped (a quit, a replaced retry) writes nothing more: the item stays pending.
        rt::Task::checkCancellation();
        auto utterances =
            core::DiarizationAttribution::attributeWords(turns, words, maximumWordGap);
        if (utterances.empty()) throw Failed{"No speakers could be labeled."};
        write(DiarizationStatus::ready, utterances, std::nullopt);
    } catch (const Failed& f) {
        // The one place that writes the failed status. It takes Failed alone, so a cancellation
        // goes on to the caller.
        write(DiarizationStatus::failed, std::nullopt, f.message);
    }
}

SpeakerLabelingClient SpeakerLabelingClient::liveValue() {
    return SpeakerLabelingClient{
        .labelHistoryItem =
            [](const SpeakerLabelingRequest& request) {
                // The values are matched by position, so their order must follow the order of
                // SpeakerLabeler's members.
                SpeakerLabeler{rt::dependency<AudioStorageClient>(),
                               rt::dependency<DiarizationClient>(),
                               rt::dependency<RemoteDiarizationClient>(),
                               rt::dependency<HistoryClient>(),
                               rt::dependency<TranscriptionClient>(),
                               rt::dependency<rt::ContinuousClockKey>()}
                    .label(request);
            },
    };
}

SpeakerLabelingClient SpeakerLabelingClient::testValue() {
    return SpeakerLabelingClient{
        .labelHistoryItem = rt::unimplemented<void(const SpeakerLabelingRequest&)>(
            "SpeakerLabelingClient.labelHistoryItem"),
    };
}

}  // namespace velto
