/*
 * Turns one recording into text with a speech model already on this machine. recognize picks an
 * installed version, gets its recognizer from the loader, resamples the audio and pads it to a
 * minimum length, then transcribes under the loader's lock. A finished transcription and a failed
 * one both ask the loader to schedule eviction.
 */
#include "Velto/Services/Transcription/OnDeviceUtteranceRecognizer.h"

#include "Sonaro/ASR/AsrManager.h"
#include "Sonaro/ASR/AsrModels.h"
#include "Sonaro/ASR/Recognizer.h"
#include "Sonaro/Shared/ASRConstants.h"
#include "Sonaro/Shared/Audio/AudioConverter.h"
#include "Velto/Services/Transcription/ParakeetASRLoader.h"
#include "Velto/Services/Transcription/ParakeetTranscriptionService.h"
#include "Velto/Services/Transcription/TranscriptionError.h"
#include "platform/defaults/UserDefaults.h"

namespace velto {

using sonaro::AsrModelVersion;

namespace {

bool isInstalled(AsrModelVersion version) {
    try {
        return sonaro::AsrModels::modelsExist(sonaro::AsrModels::defaultCacheDirectory(version),
                                              version);
    } catch (const std::exception&) {
        return false;  // no data folder
    }
}

}  // namespace

OnDeviceUtteranceRecognizer::OnDeviceUtteranceRecognizer(Environment environment)
    : env_(std::move(environment)) {
    if (!env_.loader) env_.loader = &ParakeetASRLoader::shared();
    if (!env_.defaults) env_.defaults = platform::UserDefaults::standard();
}

// The selected version wins when it is installed, otherwise the other one serves: with v3 selected
// and only v2 on disk, the result is v2.
std::optional<AsrModelVersion> OnDeviceUtteranceRecognizer::installedVersion() const {
    const auto selected = parakeetModelInfo(selectedParakeetModelName(*env_.defaults)).version;
    const auto other = selected == AsrModelVersion::v2 ? AsrModelVersion::v3 : AsrModelVersion::v2;
    for (auto version : {selected, other})
        if (isInstalled(version)) return version;
    return std::nullopt;
}

std::string OnDeviceUtteranceRecognizer::recognize(std::vector<float> samples, double sampleRate) {
    const auto version = installedVersion();
    // Thrown before the loader is asked for anything; the name is the selected model's, though
    // neither version was found.
    if (!version) throw TranscriptionError::modelNotAvailable(selectedParakeetModelName(*env_.defaults));
    std::shared_ptr<sonaro::Recognizer> recognizer = env_.loader->getManager(*version);
    auto resampled = sonaro::AudioConverter().resampleSamples(samples, sampleRate);
    const auto shortest = static_cast<std::size_t>(
        ParakeetTranscriptionService::minimumAudioDuration * sonaro::ASRConstants::sampleRate);
    // Short audio is padded with silence at its end: for a minimum of 16000 samples, 12000 get
    // 4000 zeros. Longer audio is left unchanged.
    if (resampled.size() < shortest) resampled.resize(shortest, 0.0f);
    try {
        auto lock = env_.loader->transcriptionLock();
        auto result = recognizer->transcribe(std::move(resampled), sonaro::AudioSource::microphone);
        env_.loader->scheduleEviction();
        return result.text;
    } catch (...) {
        // Without this, a failed run would leave the loaded model with no eviction scheduled by
        // this call.
        env_.loader->scheduleEviction();
        throw;
    }
}

}  // namespace velto
