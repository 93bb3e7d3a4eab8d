#pragma once

#include <cstdint>
#include <optional>

namespace velto::keyboard {

// The runtime's readiness as the application last wrote it; it lives only as six suite keys.
struct VeltoRuntimeLease {
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    std::int64_t updatedAtMs = 0;
    bool sessionActive = false;
    bool micPrimed = false;
    bool streamConnected = false;
    std::optional<std::int64_t> lastRunAckAtMs;

    // Current version, and written no more than `maxAgeMs` ago (a future time has age 0).
    bool isFresh(std::int64_t nowMs, std::int64_t maxAgeMs) const;
    // Fresh, session active, microphone primed, stream connected, and a run acknowledged no more
    // than `maxAckAgeMs` ago.
    bool isReadyForRun(std::int64_t nowMs, std::int64_t maxAgeMs, std::int64_t maxAckAgeMs) const;

    friend bool operator==(const VeltoRuntimeLease&, const VeltoRuntimeLease&) = default;
};

}  // namespace velto::keyboard
