#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

#include "Velto/History/SaveTranscriptionRequest.h"

namespace velto::bench {

// A file transcription's save request: `words` timed words `step` seconds apart, and a speaker
// utterance (two speakers in turn) per `wordsPerUtterance` of them.
inline SaveTranscriptionRequest longTranscription(std::size_t words, double step,
                                                  std::size_t wordsPerUtterance) {
    SaveTranscriptionRequest r;
    r.model = "Parakeet V2";
    r.segments.emplace();
    r.diarizationStatus = DiarizationStatus::ready;
    r.diarizedUtterances.emplace();
    for (std::size_t i = 0; i < words; ++i) {
        const std::string word = "word" + std::to_string(i);
        r.text += (i ? " " : "") + word;
        r.segments->push_back({rt::Uuid::random(), word, i * step, i * step + step * 0.8, 0.9});
        const std::size_t last = wordsPerUtterance - 1;
        if (i % wordsPerUtterance == last)
            r.diarizedUtterances->push_back(
                {rt::Uuid::random(), i % (2 * wordsPerUtterance) == last ? "S1" : "S2",
                 static_cast<double>(i - last) * step, i * step, "one speaker's words", 0.9});
    }
    r.duration = std::max(1.0, static_cast<double>(words) * step);
    return r;
}

}  // namespace velto::bench
