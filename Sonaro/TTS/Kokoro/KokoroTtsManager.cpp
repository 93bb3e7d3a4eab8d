/*
 * Turns text into WAV speech, either returned as bytes or written to a file, and keeps the models,
 * lexicon and voice state that this needs. A request is preprocessed and cleaned, its voice is
 * resolved and ensured, and KokoroSynthesizer then runs with this manager's lexicon assets, model
 * cache and custom lexicon bound as context. Initialization must succeed before the first
 * synthesis and again after cleanup. The entry points hold mutex_ for a whole synthesis, so
 * requests on one manager run one after another, and the methods ending in Locked count on the
 * caller holding it.
 */
#include "Sonaro/TTS/Kokoro/KokoroTtsManager.h"

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "Sonaro/TTS/Kokoro/KokoroConstants.h"
#include "Sonaro/TTS/Kokoro/KokoroModelCache.h"
#include "Sonaro/TTS/TTSError.h"
#include "Sonaro/TTS/Text/LexiconCache.h"
#include "Sonaro/TTS/Text/TtsTextPreprocessor.h"
#include "Sonaro/TTS/Text/TtsUnicode.h"

namespace sonaro {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string_view s) { return tts::trimWhitespaceAndNewlines(s); }

}  // namespace

KokoroTtsManager::KokoroTtsManager(std::string defaultVoice, std::int64_t defaultSpeakerId,
                                   std::optional<fs::path> directory,
                                   std::shared_ptr<KokoroModelCache> modelCache,
                                   std::optional<TtsCustomLexicon> customLexicon)
    : logger_("KokoroTtsManager"),
      directory_(std::move(directory)),
      defaultVoice_(normalizedVoiceName(defaultVoice)),
      defaultSpeakerId_(defaultSpeakerId),
      customLexicon_(std::move(customLexicon)) {
    // A directory wins over a cache passed in: given both, the passed cache is dropped and a new
    // one is built for the directory. The passed cache is shared only when no directory is set.
    if (directory_ || !modelCache)
        modelCache_ = std::make_shared<KokoroModelCache>(directory_);
    else
        modelCache_ = std::move(modelCache);
    lexiconAssets_ = std::make_unique<LexiconAssetManager>();
}

KokoroTtsManager::KokoroTtsManager(const KokoroTtsConfig& config,
                                   std::shared_ptr<KokoroModelCache> modelCache,
                                   std::optional<TtsCustomLexicon> customLexicon)
    : KokoroTtsManager(config.defaultVoice, config.defaultSpeakerId, config.directory,
                       std::move(modelCache), std::move(customLexicon)) {}

// Defined where LexiconAssetManager is a complete type, which the unique_ptr holding it needs for
// deletion.
KokoroTtsManager::~KokoroTtsManager() = default;

// Returns the problem as text, or nothing when the configuration is usable. The check sees the
// normalized name, so surrounding whitespace is accepted and a blank name is judged as the
// built-in default.
std::optional<std::string> KokoroTtsConfig::validate() const {
    // The name becomes a file name in the voices folder.
    if (!KokoroConstants::isValidVoiceName(KokoroTtsManager::normalizedVoiceName(defaultVoice)))
        return "defaultVoice must be 1 to 64 letters, digits or underscores, got \"" +
               defaultVoice + "\"";
    return std::nullopt;
}

std::string KokoroTtsManager::normalizedVoiceName(std::string_view name) {
    auto t = trimmed(name);
    return t.empty() ? std::string(KokoroConstants::defaultVoice) : t;
}

// An explicit voice comes first, trimmed but not looked up in the list; then the default speaker
// id gives the default voice; any other id picks from the list. Reads the defaults, so synthesis
// calls it with mutex_ held.
std::string KokoroTtsManager::resolveVoice(std::string_view voice, std::int64_t speakerId) const {
    if (auto t = trimmed(voice); !t.empty()) return t;
    if (speakerId == defaultSpeakerId_) return defaultVoice_;
    // The magnitude as unsigned, so the most negative id has one too.
    const auto magnitude = speakerId < 0 ? 0 - static_cast<std::uint64_t>(speakerId)
                                         : static_cast<std::uint64_t>(speakerId);
    // Ids beyond the list wrap around, and the sign is ignored: with 10 voices, 13 and -13 both
    // give index 3. The list must not be empty, or the modulo divides by zero.
    return std::string(KokoroConstants::availableVoices[magnitude % KokoroConstants::availableVoices.size()]);
}

void KokoroTtsManager::ensureVoiceLocked(const std::string& voice) {
    if (ensuredVoices_.count(voice)) return;
    KokoroResourceDownloader::ensureVoiceEmbedding(voice);
    // Recorded only once the download step has returned, so a voice that failed is tried again on
    // the next request.
    ensuredVoices_.insert(voice);
}

void KokoroTtsManager::initialize(const KokoroModels& models, const std::set<std::string>& preload) {
    std::lock_guard lock(mutex_);
    kokoroModels_ = models;
    modelCache_->registerPreloadedModels(models.kokoroModels);
    if (!assetsReady_) {
        lexiconAssets_->ensureLexiconCache();
        assetsReady_ = true;
    }
    // The default voice joins the set even if the caller left it out. Names are normalized one by
    // one below, so a blank entry stands for the built-in default.
    auto voices = preload;
    voices.insert(defaultVoice_);
    for (const auto& v : voices) ensureVoiceLocked(normalizedVoiceName(v));
    KokoroSynthesizer::loadLexiconAssets();
    modelCache_->loadModelsIfNeeded(models.availableVariants());
    // Set last, so an exception in any step above leaves a manager that was not initialized still
    // refusing to synthesize.
    isInitialized_ = true;
    logger_.notice("KokoroTtsManager initialized with provided models");
}

void KokoroTtsManager::initialize(const std::set<std::string>& preload) {
    // Runs before mutex_ is taken, so other calls are not held up by the download; the overload
    // called next does its own locking.
    auto models = KokoroModels::download(std::nullopt, directory_);
    initialize(models, preload);
}

KokoroSynthesizer::SynthesisResult KokoroTtsManager::synthesizeLocked(
    const std::string& text, const std::string& voice, std::int64_t speakerId, float voiceSpeed,
    std::optional<Variant> variantPreference, bool applyPostProcessing) {
    if (!isInitialized_) throw TTSError::modelNotFound("Kokoro model not initialized");
    if (!assetsReady_) {
        lexiconAssets_->ensureLexiconCache();
        assetsReady_ = true;
    }
    const auto preprocessed = TtsTextPreprocessor::preprocess(text);
    const auto cleaned = KokoroSynthesizer::cleanInputText(preprocessed.text);
    const auto resolved = resolveVoice(voice, speakerId);
    ensureVoiceLocked(resolved);
    // Points into the member, which stays valid through the synthesis because setCustomLexicon has
    // to wait for mutex_. Null means no custom lexicon.
    const TtsCustomLexicon* lexicon = customLexicon_ ? &*customLexicon_ : nullptr;
    // Each binding lasts for its nested call and restores the previous value on the way out, also
    // when synthesis throws.
    return KokoroSynthesizer::withLexiconAssets(lexiconAssets_.get(), [&] {
        return KokoroSynthesizer::withModelCache(modelCache_.get(), [&] {
            return KokoroSynthesizer::withCustomLexicon(lexicon, [&] {
                return KokoroSynthesizer::synthesize(cleaned, resolved, voiceSpeed,
                                                     variantPreference,
                                                     preprocessed.phoneticOverrides,
                                                     applyPostProcessing);
            });
        });
    });
}

std::vector<std::uint8_t> KokoroTtsManager::synthesize(const std::string& text,
                                                       const std::string& voice,
                                                       std::int64_t speakerId, float voiceSpeed,
                                                       std::optional<Variant> variantPreference,
                                                       bool applyPostProcessing) {
    std::lock_guard lock(mutex_);
    return synthesizeLocked(text, voice, speakerId, voiceSpeed, variantPreference,
                            applyPostProcessing)
        .audio;
}

KokoroSynthesizer::SynthesisResult KokoroTtsManager::synthesizeDetailed(
    const std::string& text, const std::string& voice, std::int64_t speakerId, float voiceSpeed,
    std::optional<Variant> variantPreference, bool applyPostProcessing) {
    std::lock_guard lock(mutex_);
    return synthesizeLocked(text, voice, speakerId, voiceSpeed, variantPreference,
                            applyPostProcessing);
}

// Writes a temporary file and renames it over the destination, so a reader finds the old content
// or the complete new audio, never a partial file.
void KokoroTtsManager::synthesizeToFile(const std::string& text, const fs::path& destination,
                                        const std::string& voice, std::int64_t speakerId,
                                        float voiceSpeed, std::optional<Variant> variantPreference,
                                        bool applyPostProcessing) {
    std::lock_guard lock(mutex_);
    const auto result = synthesizeLocked(text, voice, speakerId, voiceSpeed, variantPreference,
                                         applyPostProcessing);
    const auto parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // The temporary stays in the destination's folder so that the rename does not cross file
    // systems: "out/a.wav" gives "out/.a.wav.XXXXXX".
    auto temporary = parent / ("." + destination.filename().string() + ".XXXXXX");
    std::string pattern = temporary.string();
    // mkstemp replaces the six X characters in place, so pattern holds the real name afterwards.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
        throw fs::filesystem_error("Cannot create a file beside the destination", destination,
                                   std::error_code(errno, std::generic_category()));
    ::close(fd);
    const fs::path tmp = pattern;
    try {
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(result.audio.data()),
                      static_cast<std::streamsize>(result.audio.size()));
            // Pushes buffered bytes out before the check, so that a full disk shows up here and
            // not unnoticed in the destructor.
            out.flush();
            if (!out)
                throw fs::filesystem_error("Cannot write the synthesized audio", tmp,
                                           std::make_error_code(std::errc::io_error));
        }
        // mkstemp creates the file readable by its owner alone; this widens it to 0644 before it
        // appears under its final name.
        fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
        fs::rename(tmp, destination);
    } catch (...) {
        std::error_code ec;
        // The error_code overload does not throw, so a failed removal cannot replace the exception
        // being rethrown.
        fs::remove(tmp, ec);
        throw;
    }
    logger_.notice("Saved synthesized audio to: " + destination.filename().string());
}

void KokoroTtsManager::setDefaultVoice(const std::string& voice, std::int64_t speakerId) {
    std::lock_guard lock(mutex_);
    const auto name = normalizedVoiceName(voice);
    // Comes before the assignments, so a voice that cannot be ensured leaves both defaults as they
    // were.
    ensureVoiceLocked(name);
    defaultVoice_ = name;
    defaultSpeakerId_ = speakerId;
}

void KokoroTtsManager::setCustomLexicon(std::optional<TtsCustomLexicon> lexicon) {
    std::lock_guard lock(mutex_);
    customLexicon_ = std::move(lexicon);
}

// Keeps the model cache, the default voice and the custom lexicon; only readiness and the record
// of ensured voices are reset, so synthesis throws until the next initialization.
void KokoroTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    kokoroModels_.reset();
    isInitialized_ = false;
    assetsReady_ = false;
    ensuredVoices_.clear();
}

// Waits for a running synthesis or initialization, since both hold mutex_.
bool KokoroTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

std::string KokoroTtsManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

std::int64_t KokoroTtsManager::defaultSpeakerId() const {
    std::lock_guard lock(mutex_);
    return defaultSpeakerId_;
}

std::set<std::string> KokoroTtsManager::ensuredVoices() const {
    std::lock_guard lock(mutex_);
    return ensuredVoices_;
}

}  // namespace sonaro
