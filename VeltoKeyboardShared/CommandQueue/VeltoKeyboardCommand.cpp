#include "VeltoKeyboardShared/CommandQueue/VeltoKeyboardCommand.h"

namespace velto::keyboard {
namespace {

using Kind = rt::DecodingError::Kind;

void requireObject(const rt::Json& j, const char* path) {
    if (!j.is_object()) throw rt::DecodingError(Kind::typeMismatch, path, "expected an object");
}

// A member that is present and not null.
const rt::Json* member(const rt::Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> optionalString(const rt::Json& j, const char* key) {
    auto* m = member(j, key);
    if (!m) return std::nullopt;
    if (!m->is_string()) throw rt::DecodingError(Kind::typeMismatch, key, "expected a string");
    return m->get<std::string>();
}

}  // namespace

std::optional<std::string_view> coalescingGroup(VeltoKeyboardCommandType type) {
    switch (type) {
        case VeltoKeyboardCommandType::startSession:
        case VeltoKeyboardCommandType::stopSession: return "session";
        case VeltoKeyboardCommandType::startRun:
        case VeltoKeyboardCommandType::stopRun:
        case VeltoKeyboardCommandType::cancelRun: return "run";
        case VeltoKeyboardCommandType::commitInsert:
        case VeltoKeyboardCommandType::cancel: return std::nullopt;
    }
    return std::nullopt;
}

rt::Json VeltoKeyboardCommandPayload::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::setOptional(j, "transcription_mode", transcriptionMode);
    return j;
}

VeltoKeyboardCommandPayload VeltoKeyboardCommandPayload::fromJson(const rt::Json& j) {
    requireObject(j, "payload");
    return VeltoKeyboardCommandPayload{optionalString(j, "transcription_mode")};
}

rt::Json VeltoKeyboardCommand::toJson() const {
    rt::Json j = rt::Json::object();
    j["id"] = id.uuidString();
    j["createdAtMs"] = createdAtMs;
    j["type"] = std::string(rawValue(type));
    j["origin"] = std::string(rawValue(origin));
    rt::json::setOptional(j, "handoffId", handoffId);
    if (payload) j["payload"] = payload->toJson();
    return j;
}

VeltoKeyboardCommand VeltoKeyboardCommand::fromJson(const rt::Json& j) {
    requireObject(j, "");
    VeltoKeyboardCommand c;
    c.id = rt::json::requireUuid(j, "id");
    c.createdAtMs = rt::json::requireInteger(j, "createdAtMs");
    auto* type = member(j, "type");
    if (!type) throw rt::DecodingError(Kind::keyNotFound, "type", "missing value");
    c.type = decodeRawValue<VeltoKeyboardCommandType>(*type, "type");
    auto* origin = member(j, "origin");
    c.origin = origin ? decodeRawValue<VeltoKeyboardCommandOrigin>(*origin, "origin")
                      : VeltoKeyboardCommandOrigin::unknown;
    c.handoffId = optionalString(j, "handoffId");
    if (auto* payload = member(j, "payload")) c.payload = VeltoKeyboardCommandPayload::fromJson(*payload);
    return c;
}

}  // namespace velto::keyboard
