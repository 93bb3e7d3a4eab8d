#pragma once

#include <vector>

#include "Sonaro/Diarizer/DiarizerTypes.h"

namespace sonaro {

// What callers need of a diarizer over a whole recording, whichever family runs it: 16 kHz mono
// samples in, who spoke when out. Calls block (run them in a task).
class Diarizer {
public:
    virtual ~Diarizer() = default;

    // The models are in place, so a run needs no loading first.
    virtual bool isAvailable() const = 0;
    // Throws the family's errors.
    virtual DiarizationResult process(const std::vector<float>& audio) = 0;
};

}  // namespace sonaro
