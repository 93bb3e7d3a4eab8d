#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/PreferenceStore.h"

namespace sonaro {
enum class AsrModelVersion;
}

namespace velto {

class ParakeetASRLoader;

// Short utterances (a spoken "go ahead") recognised with an on-device batch model that is
// already on disk. It never downloads one: without a complete model it is unavailable. It waits
// for any other transcription on the shared recogniser; blocks, so it belongs on a task, whose
// cancellation ends it.
class OnDeviceUtteranceRecognizer {
public:
    struct Environment {
        ParakeetASRLoader* loader;                      // the shared loader when null
        std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
    };

    explicit OnDeviceUtteranceRecognizer(Environment environment = {});

    // The selected on-device model's version when its files are complete, else the other
    // version's when its files are; nothing when no model is installed.
    std::optional<sonaro::AsrModelVersion> installedVersion() const;
    // The text of mono samples in [-1, 1] at `sampleRate`, resampled to the recogniser's 16 kHz
    // and padded with silence to the batch engine's shortest audio. Throws
    // TranscriptionError(modelNotAvailable) without an installed model, and the loader's and
    // recogniser's errors.
    std::string recognize(std::vector<float> samples, double sampleRate);

private:
    Environment env_;
};

}  // namespace velto
