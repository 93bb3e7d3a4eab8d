#include "VeltoKeyboardShared/Runtime/VeltoTranscriptState.h"

#include "VeltoKeyboardShared/Support/SharedJson.h"

namespace velto::keyboard {

rt::Json VeltoTranscriptState::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::set(j, "partial", partial);
    rt::json::set(j, "final", final);
    rt::json::set(j, "updatedAtMs", updatedAtMs);
    return j;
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
