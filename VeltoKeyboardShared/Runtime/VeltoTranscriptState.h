#pragma once

#include <cstdint>
#include <string>

#include "runtime/Json.h"

namespace velto::keyboard {

// The live transcript shared with the keyboard.
struct VeltoTranscriptState {
    std::string partial;
    std::string final;
    std::int64_t updatedAtMs = 0;

    // The final text when there is one, else the partial text.
    const std::string& displayText() const { return final.empty() ? partial : final; }

    // Keys "partial", "final", "updatedAtMs", all required.
    rt::Json toJson() const;
    static VeltoTranscriptState fromJson(const rt::Json& j);

    friend bool operator==(const VeltoTranscriptState&, const VeltoTranscriptState&) = default;
};

inline void to_json(rt::Json& j, const VeltoTranscriptState& v) { j = v.toJson(); }
inline void from_json(const rt::Json& j, VeltoTranscriptState& v) { v = VeltoTranscriptState::fromJson(j); }

}  // namespace velto::keyboard
