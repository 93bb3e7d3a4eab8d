#include "VeltoCore/AppDomain/VeltoRuntimeSnapshot.h"

#include "VeltoCore/Support/JsonCoding.h"

namespace velto::core {
namespace {

using Kind = rt::DecodingError::Kind;

const rt::Json& requiredMember(const rt::Json& j, const char* key) {
    return rt::json::requireMember(j, key);
}

std::optional<std::int64_t> optionalInt64(const rt::Json& j, const char* key) {
    if (auto* m = rt::json::optionalMember(j, key)) return rt::json::toInteger(*m, key);
    return std::nullopt;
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
    rt::json::set(j, "isSignedIn", isSignedIn);
    rt::json::set(j, "statusText", statusText);
    rt::json::set(j, "signedInEmail", signedInEmail);
    rt::json::set(j, "signedInName", signedInName);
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
    rt::json::set(j, "value", value);
    rt::json::set(j, "label", label);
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
    rt::json::set(j, "key", key);
    rt::json::set(j, "label", label);
    rt::json::setOptional(j, "description", description);
    rt::json::setOptional(j, "defaultValue", defaultValue);
    rt::json::set(j, "options", encodeArray(options));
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
    rt::json::set(j, "id", id);
    rt::json::set(j, "displayName", displayName);
    rt::json::setOptional(j, "provider", provider);
    rt::json::set(j, "modelType", modelType);
    rt::json::set(j, "supportsStreamingInput", supportsStreamingInput);
    rt::json::set(j, "supportsStreamingOutput", supportsStreamingOutput);
    rt::json::setOptional(j, "description", description);
    rt::json::setOptional(j, "speed", speed);
    rt::json::setOptional(j, "accuracy", accuracy);
    rt::json::setOptional(j, "attribution", attribution);
    rt::json::set(j, "parameters", encodeArray(parameters));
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
    rt::json::set(j, "sessionState", keyboardRaw(sessionState));
    rt::json::set(j, "runState", keyboardRaw(runState));
    rt::json::set(j, "transcript", transcript.toJson());
    rt::json::set(j, "sessionLastError", sessionLastError);
    rt::json::set(j, "runLastError", runLastError);
    rt::json::set(j, "sessionRemainingText", sessionRemainingText);
    rt::json::set(j, "auth", auth.toJson());
    rt::json::set(j, "selectedCloudModelID", selectedCloudModelID);
    rt::json::set(j, "cloudModels", encodeArray(cloudModels));
    rt::json::set(j, "keyboardMode", keyboardMode);
    rt::json::set(j, "micPrimedForSession", micPrimedForSession);
    rt::json::setOptional(j, "keyboardHeartbeatAtMs", keyboardHeartbeatAtMs);
    rt::json::setOptional(j, "keyboardHasFullAccess", keyboardHasFullAccess);
    rt::json::setOptional(j, "keyboardHasFullAccessUpdatedAtMs", keyboardHasFullAccessUpdatedAtMs);
    rt::json::set(j, "keyboardLastHostBundleId", keyboardLastHostBundleId);
    rt::json::setOptional(j, "keyboardLastHostBundleIdUpdatedAtMs",
                          keyboardLastHostBundleIdUpdatedAtMs);
    rt::json::set(j, "shouldShowKeyboardReturnFallback", shouldShowKeyboardReturnFallback);
    rt::json::set(j, "keyboardReturnFallbackMessage", keyboardReturnFallbackMessage);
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
