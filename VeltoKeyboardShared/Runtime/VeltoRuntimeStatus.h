#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/Json.h"

namespace velto::keyboard {

// The runtime's readiness with its session and run state names (not validated).
struct VeltoRuntimeStatus {
    static constexpr std::int64_t currentVersion = 2;

    std::int64_t version = currentVersion;
    std::int64_t updatedAtMs = 0;
    std::string sessionState = "inactive";
    std::string runState = "idle";
    bool sessionActive = false;
    bool micPrimed = false;
    bool streamConnected = false;
    bool canStartSegment = false;
    std::optional<std::int64_t> lastRunAckAtMs;

    bool isFresh(std::int64_t nowMs, std::int64_t maxAgeMs) const;
    bool isReadyForRun(std::int64_t nowMs, std::int64_t maxAgeMs, std::int64_t maxAckAgeMs) const;

    // Keys are the field names; "lastRunAckAtMs" is optional, all others are required.
    rt::Json toJson() const;
    static VeltoRuntimeStatus fromJson(const rt::Json& j);

    friend bool operator==(const VeltoRuntimeStatus&, const VeltoRuntimeStatus&) = default;
};

inline void to_json(rt::Json& j, const VeltoRuntimeStatus& v) { j = v.toJson(); }
inline void from_json(const rt::Json& j, VeltoRuntimeStatus& v) { v = VeltoRuntimeStatus::fromJson(j); }

}  // namespace velto::keyboard
