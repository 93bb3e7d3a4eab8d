#include "VeltoKeyboardShared/Runtime/VeltoTranscriptState.h"

#include "VeltoKeyboardShared/Support/SharedJson.h"

namespace velto::keyboard {

rt::Json VeltoTranscriptState::toJson() const {
    return rt::Json{{"partial", partial}, {"final", final}, {"updatedAtMs", updatedAtMs}};
}

VeltoTranscriptState VeltoTranscriptState::fromJson(const rt::Json& j) {
    detail::requireObject(j);
    VeltoTranscriptState t;
    t.partial = detail::requireString(j, "partial");
    t.final = detail::requireString(j, "final");
    t.updatedAtMs = rt::json::requireInteger(j, "updatedAtMs");
    return t;
}

}  // namespace velto::keyboard
