#pragma once

#include <optional>
#include <string>

#include "runtime/Uuid.h"

namespace velto::core {

// One timed piece of a transcript, in practice one word. Nothing checks that the end is not
// before the start. It has no JSON form of its own: stores keep their own serialised forms.
struct TranscriptionSegment {
    rt::Uuid id;
    std::string text;
    double startTime = 0;  // seconds from the beginning of the audio
    double endTime = 0;
    std::optional<double> confidence;

    // End minus start, unclamped.
    double duration() const { return endTime - startTime; }

    friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

}  // namespace velto::core
