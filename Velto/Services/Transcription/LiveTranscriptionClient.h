#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Velto/Services/Streaming/StreamingTranscriptionService.h"
#include "Velto/Services/Transcription/StreamingTranscriptionActor.h"
#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "Velto/Services/Transcription/TranscriptionModel.h"
#include "Velto/Services/Transcription/TranscriptionService.h"

namespace velto {

class CustomMode;

// What the live transcription client routes to.
struct LiveTranscriptionEnvironment {
    // The catalogue's answer for a canonical id (ModelManager::resolveModel).
    std::function<std::optional<TranscriptionModel>(const std::string&)> resolveModel;
    // A new batch engine per call: the server upload and the on-device recogniser.
    std::function<std::unique_ptr<TranscriptionService>()> makeCloudEngine;
    std::function<std::unique_ptr<TranscriptionService>()> makeLocalEngine;
    // The persisted "selectedModelID".
    std::function<std::string()> selectedModelID;
    std::shared_ptr<StreamingTranscriptionActor> streaming;
};

// Batch work goes to the engine of the resolved model's provider, streaming to the engine the
// config selects; model questions are answered from the catalogue.
TranscriptionClient makeLiveTranscriptionClient(LiveTranscriptionEnvironment environment);

// A stored custom mode as a server session reads it.
StreamingTranscriptionService::CustomMode liveCustomMode(const CustomMode& mode);

}  // namespace velto
