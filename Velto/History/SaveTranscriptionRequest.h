#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Velto/Models/TranscriptionHistoryItem.h"
#include "VeltoCore/Models/ModelProvider.h"

namespace velto {

// What a feature hands to the history store to save one transcription.
struct SaveTranscriptionRequest {
    std::optional<rt::Uuid> id;
    std::string text;
    std::optional<std::string> originalText;
    bool wasEdited = false;
    double duration = 0;
    std::string model;
    std::optional<std::string> modelId;
    std::optional<std::string> language;
    core::ModelProvider provider = core::ModelProvider::parakeet;
    std::optional<std::string> audioFilePath;
    std::optional<double> confidence;
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    std::optional<rt::Json> diagnostics;  // the streaming diagnostics report
    DiarizationStatus diarizationStatus = DiarizationStatus::notRequested;
    std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances;
    std::optional<std::string> diarizationErrorMessage;
    std::optional<std::string> diarizationJobId;
};

}  // namespace velto
