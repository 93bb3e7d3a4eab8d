#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Models/ModelProvider.h"
#include "VeltoCore/Models/TranscriptionSegment.h"

namespace velto::core {

// The finished outcome of one dictation once its text is final. An absent segment list and an
// empty one are different values.
struct CompletedTranscription {
    std::string text;
    std::optional<std::string> originalText;
    std::string modelName;
    double duration = 0;
    std::optional<std::string> language;
    std::optional<ModelProvider> provider;
    std::optional<std::int64_t> speed;
    std::optional<std::int64_t> accuracy;
    bool wasEdited = false;
    std::optional<std::vector<TranscriptionSegment>> segments;

    friend bool operator==(const CompletedTranscription&, const CompletedTranscription&) = default;
};

}  // namespace velto::core
