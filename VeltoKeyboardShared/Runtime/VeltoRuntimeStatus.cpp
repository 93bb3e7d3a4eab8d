/*
 * Decides whether a runtime status is recent enough to start a run, and converts it to and from
 * JSON through one field table.
 */
#include "VeltoKeyboardShared/Runtime/VeltoRuntimeStatus.h"

#include "VeltoKeyboardShared/Support/SharedTime.h"
#include "runtime/JsonFields.h"

namespace velto::keyboard {
namespace {

// Serves encoding and decoding alike, so a field added to the struct but not here is lost in JSON,
// though operator== still compares it.
constexpr std::tuple veltoRuntimeStatusFields{
    rt::json::Field{"version", &VeltoRuntimeStatus::version},
    rt::json::Field{"updatedAtMs", &VeltoRuntimeStatus::updatedAtMs},
    rt::json::Field{"sessionState", &VeltoRuntimeStatus::sessionState},
    rt::json::Field{"runState", &VeltoRuntimeStatus::runState},
    rt::json::Field{"sessionActive", &VeltoRuntimeStatus::sessionActive},
    rt::json::Field{"micPrimed", &VeltoRuntimeStatus::micPrimed},
    rt::json::Field{"streamConnected", &VeltoRuntimeStatus::streamConnected},
    rt::json::Field{"canStartSegment", &VeltoRuntimeStatus::canStartSegment},
    rt::json::Field{"lastRunAckAtMs", &VeltoRuntimeStatus::lastRunAckAtMs}};

}  // namespace

bool VeltoRuntimeStatus::isFresh(std::int64_t nowMs, std::int64_t maxAgeMs) const {
    // The version must match exactly, so a status of version 1 is stale even if just written; an
    // age equal to maxAgeMs still passes.
    return version == currentVersion && detail::ageMs(nowMs, updatedAtMs) <= maxAgeMs;
}

bool VeltoRuntimeStatus::isReadyForRun(std::int64_t nowMs, std::int64_t maxAgeMs,
                                       std::int64_t maxAckAgeMs) const {
    // Unlike the lease, this also needs canStartSegment. A status with no acknowledgement is not
    // ready, whatever its flags say.
    return isFresh(nowMs, maxAgeMs) && sessionActive && micPrimed && streamConnected &&
           canStartSegment && lastRunAckAtMs &&
           detail::ageMs(nowMs, *lastRunAckAtMs) <= maxAckAgeMs;
}

rt::Json VeltoRuntimeStatus::toJson() const {
    return rt::json::encodeFields(*this, veltoRuntimeStatusFields);
}

VeltoRuntimeStatus VeltoRuntimeStatus::fromJson(const rt::Json& j) {
    return rt::json::decodeFields(j, veltoRuntimeStatusFields);
}

}  // namespace velto::keyboard
