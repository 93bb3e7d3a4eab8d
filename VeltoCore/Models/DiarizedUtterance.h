#pragma once

#include <optional>
#include <string>

#include "runtime/Json.h"
#include "runtime/Uuid.h"

namespace velto::core {

// What one speaker said between two times.
struct DiarizedUtterance {
    rt::Uuid id;
    std::string speakerId;
    double startTime = 0;
    double endTime = 0;
    std::string text;
    std::optional<double> confidence;  // mean of the words' confidences; absent when none had one

    // Keys "id" (UUID text), "speakerId", "startTime", "endTime", "text", "confidence" (left
    // out when absent).
    rt::Json toJson() const;
    static DiarizedUtterance fromJson(const rt::Json& j);

    friend bool operator==(const DiarizedUtterance&, const DiarizedUtterance&) = default;
};

// One stretch of audio in which one speaker talks, as diarization found it.
struct SpeakerTurn {
    std::string speakerId;
    double startTime = 0;
    double endTime = 0;
    std::optional<double> confidence;

    rt::Json toJson() const;
    static SpeakerTurn fromJson(const rt::Json& j);

    friend bool operator==(const SpeakerTurn&, const SpeakerTurn&) = default;
};

inline void to_json(rt::Json& j, const DiarizedUtterance& v) { j = v.toJson(); }
inline void from_json(const rt::Json& j, DiarizedUtterance& v) { v = DiarizedUtterance::fromJson(j); }
inline void to_json(rt::Json& j, const SpeakerTurn& v) { j = v.toJson(); }
inline void from_json(const rt::Json& j, SpeakerTurn& v) { v = SpeakerTurn::fromJson(j); }

}  // namespace velto::core
