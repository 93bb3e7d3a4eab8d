#pragma once

// The file transcription reducer's handlers by topic: the selection and metadata
// (SelectionHandlers.cpp), the transcription, copy and save (TranscriptionHandlers.cpp).
// Internal to the feature: FileTranscriptionFeature::reduce visits the action and calls them.

#include <optional>
#include <string>

#include "Velto/Audio/AudioFileClient.h"
#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Features/FileTranscription/FileTranscriptionFeature.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/History/SpeakerLabelingClient.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/System/ClipboardClient.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto {
namespace rt {
// Instantiated once, in FileTranscriptionFeature.cpp.
extern template class Effect<FileTranscriptionFeature::Action>;
extern template class Send<FileTranscriptionFeature::Action>;
}  // namespace rt

struct FileTranscriptionFeature::Clients {
    HistoryClient history;
    ModelClient model;
    ClipboardClient clipboard;
    AudioFileClient audioFile;
    AudioStorageClient audioStorage;
    SpeakerLabelingClient speakerLabeling;
    TranscriptionClient transcription;
    rt::UuidGenerator uuid;
    std::function<rt::Date()> now;
    SettingsClient settings;
};

namespace filetx {

using Feature = FileTranscriptionFeature;
using Action = Feature::Action;
using State = Feature::State;
using Clients = Feature::Clients;
using E = rt::Effect<Action>;
using Send = rt::Send<Action>;

// ---- selection and metadata (SelectionHandlers.cpp) ----
E validate(const Clients&, const std::filesystem::path& url);
E onFileSelected(State&, const std::filesystem::path& url);
E loadMetadata(State&, const Clients&, const std::filesystem::path& url);
E onClearSelection(State&);
E onFileSelectionFailed(State&, const std::string& message);

// ---- transcription, copy and save (TranscriptionHandlers.cpp) ----
E startTranscription(State&, const Clients&);
E onTranscriptionCompleted(State&, const Feature::transcriptionCompleted&);
E copyResult(const State&, const Clients&);
E saveToHistory(const State&, const Clients&);

// The result the window shows and the history stores, from the client's. The language is the
// recogniser's, else the one asked for, else none; the duration is the recogniser's, else the
// file's measured length.
TranscriptionResult makeResult(const TranscriptionClientResult& r,
                               const std::optional<std::string>& askedLanguage,
                               std::optional<double> measuredDuration, rt::Uuid id, rt::Date now);

// How the speakers of a saved result are to be labelled, and the message of a failed status.
struct SaveDecision {
    DiarizationStatus status = DiarizationStatus::notRequested;
    std::optional<std::string> errorMessage;
    friend bool operator==(const SaveDecision&, const SaveDecision&) = default;
};
SaveDecision saveDecision(const TranscriptionResult& result,
                          const std::optional<std::string>& audioPath, bool speakerLabeling);

}  // namespace filetx
}  // namespace velto
