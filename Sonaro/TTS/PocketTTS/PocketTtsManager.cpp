/*
 * Puts an initialized flag in front of the model store and turns speech requests into synthesizer
 * calls. For a named voice, prepare checks the flag and picks the voice under the mutex; the
 * synthesizer then runs outside the lock with a ModelStoreBinding to the store, so syntheses do
 * not wait for each other on this mutex. Synthesis throws until initialize has succeeded, and
 * again after cleanup. The calls that clone, save and load voices do not look at the flag.
 */
#include "Sonaro/TTS/PocketTTS/PocketTtsManager.h"

#include "Sonaro/Shared/Download/AssetDownloader.h"
#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsModelStore.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsVoiceCloner.h"

namespace sonaro {

namespace fs = std::filesystem;

PocketTtsManager::PocketTtsManager(std::string defaultVoice, std::optional<fs::path> directory)
    : modelStore_(std::make_shared<PocketTtsModelStore>(std::move(directory))),
      defaultVoice_(std::move(defaultVoice)) {}

std::optional<std::string> PocketTtsConfig::validate() const {
    // Voice files are found by the name's letters, marks and numbers; a name without any finds none.
    if (PocketTtsConstantsLoader::cleanVoiceName(defaultVoice).empty())
        return "defaultVoice must hold a letter or digit, got \"" + defaultVoice + "\"";
    return std::nullopt;
}

bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // Runs without the mutex, so a long load does not block the other calls. If it throws, the
    // flag below stays as it was.
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    logger_.notice("PocketTtsManager initialized");
}

// The caller must hold mutex_: the flag is read here without locking, and a std::mutex cannot be
// locked again by the thread that holds it.
void PocketTtsManager::requireInitialized() const {
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Checks and copies under one lock; the returned copy stays valid when setDefaultVoice runs during
// the synthesis. Only an absent voice selects the default, an empty string is passed on as it is.
std::string PocketTtsManager::prepare(const std::optional<std::string>& voice) const {
    std::lock_guard lock(mutex_);
    requireInitialized();
    return voice ? *voice : defaultVoice_;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(
    const std::string& text, const std::optional<std::string>& voice, float temperature,
    bool applyPostProcessing) {
    const auto name = prepare(voice);
    // As a local, the binding outlives the synthesize call and ends with this function, also when
    // the synthesis throws.
    PocketTtsSynthesizer::ModelStoreBinding binding(modelStore_);
    return PocketTtsSynthesizer::synthesize(text, name, temperature, std::nullopt,
                                            applyPostProcessing);
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text,
                                                       const std::optional<std::string>& voice,
                                                       float temperature, bool applyPostProcessing) {
    return synthesizeDetailed(text, voice, temperature, applyPostProcessing).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(const std::string& text,
                                                       const PocketTtsVoiceData& voiceData,
                                                       float temperature, bool applyPostProcessing) {
    {
        // The inner scope gives the mutex back before the synthesis starts. The voice comes as
        // data, so no default has to be read here.
        std::lock_guard lock(mutex_);
        requireInitialized();
    }
    PocketTtsSynthesizer::ModelStoreBinding binding(modelStore_);
    return PocketTtsSynthesizer::synthesize(text, voiceData, temperature, std::nullopt,
                                            applyPostProcessing)
        .audio;
}

void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& outputURL,
                                        const std::optional<std::string>& voice, float temperature,
                                        bool applyPostProcessing) {
    const auto audio = synthesize(text, voice, temperature, applyPostProcessing);
    AssetDownloader::writeAtomically(std::string(audio.begin(), audio.end()), outputURL);
    logger_.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

std::string PocketTtsManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

// Only lowers the flag. The store is not touched, a synthesis already past its check runs on, and
// initialize can raise the flag again.
void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

bool PocketTtsManager::isMimiEncoderAvailable() const {
    return modelStore_->isMimiEncoderAvailable();
}

// The encoder is loaded on demand at each cloning entry, since initialize does not ask for it;
// cloning therefore works without a prior initialize.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::vector<float>& samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(const fs::path& audioFile, const fs::path& saveTo) {
    // The voice is returned only once it has been saved; when saving throws, the caller does not
    // receive the clone.
    auto voice = cloneVoice(audioFile);
    saveVoice(voice, saveTo);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadVoice(const fs::path& file) {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace sonaro
