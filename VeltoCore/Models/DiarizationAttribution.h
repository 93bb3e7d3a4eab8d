#pragma once

#include <vector>

#include "VeltoCore/Models/DiarizedUtterance.h"
#include "VeltoCore/Models/TranscriptionSegment.h"

namespace velto::core {

// Joins recognised words with diarization turns into utterances by speaker. Pure functions:
// no state, any thread, arguments left untouched.
struct DiarizationAttribution {
    // Gives each word the turn that overlaps it most (ties to the earlier turn; a word with no
    // positive overlap is dropped) and groups consecutive words of one speaker whose pause from
    // the group's end is at most `maxGap` seconds. Utterances come out in time order with new ids.
    static std::vector<DiarizedUtterance> attributeWords(const std::vector<SpeakerTurn>& turns,
                                                         const std::vector<TranscriptionSegment>& words,
                                                         double maxGap);

    // Merges neighbouring utterances of the same speaker, however far apart in time.
    static std::vector<DiarizedUtterance> mergeConsecutiveUtterances(
        const std::vector<DiarizedUtterance>& utterances);
};

}  // namespace velto::core
