#include "VeltoCore/AppDomain/VeltoRuntimeSnapshot.h"

#include <limits>

#include "VeltoCore/Support/JsonCoding.h"

namespace velto::core {
namespace {

using Kind = rt::DecodingError::Kind;

const rt::Json& requiredMember(const rt::Json& j, const char* key) {
    json::requireObject(j);
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        throw rt::DecodingError(Kind::keyNotFound, key, "missing value");
    return *it;
}

// A whole number that fits Int64; larger unsigned numbers would wrap if read as they are.
std::int64_t asInt64(const rt::Json& v, const char* key) {
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() >
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        throw rt::DecodingError(Kind::dataCorrupted, key, "number does not fit Int64");
    rt::Json holder = rt::Json::object();
    holder[key] = v;
    return rt::json::requireInteger(holder, key);
}

std::optional<std::int64_t> optionalInt64(const rt::Json& j, const char* key) {
    json::requireObject(j);
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return asInt64(*it, key);
}

template <class T>
std::vector<T> requireArray(const rt::Json& j, const char* key) {
    const auto& v = requiredMember(j, key);
    if (!v.is_array()) throw rt::DecodingError(Kind::typeMismatch, key, "expected an array");
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(T::fromJson(e));
    return out;
}

template <class T>
rt::Json encodeArray(const std::vector<T>& values) {
    rt::Json out = rt::Json::array();
    for (const auto& v : values) out.push_back(v.toJson());
    return out;
}

template <class E>
E requireKeyboardRaw(const rt::Json& j, const char* key) {
    return keyboard::decodeRawValue<E>(requiredMember(j, key), key);
}

template <class E>
std::string keyboardRaw(E value) {
    return std::string(keyboard::rawValue(value));
}

}  // namespace

rt::Json VeltoAuthSnapshot::toJson() const {
    rt::Json j = rt::Json::object();
    j["isSignedIn"] = isSignedIn;
    j["statusText"] = statusText;
    j["signedInEmail"] = signedInEmail;
    j["signedInName"] = signedInName;
    rt::json::setOptional(j, "signedInImage", signedInImage);
    return j;
}

VeltoAuthSnapshot VeltoAuthSnapshot::fromJson(const rt::Json& j) {
    VeltoAuthSnapshot a;
    a.isSignedIn = json::requireBool(j, "isSignedIn");
    a.statusText = json::requireString(j, "statusText");
    a.signedInEmail = json::requireString(j, "signedInEmail");
    a.signedInName = json::requireString(j, "signedInName");
    a.signedInImage = json::optionalString(j, "signedInImage");
    return a;
}

rt::Json VeltoModelParameterOption::toJson() const {
    rt::Json j = rt::Json::object();
    j["value"] = value;
    j["label"] = label;
    rt::json::setOptional(j, "description", description);
    rt::json::setOptional(j, "example", example);
    return j;
}

VeltoModelParameterOption VeltoModelParameterOption::fromJson(const rt::Json& j) {
    VeltoModelParameterOption o;
    o.value = json::requireString(j, "value");
    o.label = json::requireString(j, "label");
    o.description = json::optionalString(j, "description");
    o.example = json::optionalString(j, "example");
    return o;
}

rt::Json VeltoModelParameter::toJson() const {
    rt::Json j = rt::Json::object();
    j["key"] = key;
    j["label"] = label;
    rt::json::setOptional(j, "description", description);
    rt::json::setOptional(j, "defaultValue", defaultValue);
    j["options"] = encodeArray(options);
    return j;
}

VeltoModelParameter VeltoModelParameter::fromJson(const rt::Json& j) {
    VeltoModelParameter p;
    p.key = json::requireString(j, "key");
    p.label = json::requireString(j, "label");
    p.description = json::optionalString(j, "description");
    p.defaultValue = json::optionalString(j, "defaultValue");
    p.options = requireArray<VeltoModelParameterOption>(j, "options");
    return p;
}

rt::Json VeltoCloudModelSummary::toJson() const {
    rt::Json j = rt::Json::object();
    j["id"] = id;
    j["displayName"] = displayName;
    rt::json::setOptional(j, "provider", provider);
    j["modelType"] = modelType;
    j["supportsStreamingInput"] = supportsStreamingInput;
    j["supportsStreamingOutput"] = supportsStreamingOutput;
    rt::json::setOptional(j, "description", description);
    rt::json::setOptional(j, "speed", speed);
    rt::json::setOptional(j, "accuracy", accuracy);
    rt::json::setOptional(j, "attribution", attribution);
    j["parameters"] = encodeArray(parameters);
    return j;
}

VeltoCloudModelSummary VeltoCloudModelSummary::fromJson(const rt::Json& j) {
    VeltoCloudModelSummary m;
    m.id = json::requireString(j, "id");
    m.displayName = json::requireString(j, "displayName");
    m.provider = json::optionalString(j, "provider");
    m.modelType = json::requireString(j, "modelType");
    m.supportsStreamingInput = json::requireBool(j, "supportsStreamingInput");
    m.supportsStreamingOutput = json::requireBool(j, "supportsStreamingOutput");
    m.description = json::optionalString(j, "description");
    m.speed = json::optionalNumber(j, "speed");
    m.accuracy = json::optionalNumber(j, "accuracy");
    m.attribution = json::optionalString(j, "attribution");
    m.parameters = requireArray<VeltoModelParameter>(j, "parameters");
    return m;
}

rt::Json VeltoRuntimeSnapshot::toJson() const {
    rt::Json j = rt::Json::object();
    j["sessionState"] = keyboardRaw(sessionState);
    j["runState"] = keyboardRaw(runState);
    j["transcript"] = transcript.toJson();
    j["sessionLastError"] = sessionLastError;
    j["runLastError"] = runLastError;
    j["sessionRemainingText"] = sessionRemainingText;
    j["auth"] = auth.toJson();
    j["selectedCloudModelID"] = selectedCloudModelID;
    j["cloudModels"] = encodeArray(cloudModels);
    j["keyboardMode"] = keyboardMode;
    j["micPrimedForSession"] = micPrimedForSession;
    rt::json::setOptional(j, "keyboardHeartbeatAtMs", keyboardHeartbeatAtMs);
    rt::json::setOptional(j, "keyboardHasFullAccess", keyboardHasFullAccess);
    rt::json::setOptional(j, "keyboardHasFullAccessUpdatedAtMs", keyboardHasFullAccessUpdatedAtMs);
    j["keyboardLastHostBundleId"] = keyboardLastHostBundleId;
    rt::json::setOptional(j, "keyboardLastHostBundleIdUpdatedAtMs",
                          keyboardLastHostBundleIdUpdatedAtMs);
    j["shouldShowKeyboardReturnFallback"] = shouldShowKeyboardReturnFallback;
    j["keyboardReturnFallbackMessage"] = keyboardReturnFallbackMessage;
    return j;
}

VeltoRuntimeSnapshot VeltoRuntimeSnapshot::fromJson(const rt::Json& j) {
    VeltoRuntimeSnapshot s;
    s.sessionState = requireKeyboardRaw<keyboard::VeltoSessionState>(j, "sessionState");
    s.runState = requireKeyboardRaw<keyboard::VeltoRunState>(j, "runState");
    s.transcript = keyboard::VeltoTranscriptState::fromJson(requiredMember(j, "transcript"));
    s.sessionLastError = json::requireString(j, "sessionLastError");
    s.runLastError = json::requireString(j, "runLastError");
    s.sessionRemainingText = json::requireString(j, "sessionRemainingText");
    s.auth = VeltoAuthSnapshot::fromJson(requiredMember(j, "auth"));
    s.selectedCloudModelID = json::requireString(j, "selectedCloudModelID");
    s.cloudModels = requireArray<VeltoCloudModelSummary>(j, "cloudModels");
    s.keyboardMode = json::requireString(j, "keyboardMode");
    s.micPrimedForSession = json::requireBool(j, "micPrimedForSession");
    s.keyboardHeartbeatAtMs = optionalInt64(j, "keyboardHeartbeatAtMs");
    s.keyboardHasFullAccess = json::optionalBool(j, "keyboardHasFullAccess");
    s.keyboardHasFullAccessUpdatedAtMs = optionalInt64(j, "keyboardHasFullAccessUpdatedAtMs");
    s.keyboardLastHostBundleId = json::requireString(j, "keyboardLastHostBundleId");
    s.keyboardLastHostBundleIdUpdatedAtMs = optionalInt64(j, "keyboardLastHostBundleIdUpdatedAtMs");
    s.shouldShowKeyboardReturnFallback = json::requireBool(j, "shouldShowKeyboardReturnFallback");
    s.keyboardReturnFallbackMessage = json::requireString(j, "keyboardReturnFallbackMessage");
    return s;
}

}  // namespace velto::core
