#include "VeltoKeyboardShared/Runtime/VeltoRuntimeStatus.h"

#include "VeltoKeyboardShared/Support/SharedJson.h"
#include "VeltoKeyboardShared/Support/SharedTime.h"

namespace velto::keyboard {

bool VeltoRuntimeStatus::isFresh(std::int64_t nowMs, std::int64_t maxAgeMs) const {
    return version == currentVersion && detail::ageMs(nowMs, updatedAtMs) <= maxAgeMs;
}

bool VeltoRuntimeStatus::isReadyForRun(std::int64_t nowMs, std::int64_t maxAgeMs,
                                       std::int64_t maxAckAgeMs) const {
    return isFresh(nowMs, maxAgeMs) && sessionActive && micPrimed && streamConnected &&
           canStartSegment && lastRunAckAtMs &&
           detail::ageMs(nowMs, *lastRunAckAtMs) <= maxAckAgeMs;
}

rt::Json VeltoRuntimeStatus::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::set(j, "version", version);
    rt::json::set(j, "updatedAtMs", updatedAtMs);
    rt::json::set(j, "sessionState", sessionState);
    rt::json::set(j, "runState", runState);
    rt::json::set(j, "sessionActive", sessionActive);
    rt::json::set(j, "micPrimed", micPrimed);
    rt::json::set(j, "streamConnected", streamConnected);
    rt::json::set(j, "canStartSegment", canStartSegment);
    rt::json::setOptional(j, "lastRunAckAtMs", lastRunAckAtMs);
    return j;
}

VeltoRuntimeStatus VeltoRuntimeStatus::fromJson(const rt::Json& j) {
    detail::requireObject(j);
    VeltoRuntimeStatus s;
    s.version = rt::json::requireInteger(j, "version");
    s.updatedAtMs = rt::json::requireInteger(j, "updatedAtMs");
    s.sessionState = detail::requireString(j, "sessionState");
    s.runState = detail::requireString(j, "runState");
    s.sessionActive = detail::requireBool(j, "sessionActive");
    s.micPrimed = detail::requireBool(j, "micPrimed");
    s.streamConnected = detail::requireBool(j, "streamConnected");
    s.canStartSegment = detail::requireBool(j, "canStartSegment");
    s.lastRunAckAtMs = rt::json::optionalInteger(j, "lastRunAckAtMs");
    return s;
}

}  // namespace velto::keyboard
