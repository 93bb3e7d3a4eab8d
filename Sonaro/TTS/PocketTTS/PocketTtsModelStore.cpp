/*
 * Loads the PocketTTS models and constants and hands them out as shared pointers. loadIfNeeded
 * obtains the repository folder, loads the four step models and then reads the constants; until
 * that is done, the getters throw modelNotFound. The Mimi encoder has a load call of its own,
 * which must come before cloneVoice. One mutex guards the members that change, and it is released
 * while models are downloaded or loaded.
 */
#include "Sonaro/TTS/PocketTTS/PocketTtsModelStore.h"

#include <chrono>
#include <cstdio>

#include "Sonaro/Shared/Download/ModelNames.h"
#include "Sonaro/TTS/PocketTTS/PocketTTSError.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsResourceDownloader.h"
#include "Sonaro/TTS/PocketTTS/PocketTtsVoiceCloner.h"
#include "platform/ml/MLModel.h"

namespace sonaro {

namespace fs = std::filesystem;
namespace ml = velto::platform::ml;
using Clock = std::chrono::steady_clock;

namespace {

// Gives seconds with two decimals, so 1.234 s becomes "1.23". The steady clock keeps a change of
// the system time out of the result.
std::string elapsed(Clock::time_point start) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f",
                  std::chrono::duration<double>(Clock::now() - start).count());
    return text;
}

ml::MLModelConfiguration cpuAndGpu() {
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuAndGPU;
    return configuration;
}

PocketTTSError encoderMissing() {
    return PocketTTSError::modelNotFound(
        "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(std::optional<fs::path> directory)
    : directory_(std::move(directory)) {}

void PocketTtsModelStore::loadIfNeeded() {
    std::optional<fs::path> repository;
    {
        std::lock_guard lock(mutex_);
        // condStepModel_ answers for all four step models, because they are assigned together
        // under one lock below.
        if (condStepModel_ && constantsBundle_) return;
        // With a folder set here, the download and model load are skipped and just the constants
        // are read. A folder recorded by loadMimiEncoderIfNeeded alone does not count, since the
        // step models are still absent then.
        if (condStepModel_) repository = repoDirectory_;
    }
    if (!repository) {
        // The download runs outside the guard; other operations of the store go on meanwhile.
        const auto folder = PocketTtsResourceDownloader::ensureModels(directory_);
        {
            std::lock_guard lock(mutex_);
            // Recorded before the models load, so voiceData and repositoryDirectory can work even
            // if a model load throws afterwards.
            repoDirectory_ = folder;
        }
        logger_.info("Loading PocketTTS CoreML models...");
        const auto configuration = cpuAndGpu();
        const auto start = Clock::now();
        // Models gather in a local first: if a load throws, no member has changed and the next
        // call starts over.
        std::vector<Model> models;
        for (const auto name :
             {ModelNames::PocketTTS::condStepFile, ModelNames::PocketTTS::flowLmStepFile,
              ModelNames::PocketTTS::flowDecoderFile, ModelNames::PocketTTS::mimiDecoderFile}) {
            models.push_back(ml::MLModel::load(folder / std::string(name), configuration));
            logger_.info("Loaded " + std::string(name));
        }
        {
            std::lock_guard lock(mutex_);
            // The indexes follow the order of the name list in the loop above; change both
            // together.
            condStepModel_ = models[0];
            flowlmStepModel_ = models[1];
            flowDecoderModel_ = models[2];
            mimiDecoderModel_ = models[3];
        }
        logger_.info("All PocketTTS models loaded in " + elapsed(start) + "s");
        repository = folder;
    }
    // Constants that failed before are read again here, not left missing for the store's life.
    auto bundle = std::make_shared<const PocketTtsConstantsBundle>(
        PocketTtsConstantsLoader::load(*repository));
    {
        std::lock_guard lock(mutex_);
        constantsBundle_ = std::move(bundle);
    }
    logger_.info("PocketTTS constants loaded");
}

// The lock covers the pointer copy, not the use of the model. The returned shared pointer keeps
// the model alive for the caller.
PocketTtsModelStore::Model PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    if (!condStepModel_) throw PocketTTSError::modelNotFound("PocketTTS cond_step model not loaded");
    return condStepModel_;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    if (!flowlmStepModel_)
        throw PocketTTSError::modelNotFound("PocketTTS flowlm_step model not loaded");
    return flowlmStepModel_;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    if (!flowDecoderModel_)
        throw PocketTTSError::modelNotFound("PocketTTS flow_decoder model not loaded");
    return flowDecoderModel_;
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiDecoderModel_)
        throw PocketTTSError::modelNotFound("PocketTTS mimi_decoder model not loaded");
    return mimiDecoderModel_;
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
    return constantsBundle_;
}

fs::path PocketTtsModelStore::repositoryDirectory() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    return *repoDirectory_;
}

// The file is read under the lock, so two callers asking for the same new voice cause one read,
// while other locked operations wait. If the read throws, nothing is cached and the next call
// tries again.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    std::lock_guard lock(mutex_);
    if (const auto it = voiceCache_.find(voice); it != voiceCache_.end()) return it->second;
    if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
    auto data = PocketTtsConstantsLoader::loadVoice(voice, *repoDirectory_);
    voiceCache_[voice] = data;
    return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    {
        std::lock_guard lock(mutex_);
        if (mimiEncoderModel_) return;
    }
    const auto location = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
    {
        std::lock_guard lock(mutex_);
        // The encoder lies directly in the repository, so its parent is the repository folder. A
        // folder already recorded is kept.
        if (!repoDirectory_) repoDirectory_ = location.parent_path();
    }
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = Clock::now();
    auto encoder = ml::MLModel::load(location, cpuAndGpu());
    {
        std::lock_guard lock(mutex_);
        mimiEncoderModel_ = std::move(encoder);
    }
    logger_.info("Mimi encoder loaded in " + elapsed(start) + "s");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    if (!mimiEncoderModel_) throw encoderMissing();
    return mimiEncoderModel_;
}

bool PocketTtsModelStore::isMimiEncoderAvailable() const {
    std::lock_guard lock(mutex_);
    if (!repoDirectory_) return false;
    std::error_code ec;
    // This looks at the disk, not at memory: it can be true while mimiEncoder() still throws. The
    // error code turns a failed lookup into false instead of an exception.
    return fs::exists(*repoDirectory_ / std::string(ModelNames::PocketTTS::mimiEncoderFile), ec);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) const {
    // Throws if the encoder has not been loaded; it is not loaded here. The local pointer keeps it
    // alive while cloning runs without the lock.
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(audioFile, *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) const {
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

PocketTtsModelStore::Snapshot PocketTtsModelStore::snapshot() const {
    std::lock_guard lock(mutex_);
    // Copied under one lock, so the fields belong to the same moment; any of them may be empty.
    // Their order must match the declaration of Snapshot.
    return {condStepModel_,  flowlmStepModel_, flowDecoderModel_,
            mimiDecoderModel_, constantsBundle_, repoDirectory_};
}

}  // namespace sonaro
