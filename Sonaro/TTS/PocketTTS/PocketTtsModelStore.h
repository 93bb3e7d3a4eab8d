#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstantsLoader.h"

namespace velto::platform::ml {
class MLModel;
}

namespace sonaro {

// Everything PocketTTS synthesis reads from disk: the four step models, the Mimi encoder (for
// voice cloning, loaded on demand), the constants bundle, the voice prompts asked for and the
// repository folder. Operations run one at a time; a download runs outside that guard.
class PocketTtsModelStore {
public:
    using Model = std::shared_ptr<velto::platform::ml::MLModel>;

    // `directory`: the cache root handed to the resource download (nothing: its default).
    explicit PocketTtsModelStore(std::optional<std::filesystem::path> directory = std::nullopt);

    // Makes the four step models and the constants available; returns at once when both are.
    // Constants that failed to load after the models did are read again on the next call.
    void loadIfNeeded();
    Model condStep() const;
    Model flowlmStep() const;
    Model flowDecoder() const;
    Model mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    std::filesystem::path repositoryDirectory() const;
    // The voice's prompt, read from the repository once per name.
    PocketTtsVoiceData voiceData(const std::string& voice);

    void loadMimiEncoderIfNeeded();
    Model mimiEncoder() const;
    // Whether the repository folder is known and holds "mimi_encoder.mlmodelc"; loads nothing.
    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile) const;
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples) const;

    // Unchecked reads for the synthesis loop, which names what is missing itself.
    struct Snapshot {
        Model condStep, flowlmStep, flowDecoder, mimiDecoder;
        std::shared_ptr<const PocketTtsConstantsBundle> constants;
        std::optional<std::filesystem::path> repository;
    };
    Snapshot snapshot() const;

    const std::optional<std::filesystem::path>& directory() const { return directory_; }

private:
    AppLogger logger_{"com.sonaro.tts", "PocketTtsModelStore"};
    mutable std::mutex mutex_;
    Model condStepModel_, flowlmStepModel_, flowDecoderModel_, mimiDecoderModel_,
        mimiEncoderModel_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> repoDirectory_;
    const std::optional<std::filesystem::path> directory_;
};

}  // namespace sonaro
