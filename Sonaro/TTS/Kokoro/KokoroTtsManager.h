#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Sonaro/Shared/AppLogger.h"
#include "Sonaro/TTS/Kokoro/KokoroConstants.h"
#include "Sonaro/TTS/Kokoro/KokoroModels.h"
#include "Sonaro/TTS/Kokoro/KokoroSynthesizer.h"
#include "Sonaro/TTS/Synthesizer.h"
#include "Sonaro/TTS/Text/TtsCustomLexicon.h"

namespace sonaro {

class KokoroModelCache;
class LexiconAssetManager;

// Settings of a Kokoro manager: the voice of calls that name none (for the default speaker id),
// and the folder of its models (none: the cache directory).
struct KokoroTtsConfig {
    std::string defaultVoice{KokoroConstants::defaultVoice};
    std::int64_t defaultSpeakerId = 0;
    std::optional<std::filesystem::path> directory;

    static KokoroTtsConfig defaultConfig() { return {}; }
    // What is wrong with the default voice, said in a sentence; none when valid. A blank name
    // stands for Kokoro's default voice.
    std::optional<std::string> validate() const;

    bool operator==(const KokoroTtsConfig&) const = default;
};

// The way into Kokoro synthesis: initialise once, then synthesise text to WAV bytes, to the
// detailed result or to a file. Operations on one manager run one at a time (a second caller
// waits); the model cache and lexicon assets it owns are bound for each synthesis.
class KokoroTtsManager final : public Synthesizer {
public:
    using Variant = ModelNames::TTS::Variant;

    explicit KokoroTtsManager(std::string defaultVoice = std::string(KokoroConstants::defaultVoice),
                              std::int64_t defaultSpeakerId = 0,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              std::shared_ptr<KokoroModelCache> modelCache = nullptr,
                              std::optional<TtsCustomLexicon> customLexicon = std::nullopt);
    explicit KokoroTtsManager(const KokoroTtsConfig& config,
                              std::shared_ptr<KokoroModelCache> modelCache = nullptr,
                              std::optional<TtsCustomLexicon> customLexicon = std::nullopt);
    ~KokoroTtsManager() override;

    void initialize(const KokoroModels& models, const std::set<std::string>& preloadVoices = {});
    void initialize(const std::set<std::string>& preloadVoices = {});

    std::vector<std::uint8_t> synthesize(const std::string& text, const std::string& voice = {},
                                         std::int64_t speakerId = 0, float voiceSpeed = 1.0f,
                                         std::optional<Variant> variantPreference = std::nullopt,
                                         bool applyPostProcessing = true);
    KokoroSynthesizer::SynthesisResult synthesizeDetailed(
        const std::string& text, const std::string& voice = {}, std::int64_t speakerId = 0,
        float voiceSpeed = 1.0f, std::optional<Variant> variantPreference = std::nullopt,
        bool applyPostProcessing = true);
    // Writes a new file beside the destination and renames it over the destination after
    // success: a failed synthesis or write leaves an existing file as it was.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& destination,
                          const std::string& voice = {}, std::int64_t speakerId = 0,
                          float voiceSpeed = 1.0f,
                          std::optional<Variant> variantPreference = std::nullopt,
                          bool applyPostProcessing = true);

    // As synthesize with the default speaker, speed and variant.
    std::vector<std::uint8_t> synthesizeWav(const std::string& text,
                                            const std::string& voice) override {
        return synthesize(text, voice);
    }

    void setDefaultVoice(const std::string& voice, std::int64_t speakerId);
    void setCustomLexicon(std::optional<TtsCustomLexicon> lexicon);
    void cleanup() override;

    bool isAvailable() const override;
    std::string defaultVoice() const override;
    std::int64_t defaultSpeakerId() const;
    std::set<std::string> ensuredVoices() const;
    KokoroModelCache& modelCache() { return *modelCache_; }

    static std::string normalizedVoiceName(std::string_view name);
    // The voice of a call: the trimmed name given, else the default voice for the default
    // speaker id, else the voice list entry at |speakerId| mod 54.
    std::string resolveVoice(std::string_view voice, std::int64_t speakerId) const;

private:
    void ensureVoiceLocked(const std::string& voice);
    KokoroSynthesizer::SynthesisResult synthesizeLocked(const std::string& text,
                                                        const std::string& voice,
                                                        std::int64_t speakerId, float voiceSpeed,
                                                        std::optional<Variant> variantPreference,
                                                        bool applyPostProcessing);

    AppLogger logger_;
    std::shared_ptr<KokoroModelCache> modelCache_;
    std::unique_ptr<LexiconAssetManager> lexiconAssets_;
    mutable std::mutex mutex_;  // one operation at a time
    std::optional<KokoroModels> kokoroModels_;
    bool isInitialized_ = false;
    bool assetsReady_ = false;
    std::optional<std::filesystem::path> directory_;
    std::string defaultVoice_;
    std::int64_t defaultSpeakerId_ = 0;
    std::set<std::string> ensuredVoices_;
    std::optional<TtsCustomLexicon> customLexicon_;
};

}  // namespace sonaro
