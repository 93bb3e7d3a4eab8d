#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstantsLoader.h"

namespace velto::platform::ml {
class MLModel;
}

namespace sonaro {

// Voice prompts from recordings of 1 to 30 seconds through the Mimi encoder, and voice files
// (headerless little-endian float32, 1024 values per frame, 1 to 250 frames).
struct PocketTtsVoiceCloner {
    static constexpr int sampleRate = 24000;
    static constexpr int samplesPerFrame = 1920;
    static constexpr int maxFrames = 250;
    static constexpr double minDurationSeconds = 1.0;
    static constexpr double maxDurationSeconds = 30.0;

    static const AppLogger& logger();

    // Mono samples at 24 kHz. Throws PocketTTSError::processingFailed.
    static std::vector<float> loadAudio(const std::filesystem::path& file);
    static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples,
                                         const velto::platform::ml::MLModel& encoder);
    static PocketTtsVoiceData cloneVoice(const std::filesystem::path& file,
                                         const velto::platform::ml::MLModel& encoder);
    // Written to a temporary file beside the destination and renamed over it.
    static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);
};

}  // namespace sonaro
