/*
 * Judges whether a stored lease is recent and complete enough to act on, at a time and age limits
 * the caller supplies.
 */
#include "VeltoKeyboardShared/Runtime/VeltoRuntimeLease.h"

#include "VeltoKeyboardShared/Support/SharedTime.h"

namespace velto::keyboard {

bool VeltoRuntimeLease::isFresh(std::int64_t nowMs, std::int64_t maxAgeMs) const {
    return version == currentVersion && detail::ageMs(nowMs, updatedAtMs) <= maxAgeMs;
}

bool VeltoRuntimeLease::isReadyForRun(std::int64_t nowMs, std::int64_t maxAgeMs, std::int64_t maxAckAgeMs) const {
    // The acknowledgement time is tested before it is dereferenced, so a lease without one is
    // simply not ready.
    return isFresh(nowMs, maxAgeMs) && sessionActive && micPrimed && streamConnected && lastRunAckAtMs &&
           detail::ageMs(nowMs, *lastRunAckAtMs) <= maxAckAgeMs;
}

}  // namespace velto::keyboard
