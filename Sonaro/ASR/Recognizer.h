#pragma once

#include <vector>

#include "Sonaro/ASR/ASRConfig.h"
#include "Sonaro/ASR/ASRResult.h"

namespace sonaro {

// What callers need of a batch recogniser, whichever model family runs it: 16 kHz mono samples
// in, the text out. Calls block (run them in a task); one transcription at a time per recogniser.
class Recognizer {
public:
    virtual ~Recognizer() = default;

    // The models are loaded, so a transcription can run.
    virtual bool isAvailable() const = 0;
    // Throws the family's errors. `source` picks the running decoder state where a family keeps
    // one per source; others ignore it.
    virtual ASRResult transcribe(std::vector<float> samples, AudioSource source) = 0;
};

}  // namespace sonaro
