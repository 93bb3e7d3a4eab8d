#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Models/TranscriptionHistoryItem.h"
#include "Velto/Services/Streaming/StreamingDiagnostics.h"
#include "VeltoCore/Models/DiarizedUtterance.h"
#include "VeltoCore/Models/ModelProvider.h"
#include "VeltoCore/Models/TranscriptionSegment.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto {

// One batch transcription as an engine returns it.
struct TranscriptionResult {
    rt::Uuid id;
    std::string text;
    std::optional<double> confidence;
    std::optional<std::string> language;
    std::optional<double> duration;  // seconds of audio
    std::string model;               // as the engine names it
    std::optional<std::string> modelId;
    core::ModelProvider provider = core::ModelProvider::parakeet;
    rt::Date timestamp;
    std::map<std::string, std::string> metadata;
    std::optional<StreamingDiagnostics> diagnostics;
    std::optional<std::string> originalText;
    bool wasEdited = false;
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    DiarizationStatus diarizationStatus = DiarizationStatus::notRequested;
    std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances;
    std::optional<std::string> diarizationErrorMessage;
    std::optional<std::string> diarizationJobId;  // a server labelling job still running

    // Pieces of text between runs of white space and newlines.
    std::size_t wordCount() const;

    friend bool operator==(const TranscriptionResult&, const TranscriptionResult&) = default;
};

}  // namespace velto
