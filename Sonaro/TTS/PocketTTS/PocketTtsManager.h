#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstants.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsConstantsLoader.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsSynthesizer.h"
#include "Sonaro/TTS/Synthesizer.h"

namespace sonaro {

class PocketTtsModelStore;

// Settings of a PocketTTS manager: the voice of calls that name none, and the folder of its
// models (none: the cache directory).
struct PocketTtsConfig {
    std::string defaultVoice{PocketTtsConstants::defaultVoice};
    std::optional<std::filesystem::path> directory;

    static PocketTtsConfig defaultConfig() { return {}; }
    // What is wrong with the default voice, said in a sentence; none when valid.
    std::optional<std::string> validate() const;

    bool operator==(const PocketTtsConfig&) const = default;
};

// The entry point of PocketTTS: initialise once (downloads and loads the models), then speak
// text with a named or a cloned voice into WAV bytes, the detailed result or a WAV file; clone,
// save and load voices. Calls block; several syntheses may run at once on one manager.
class PocketTtsManager final : public Synthesizer {
public:
    explicit PocketTtsManager(std::string defaultVoice = std::string(PocketTtsConstants::defaultVoice),
                              std::optional<std::filesystem::path> directory = std::nullopt);
    explicit PocketTtsManager(const PocketTtsConfig& config)
        : PocketTtsManager(config.defaultVoice, config.directory) {}

    bool isAvailable() const override;
    void initialize();

    std::vector<std::uint8_t> synthesize(const std::string& text,
                                         const std::optional<std::string>& voice = std::nullopt,
                                         float temperature = PocketTtsConstants::defaultTemperature,
                                         bool applyPostProcessing = true);
    std::vector<std::uint8_t> synthesize(const std::string& text, const PocketTtsVoiceData& voiceData,
                                         float temperature = PocketTtsConstants::defaultTemperature,
                                         bool applyPostProcessing = true);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(
        const std::string& text, const std::optional<std::string>& voice = std::nullopt,
        float temperature = PocketTtsConstants::defaultTemperature, bool applyPostProcessing = true);
    // The WAV bytes go to a temporary file beside `outputURL`, renamed over it only after the
    // synthesis succeeded, so a failure leaves an existing file as it was.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& outputURL,
                          const std::optional<std::string>& voice = std::nullopt,
                          float temperature = PocketTtsConstants::defaultTemperature,
                          bool applyPostProcessing = true);

    // As synthesize at the default temperature; an empty voice is the default one.
    std::vector<std::uint8_t> synthesizeWav(const std::string& text,
                                            const std::string& voice) override {
        return synthesize(text, voice.empty() ? std::nullopt : std::optional(voice));
    }

    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const override;
    void cleanup() override;

    bool isMimiEncoderAvailable() const;
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(const std::vector<float>& samples);
    void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
    PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile,
                                  const std::filesystem::path& saveTo);
    PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

    const std::shared_ptr<PocketTtsModelStore>& modelStore() const { return modelStore_; }

private:
    // Checks the state and returns the voice to use (the default when none is given).
    std::string prepare(const std::optional<std::string>& voice) const;
    void requireInitialized() const;

    AppLogger logger_{"PocketTtsManager"};
    std::shared_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    bool isInitialized_ = false;
};

}  // namespace sonaro
