/*
 * Turns queued commands into JSON and back, and decides which command types may replace one
 * another while they wait. Enum values travel as the text in their raw value tables. Decoding
 * fills a command member by member and throws at the first bad one, so a half-read command is not
 * returned.
 */
#include "VeltoKeyboardShared/CommandQueue/VeltoKeyboardCommand.h"

namespace velto::keyboard {
namespace {

using Kind = rt::DecodingError::Kind;
using rt::json::optionalMember;
using rt::json::optionalString;

}  // namespace

// A start and its stop share a group, so a stop_run enqueued right after a start_run takes its
// place. An insert or a plain cancel has no group and is not merged.
std::optional<std::string_view> coalescingGroup(VeltoKeyboardCommandType type) {
    switch (type) {
        case VeltoKeyboardCommandType::startSession:
        case VeltoKeyboardCommandType::stopSession:
            return "session";
        case VeltoKeyboardCommandType::startRun:
        case VeltoKeyboardCommandType::stopRun:
        case VeltoKeyboardCommandType::cancelRun:
            return "run";
        case VeltoKeyboardCommandType::commitInsert:
        case VeltoKeyboardCommandType::cancel:
            return std::nullopt;
    }
    // Reached only for a value outside the enumerators; having no default label lets the compiler
    // warn when a new type lacks a case.
    return std::nullopt;
}

rt::Json VeltoKeyboardCommandPayload::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::setOptional(j, "transcription_mode", transcriptionMode);
    return j;
}

VeltoKeyboardCommandPayload VeltoKeyboardCommandPayload::fromJson(const rt::Json& j) {
    if (!j.is_object())
        throw rt::DecodingError(Kind::typeMismatch, "payload", "expected an object");
    return VeltoKeyboardCommandPayload{optionalString(j, "transcription_mode")};
}

rt::Json VeltoKeyboardCommand::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::set(j, "id", id.uuidString());
    rt::json::set(j, "createdAtMs", createdAtMs);
    rt::json::set(j, "type", std::string(rt::rawValue(type)));
    rt::json::set(j, "origin", std::string(rt::rawValue(origin)));
    rt::json::setOptional(j, "handoffId", handoffId);
    // A payload without a mode is still written, as an empty object, so it decodes to a present
    // payload and not to none.
    if (payload) rt::json::set(j, "payload", payload->toJson());
    return j;
}

VeltoKeyboardCommand VeltoKeyboardCommand::fromJson(const rt::Json& j) {
    rt::json::requireObject(j);
    VeltoKeyboardCommand c;
    c.id = rt::json::requireUuid(j, "id");
    c.createdAtMs = rt::json::requireInteger(j, "createdAtMs");
    c.type =
        rt::decodeRawValue<VeltoKeyboardCommandType>(rt::json::requireMember(j, "type"), "type");
    // Only absence falls back to unknown; an origin that is present but outside the table throws.
    auto* origin = optionalMember(j, "origin");
    c.origin = origin ? rt::decodeRawValue<VeltoKeyboardCommandOrigin>(*origin, "origin")
                      : VeltoKeyboardCommandOrigin::unknown;
    c.handoffId = optionalString(j, "handoffId");
    if (auto* payload = optionalMember(j, "payload"))
        c.payload = VeltoKeyboardCommandPayload::fromJson(*payload);
    return c;
}

}  // namespace velto::keyboard
