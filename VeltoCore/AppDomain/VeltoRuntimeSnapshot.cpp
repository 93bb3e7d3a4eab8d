/*
 * Converts the runtime snapshot and its nested auth and cloud model data to JSON and back. Each of
 * the smaller types has one field table that drives both directions, while the snapshot lists its
 * keys by hand in toJson and again in fromJson, so those two have to agree. Decoding insists on
 * the required members, accepts the absence of a few optional ones and reports problems by
 * throwing, so a caller gets either a whole value or an exception.
 */
#include "VeltoCore/AppDomain/VeltoRuntimeSnapshot.h"

#include "VeltoCore/Support/JsonCoding.h"
#include "runtime/JsonFields.h"

namespace velto::core {
namespace {

using Kind = rt::DecodingError::Kind;

const rt::Json& requiredMember(const rt::Json& j, const char* key) {
    return rt::json::requireMember(j, key);
}

// A missing member is fine and gives an absent value, but one that is there still has to pass
// toInteger.
std::optional<std::int64_t> optionalInt64(const rt::Json& j, const char* key) {
    if (auto* m = rt::json::optionalMember(j, key)) return rt::json::toInteger(*m, key);
    return std::nullopt;
}

// T needs a static fromJson. Element order is kept, and an empty array gives an empty vector,
// while a missing member is not taken for an empty one.
template <class T>
std::vector<T> requireArray(const rt::Json& j, const char* key) {
    const auto& v = requiredMember(j, key);
    // Checked before the loop, so a wrong shape is reported as a type mismatch under this key and
    // not as a failure inside some element.
    if (!v.is_array()) throw rt::DecodingError(Kind::typeMismatch, key, "expected an array");
    std::vector<T> out;
    out.reserve(v.size());
    // An exception from one element ends the whole decode; bad elements are not skipped.
    for (const auto& e : v) out.push_back(T::fromJson(e));
    return out;
}

template <class T>
rt::Json encodeArray(const std::vector<T>& values) {
    // Starts as an explicit array, so a vector without elements is written as [] and passes the
    // array check in requireArray.
    rt::Json out = rt::Json::array();
    for (const auto& v : values) out.push_back(v.toJson());
    return out;
}

// Reads an enum from its raw text, the form keyboardRaw writes, so changing a raw value means that
// JSON written before no longer matches.
template <class E>
E requireKeyboardRaw(const rt::Json& j, const char* key) {
    return rt::decodeRawValue<E>(requiredMember(j, key), key);
}

template <class E>
std::string keyboardRaw(E value) {
    return std::string(rt::rawValue(value));
}

// Each entry ties a JSON key to a member pointer. Encoding and decoding use the same table, so the
// key can't differ between them, and a member without an entry is neither written nor read.
constexpr std::tuple veltoAuthSnapshotFields{
    rt::json::Field{"isSignedIn", &VeltoAuthSnapshot::isSignedIn},
    rt::json::Field{"statusText", &VeltoAuthSnapshot::statusText},
    rt::json::Field{"signedInEmail", &VeltoAuthSnapshot::signedInEmail},
    rt::json::Field{"signedInName", &VeltoAuthSnapshot::signedInName},
    rt::json::Field{"signedInImage", &VeltoAuthSnapshot::signedInImage}};

constexpr std::tuple veltoModelParameterOptionFields{
    rt::json::Field{"value", &VeltoModelParameterOption::value},
    rt::json::Field{"label", &VeltoModelParameterOption::label},
    rt::json::Field{"description", &VeltoModelParameterOption::description},
    rt::json::Field{"example", &VeltoModelParameterOption::example}};

// The compiler checks the member pointers but not the key texts. A mistyped key would still
// round-trip within this code, yet would not match JSON produced elsewhere.
constexpr std::tuple veltoModelParameterFields{
    rt::json::Field{"key", &VeltoModelParameter::key},
    rt::json::Field{"label", &VeltoModelParameter::label},
    rt::json::Field{"description", &VeltoModelParameter::description},
    rt::json::Field{"defaultValue", &VeltoModelParameter::defaultValue},
    rt::json::Field{"options", &VeltoModelParameter::options}};

// A member added to the struct but not listed here would be lost without an error: after a round
// trip it has only its default value.
constexpr std::tuple veltoCloudModelSummaryFields{
    rt::json::Field{"id", &VeltoCloudModelSummary::id},
    rt::json::Field{"displayName", &VeltoCloudModelSummary::displayName},
    rt::json::Field{"provider", &VeltoCloudModelSummary::provider},
    rt::json::Field{"modelType", &VeltoCloudModelSummary::modelType},
    rt::json::Field{"supportsStreamingInput", &VeltoCloudModelSummary::supportsStreamingInput},
    rt::json::Field{"supportsStreamingOutput", &VeltoCloudModelSummary::supportsStreamingOutput},
    rt::json::Field{"description", &VeltoCloudModelSummary::description},
    rt::json::Field{"speed", &VeltoCloudModelSummary::speed},
    rt::json::Field{"accuracy", &VeltoCloudModelSummary::accuracy},
    rt::json::Field{"attribution", &VeltoCloudModelSummary::attribution},
    rt::json::Field{"parameters", &VeltoCloudModelSummary::parameters}};

}  // namespace

rt::Json VeltoAuthSnapshot::toJson() const {
    return rt::json::encodeFields(*this, veltoAuthSnapshotFields);
}

VeltoAuthSnapshot VeltoAuthSnapshot::fromJson(const rt::Json& j) {
    return rt::json::decodeFields(j, veltoAuthSnapshotFields);
}

rt::Json VeltoModelParameterOption::toJson() const {
    return rt::json::encodeFields(*this, veltoModelParameterOptionFields);
}

VeltoModelParameterOption VeltoModelParameterOption::fromJson(const rt::Json& j) {
    return rt::json::decodeFields(j, veltoModelParameterOptionFields);
}

rt::Json VeltoModelParameter::toJson() const {
    return rt::json::encodeFields(*this, veltoModelParameterFields);
}

VeltoModelParameter VeltoModelParameter::fromJson(const rt::Json& j) {
    return rt::json::decodeFields(j, veltoModelParameterFields);
}

rt::Json VeltoCloudModelSummary::toJson() const {
    return rt::json::encodeFields(*this, veltoCloudModelSummaryFields);
}

// requireArray calls this for each element of the snapshot's cloudModels, so an exception here
// makes the whole snapshot fail to decode.
VeltoCloudModelSummary VeltoCloudModelSummary::fromJson(const rt::Json& j) {
    return rt::json::decodeFields(j, veltoCloudModelSummaryFields);
}

// A required key dropped or renamed here without the same change in fromJson would make fromJson
// reject this function's own output.
rt::Json VeltoRuntimeSnapshot::toJson() const {
    rt::Json j = rt::Json::object();
    // Both states are written as raw text, not as numbers, so reordering the enumerators does not
    // change the JSON.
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
    // Members that may be absent go through setOptional and come back through the optional
    // readers, which keeps "not known" apart from 0 or false.
    rt::json::setOptional(j, "keyboardHeartbeatAtMs", keyboardHeartbeatAtMs);
    rt::json::setOptional(j, "keyboardHasFullAccess", keyboardHasFullAccess);
    rt::json::setOptional(j, "keyboardHasFullAccessUpdatedAtMs", keyboardHasFullAccessUpdatedAtMs);
    // The id is a required string while its update time is optional, so fromJson accepts an id
    // without a time but not a time without the id member.
    rt::json::set(j, "keyboardLastHostBundleId", keyboardLastHostBundleId);
    rt::json::setOptional(j, "keyboardLastHostBundleIdUpdatedAtMs",
                          keyboardLastHostBundleIdUpdatedAtMs);
    rt::json::set(j, "shouldShowKeyboardReturnFallback", shouldShowKeyboardReturnFallback);
    rt::json::set(j, "keyboardReturnFallbackMessage", keyboardReturnFallbackMessage);
    return j;
}

VeltoRuntimeSnapshot VeltoRuntimeSnapshot::fromJson(const rt::Json& j) {
    // Filled as a local and returned at the end, so when a step throws, the caller receives no
    // half-filled snapshot.
    VeltoRuntimeSnapshot s;
    // Members are read in this order, so when several are bad, the first one listed is the one
    // reported.
    s.sessionState = requireKeyboardRaw<keyboard::VeltoSessionState>(j, "sessionState");
    s.runState = requireKeyboardRaw<keyboard::VeltoRunState>(j, "runState");
    s.transcript = keyboard::VeltoTranscriptState::fromJson(requiredMember(j, "transcript"));
    s.sessionLastError = json::requireString(j, "sessionLastError");
    s.runLastError = json::requireString(j, "runLastError");
    s.sessionRemainingText = json::requireString(j, "sessionRemainingText");
    s.auth = VeltoAuthSnapshot::fromJson(requiredMember(j, "auth"));
    s.selectedCloudModelID = json::requireString(j, "selectedCloudModelID");
    // The list must be present even when there are no models; an empty array is the way to say so.
    s.cloudModels = requireArray<VeltoCloudModelSummary>(j, "cloudModels");
    s.keyboardMode = json::requireString(j, "keyboardMode");
    s.micPrimedForSession = json::requireBool(j, "micPrimedForSession");
    s.keyboardHeartbeatAtMs = optionalInt64(j, "keyboardHeartbeatAtMs");
    // Has three states: true, false and absent. VeltoDictationGate::blockReason takes a plain
    // bool, so a caller passing this value must decide what absent means.
    s.keyboardHasFullAccess = json::optionalBool(j, "keyboardHasFullAccess");
    s.keyboardHasFullAccessUpdatedAtMs = optionalInt64(j, "keyboardHasFullAccessUpdatedAtMs");
    s.keyboardLastHostBundleId = json::requireString(j, "keyboardLastHostBundleId");
    s.keyboardLastHostBundleIdUpdatedAtMs = optionalInt64(j, "keyboardLastHostBundleIdUpdatedAtMs");
    s.shouldShowKeyboardReturnFallback = json::requireBool(j, "shouldShowKeyboardReturnFallback");
    s.keyboardReturnFallbackMessage = json::requireString(j, "keyboardReturnFallbackMessage");
    return s;
}

}  // namespace velto::core
