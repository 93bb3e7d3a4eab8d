#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/Json.h"
#include "runtime/RawValue.h"
#include "runtime/Uuid.h"

namespace velto::keyboard {

// What a command asks of the dictation runtime.
enum class VeltoKeyboardCommandType {
    startSession,
    stopSession,
    startRun,
    stopRun,
    cancelRun,
    commitInsert,
    cancel
};

}  // namespace velto::keyboard

template <>
struct velto::rt::RawValueTable<velto::keyboard::VeltoKeyboardCommandType> {
    using T = keyboard::VeltoKeyboardCommandType;
    static constexpr std::array entries{
        std::pair{T::startSession, std::string_view("start_session")},
        std::pair{T::stopSession, std::string_view("stop_session")},
        std::pair{T::startRun, std::string_view("start_run")},
        std::pair{T::stopRun, std::string_view("stop_run")},
        std::pair{T::cancelRun, std::string_view("cancel_run")},
        std::pair{T::commitInsert, std::string_view("commit_insert")},
        std::pair{T::cancel, std::string_view("cancel")},
    };
};

namespace velto::keyboard {

// The group within which a newer command replaces the newest queued one: "session", "run", or
// none for commands that never coalesce.
std::optional<std::string_view> coalescingGroup(VeltoKeyboardCommandType type);

// Where a command came from.
enum class VeltoKeyboardCommandOrigin { keyboard, liveActivity, appUI, unknown };

}  // namespace velto::keyboard

template <>
struct velto::rt::RawValueTable<velto::keyboard::VeltoKeyboardCommandOrigin> {
    using O = keyboard::VeltoKeyboardCommandOrigin;
    static constexpr std::array entries{
        std::pair{O::keyboard, std::string_view("keyboard")},
        std::pair{O::liveActivity, std::string_view("live_activity")},
        std::pair{O::appUI, std::string_view("app_ui")},
        std::pair{O::unknown, std::string_view("unknown")},
    };
};

namespace velto::keyboard {

struct VeltoKeyboardCommandPayload {
    std::optional<std::string> transcriptionMode;  // JSON key "transcription_mode"

    rt::Json toJson() const;
    static VeltoKeyboardCommandPayload fromJson(const rt::Json& j);

    friend bool operator==(const VeltoKeyboardCommandPayload&,
                           const VeltoKeyboardCommandPayload&) = default;
};

// One request in the keyboard command queue.
struct VeltoKeyboardCommand {
    rt::Uuid id;
    std::int64_t createdAtMs = 0;  // milliseconds since 1970
    VeltoKeyboardCommandType type = VeltoKeyboardCommandType::cancel;
    VeltoKeyboardCommandOrigin origin = VeltoKeyboardCommandOrigin::unknown;
    std::optional<std::string> handoffId;
    std::optional<VeltoKeyboardCommandPayload> payload;

    // Keys "id" (upper-case UUID text), "createdAtMs", "type", "origin" (always written),
    // "handoffId" and "payload" (left out when absent).
    rt::Json toJson() const;
    // Throws rt::DecodingError for a missing or null "id", "createdAtMs" or "type", a type or
    // origin outside the tables, or a value of the wrong kind. A missing "origin" is `unknown`.
    static VeltoKeyboardCommand fromJson(const rt::Json& j);

    friend bool operator==(const VeltoKeyboardCommand&, const VeltoKeyboardCommand&) = default;
};

inline void to_json(rt::Json& j, const VeltoKeyboardCommand& v) {
    j = v.toJson();
}
inline void from_json(const rt::Json& j, VeltoKeyboardCommand& v) {
    v = VeltoKeyboardCommand::fromJson(j);
}

}  // namespace velto::keyboard
