#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Velto/Models/TranscriptionHistoryItem.h"
#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "VeltoCore/Models/ModelProvider.h"

namespace velto {

// What a feature hands in to store one finished transcription. Whoever builds one supplies
// every field; the store picks the entry's id when `id` is absent and stamps the time itself.
struct SaveTranscriptionRequest {
    std::optional<rt::Uuid> id;
    std::string text;  // the edited text when AI editing changed it
    std::optional<std::string> originalText;
    bool wasEdited = false;
    double duration = 0;                 // seconds
    std::string model;                   // display name
    std::optional<std::string> modelId;  // "local/..." or "cloud/..."
    std::string language;
    core::ModelProvider provider = core::ModelProvider::parakeet;
    std::optional<std::string> audioFilePath;
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    std::optional<StreamingDiagnostics> diagnostics;
    DiarizationStatus diarizationStatus = DiarizationStatus::notRequested;
    std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances;
    std::optional<std::string> diarizationErrorMessage;
    std::optional<std::string> diarizationJobId;

    friend bool operator==(const SaveTranscriptionRequest&,
                           const SaveTranscriptionRequest&) = default;
};

}  // namespace velto
