#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/ASR/ASRResult.h"
#include "Velto/Services/Transcription/ParakeetModel.h"
#include "Velto/Services/Transcription/TranscriptionService.h"
#include "VeltoCore/Models/TranscriptionSegment.h"
#include "runtime/Logger.h"

namespace velto {

class ParakeetASRLoader;

// Audio shorter than `minimumDuration` seconds is copied into a new WAV file in the temporary
// folder ("padded_<UUID>.wav"), silence-padded to exactly that duration; longer audio is used
// from the given file. Throws the reader's and writer's errors, or TranscriptionError.
std::filesystem::path padAudioIfNeeded(const std::filesystem::path& audio, double minimumDuration);

// Word segments from the recogniser's token timings: a token beginning with a space or U+2581
// starts a new word; "<blank>", "<pad>" and empty tokens are skipped.
std::vector<core::TranscriptionSegment> buildWordSegments(
    const std::vector<sonaro::TokenTiming>& timings);

// "modelDisplayName", "modelSize", "modelVersion", "rtf" (audio seconds per second of
// processing) and "processingTime", the last two with two decimals.
std::map<std::string, std::string> parakeetMetadata(const ParakeetModel& model,
                                                    const std::string& versionLabel,
                                                    const sonaro::ASRResult& result);

// The on-device batch engine: recognises a finished recording or file with the Parakeet TDT
// recogniser of the shared loader. Blocks; belongs on a task.
class ParakeetTranscriptionService final : public TranscriptionService {
public:
    static constexpr double minimumAudioDuration = 1.1;

    // The shared loader when none is given.
    explicit ParakeetTranscriptionService(ParakeetASRLoader* loader = nullptr);

    // Throws TranscriptionError (unsupportedModel, invalidAudioFile, systemError) or the
    // loader's error unchanged.
    TranscriptionResult transcribe(const std::filesystem::path& audio,
                                   const TranscriptionModel& model,
                                   const std::optional<std::string>& language) override;

private:
    ParakeetASRLoader* loader_;
    rt::Logger logger_;
};

}  // namespace velto
