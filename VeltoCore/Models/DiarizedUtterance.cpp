#include "VeltoCore/Models/DiarizedUtterance.h"

#include "VeltoCore/Support/JsonCoding.h"

namespace velto::core {

rt::Json DiarizedUtterance::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::set(j, "id", id.uuidString());
    rt::json::set(j, "speakerId", speakerId);
    rt::json::set(j, "startTime", startTime);
    rt::json::set(j, "endTime", endTime);
    rt::json::set(j, "text", text);
    rt::json::setOptional(j, "confidence", confidence);
    return j;
}

DiarizedUtterance DiarizedUtterance::fromJson(const rt::Json& j) {
    json::requireObject(j);
    DiarizedUtterance u;
    u.id = rt::json::requireUuid(j, "id");
    u.speakerId = json::requireString(j, "speakerId");
    u.startTime = json::requireNumber(j, "startTime");
    u.endTime = json::requireNumber(j, "endTime");
    u.text = json::requireString(j, "text");
    u.confidence = json::optionalNumber(j, "confidence");
    return u;
}

rt::Json SpeakerTurn::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::set(j, "speakerId", speakerId);
    rt::json::set(j, "startTime", startTime);
    rt::json::set(j, "endTime", endTime);
    rt::json::setOptional(j, "confidence", confidence);
    return j;
}

SpeakerTurn SpeakerTurn::fromJson(const rt::Json& j) {
    SpeakerTurn t;
    t.speakerId = json::requireString(j, "speakerId");
    t.startTime = json::requireNumber(j, "startTime");
    t.endTime = json::requireNumber(j, "endTime");
    t.confidence = json::optionalNumber(j, "confidence");
    return t;
}

}  // namespace velto::core
