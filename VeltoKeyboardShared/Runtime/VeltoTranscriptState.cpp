/*
 * Converts the transcript to and from JSON through one field table, so both directions agree on
 * the keys.
 */
#include "VeltoKeyboardShared/Runtime/VeltoTranscriptState.h"

#include "runtime/JsonFields.h"

namespace velto::keyboard {
namespace {

// displayText is worked out from the two texts, so it has no entry here.
constexpr std::tuple veltoTranscriptStateFields{
    rt::json::Field{"partial", &VeltoTranscriptState::partial},
    rt::json::Field{"final", &VeltoTranscriptState::final},
    rt::json::Field{"updatedAtMs", &VeltoTranscriptState::updatedAtMs}};

}  // namespace

rt::Json VeltoTranscriptState::toJson() const {
    return rt::json::encodeFields(*this, veltoTranscriptStateFields);
}

VeltoTranscriptState VeltoTranscriptState::fromJson(const rt::Json& j) {
    return rt::json::decodeFields(j, veltoTranscriptStateFields);
}

}  // namespace velto::keyboard
