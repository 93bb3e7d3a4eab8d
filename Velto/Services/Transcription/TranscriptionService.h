#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Velto/Services/Transcription/TranscriptionResult.h"

namespace velto {

class TranscriptionModel;

// A batch engine: transcribes one finished audio file with one model. Blocks; throws
// TranscriptionError or the engine's own errors.
class TranscriptionService {
public:
    virtual ~TranscriptionService() = default;
    virtual TranscriptionResult transcribe(const std::filesystem::path& audio,
                                           const TranscriptionModel& model,
                                           const std::optional<std::string>& language) = 0;
};

}  // namespace velto
