/*
 * Converts the records of Components::Schemas to and from JSON. Each decode checks through
 * object() that the value is a JSON object, then fills the struct from one positional braced list;
 * encode starts from an empty object and adds the members by key. Records nest: a request, list or
 * option field is handed to the coder of its element type, which leads back to the decode and
 * encode pairs here. ModePayload is the exception, being one string read in two ways. No state is
 * shared between calls.
 */
#include "VeltoClient/Generated/Components.h"

namespace velto::client::Components::Schemas {

using coding::object;
using coding::optional;
using coding::required;
using coding::set;
using coding::setOptional;
using std::string;
using StringList = std::vector<std::string>;

// The braced list fills the members by position, so its order must follow the struct in the
// header. Both fields are strings underneath, and swapping keys would still compile. `optional`
// here is the function from coding, not std::optional; a missing or null "code" gives an empty
// member.
ErrorResponse ErrorResponse::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "error", path), optional<string>(o, "code", path)};
}

// A decoded {"error": "x", "code": null} is written back as {"error": "x"}, because an absent
// optional leaves no key behind. The two forms decode to equal records.
Json ErrorResponse::encode() const {
    Json o = Json::object();
    set(o, "error", error);
    setOptional(o, "code", code);
    return o;
}

// Braced initialisers are evaluated left to right, so the fields are read in the order listed.
// Only confidence may be missing; a new member in the struct needs its read at the same position
// here.
TranscriptionResponse TranscriptionResponse::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "text", path),      optional<double>(o, "confidence", path),
            required<string>(o, "language", path),  required<double>(o, "duration", path),
            required<string>(o, "modelUsed", path), required<string>(o, "provider", path)};
}

// Keys are plain literals repeated in decode and encode. A spelling changed on one side only would
// still compile, but the record would no longer read back what it wrote.
Json TranscriptionResponse::encode() const {
    Json o = Json::object();
    set(o, "text", text);
    setOptional(o, "confidence", confidence);
    set(o, "language", language);
    set(o, "duration", duration);
    set(o, "modelUsed", modelUsed);
    set(o, "provider", provider);
    return o;
}

// The list mixes required and optional reads of the same underlying type, for example modelId,
// modelName and provider, so a misplaced line can compile and fill the wrong member. The runtime
// text is matched against the StringEnumCases table for HistoryItem::RuntimePayload, which knows
// "local" and "cloud".
HistoryItem HistoryItem::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "id", path),
            required<double>(o, "timestamp", path),
            required<double>(o, "duration", path),
            required<string>(o, "modelId", path),
            optional<string>(o, "modelName", path),
            optional<string>(o, "provider", path),
            required<RuntimePayload>(o, "runtime", path),
            optional<string>(o, "language", path),
            optional<double>(o, "confidence", path),
            optional<bool>(o, "isFavorite", path),
            optional<StringList>(o, "tags", path)};
}

// Presence, not value, decides whether an optional is written: isFavorite set to false still goes
// out as false, while an unset one leaves the key away. A reader can therefore tell "not a
// favourite" from "not stated".
Json HistoryItem::encode() const {
    Json o = Json::object();
    set(o, "id", id);
    set(o, "timestamp", timestamp);
    set(o, "duration", duration);
    set(o, "modelId", modelId);
    setOptional(o, "modelName", modelName);
    setOptional(o, "provider", provider);
    set(o, "runtime", runtime);
    setOptional(o, "language", language);
    setOptional(o, "confidence", confidence);
    setOptional(o, "isFavorite", isFavorite);
    setOptional(o, "tags", tags);
    return o;
}

// The array sits under "items" inside an object, so a bare JSON array is not accepted. Each
// element has to satisfy the required fields of HistoryItem.
HistorySyncRequest HistorySyncRequest::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<std::vector<HistoryItem>>(o, "items", path)};
}

Json HistorySyncRequest::encode() const {
    Json o = Json::object();
    set(o, "items", items);
    return o;
}

// The count is read as a double to match the member, so a caller that needs an integer must
// convert it.
HistorySyncResponse HistorySyncResponse::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<bool>(o, "success", path), required<double>(o, "count", path)};
}

Json HistorySyncResponse::encode() const {
    Json o = Json::object();
    set(o, "success", success);
    set(o, "count", count);
    return o;
}

// Unlike the other object records, this one has no fixed keys: the whole value is read as a
// string-to-string map. For example, {"en": "Hello", "de": "Hallo"} gives two entries in
// additionalProperties, keyed "en" and "de".
ModelParameterOption::ExamplesByLanguagePayload
ModelParameterOption::ExamplesByLanguagePayload::decode(const Json& json, const string& path) {
    return {coding::Coder<std::map<string, string>>::decode(json, path)};
}

// The map is written as the object itself, with no "additionalProperties" key around it; adding
// one would make decode see a single entry whose value is not a string.
Json ModelParameterOption::ExamplesByLanguagePayload::encode() const {
    return coding::Coder<std::map<string, string>>::encode(additionalProperties);
}

// An examplesByLanguage that is missing leaves the member empty, whereas {} gives a present
// payload with an empty map. The two compare unequal.
ModelParameterOption ModelParameterOption::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "value", path), required<string>(o, "label", path),
            optional<string>(o, "description", path), optional<string>(o, "example", path),
            optional<ExamplesByLanguagePayload>(o, "examplesByLanguage", path)};
}

Json ModelParameterOption::encode() const {
    Json o = Json::object();
    set(o, "value", value);
    set(o, "label", label);
    setOptional(o, "description", description);
    setOptional(o, "example", example);
    setOptional(o, "examplesByLanguage", examplesByLanguage);
    return o;
}

// The member _type is read from the key "type", the one name that differs from its key. The
// options list is required, so a parameter without choices has to send an empty array rather than
// drop the key.
ModelParameter ModelParameter::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "key", path),
            required<string>(o, "label", path),
            optional<string>(o, "description", path),
            required<_TypePayload>(o, "type", path),
            optional<PreferredControlPayload>(o, "preferredControl", path),
            optional<string>(o, "defaultValue", path),
            required<std::vector<ModelParameterOption>>(o, "options", path)};
}

// Must keep the same "type" key for _type as decode. The enum members go out as the texts of their
// StringEnumCases tables, so PreferredControlPayload::_auto becomes "auto".
Json ModelParameter::encode() const {
    Json o = Json::object();
    set(o, "key", key);
    set(o, "label", label);
    setOptional(o, "description", description);
    set(o, "type", _type);
    setOptional(o, "preferredControl", preferredControl);
    setOptional(o, "defaultValue", defaultValue);
    set(o, "options", options);
    return o;
}

// Number types differ on purpose of the members: sampleRate is a 64-bit integer, while speed and
// accuracy are optional doubles. The header's defaults, such as runtime = cloud, do not stand in
// for missing keys, since each required member is read explicitly.
ModelInfo ModelInfo::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "id", path),
            required<string>(o, "name", path),
            required<string>(o, "displayName", path),
            optional<string>(o, "provider", path),
            required<RuntimePayload>(o, "runtime", path),
            optional<string>(o, "description", path),
            optional<StringList>(o, "languages", path),
            optional<double>(o, "speed", path),
            optional<double>(o, "accuracy", path),
            optional<string>(o, "attribution", path),
            required<std::int64_t>(o, "sampleRate", path),
            required<bool>(o, "supportsStreamingInput", path),
            required<bool>(o, "supportsStreamingOutput", path),
            optional<std::vector<ModelParameter>>(o, "parameters", path)};
}

// An absent parameters list leaves the key out, but a present empty list is still a value and is
// written. Code comparing records before and after a round trip relies on that difference.
Json ModelInfo::encode() const {
    Json o = Json::object();
    set(o, "id", id);
    set(o, "name", name);
    set(o, "displayName", displayName);
    setOptional(o, "provider", provider);
    set(o, "runtime", runtime);
    setOptional(o, "description", description);
    setOptional(o, "languages", languages);
    setOptional(o, "speed", speed);
    setOptional(o, "accuracy", accuracy);
    setOptional(o, "attribution", attribution);
    set(o, "sampleRate", sampleRate);
    set(o, "supportsStreamingInput", supportsStreamingInput);
    set(o, "supportsStreamingOutput", supportsStreamingOutput);
    setOptional(o, "parameters", parameters);
    return o;
}

// The header's isEnabled = true applies to records built in code only; here the key is required,
// so leaving it out of the JSON is an error and not an enabled entry.
VocabularyEntry VocabularyEntry::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "id", path),
            required<string>(o, "input", path),
            optional<string>(o, "replacement", path),
            required<bool>(o, "isEnabled", path),
            required<std::int64_t>(o, "version", path),
            required<double>(o, "createdAt", path),
            required<double>(o, "updatedAt", path)};
}

// An entry without a replacement omits the key, which is distinct from a replacement that is an
// empty string. Callers should not fold one into the other.
Json VocabularyEntry::encode() const {
    Json o = Json::object();
    set(o, "id", id);
    set(o, "input", input);
    setOptional(o, "replacement", replacement);
    set(o, "isEnabled", isEnabled);
    set(o, "version", version);
    set(o, "createdAt", createdAt);
    set(o, "updatedAt", updatedAt);
    return o;
}

// This is a shorter record than VocabularyEntry: it has no version, enabled flag or times of its
// own. Those exist on the enclosing CustomMode.
ModeVocabularyEntry ModeVocabularyEntry::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "id", path), required<string>(o, "input", path),
            optional<string>(o, "replacement", path)};
}

Json ModeVocabularyEntry::encode() const {
    Json o = Json::object();
    set(o, "id", id);
    set(o, "input", input);
    setOptional(o, "replacement", replacement);
    return o;
}

// Four required strings come first and two optional ones follow, so the compiler will not notice
// two neighbours of the same kind changing places. The vocabulary array must be present even when
// the mode has no entries.
CustomMode CustomMode::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "id", path),
            required<string>(o, "name", path),
            required<string>(o, "instructions", path),
            required<string>(o, "iconName", path),
            optional<string>(o, "language", path),
            optional<string>(o, "translateTo", path),
            required<std::vector<ModeVocabularyEntry>>(o, "vocabulary", path),
            required<bool>(o, "isEnabled", path),
            required<std::int64_t>(o, "sortOrder", path),
            required<std::int64_t>(o, "version", path),
            required<double>(o, "createdAt", path),
            required<double>(o, "updatedAt", path)};
}

// The vocabulary is written unconditionally, so a mode without entries still carries the key that
// decode requires.
Json CustomMode::encode() const {
    Json o = Json::object();
    set(o, "id", id);
    set(o, "name", name);
    set(o, "instructions", instructions);
    set(o, "iconName", iconName);
    setOptional(o, "language", language);
    setOptional(o, "translateTo", translateTo);
    set(o, "vocabulary", vocabulary);
    set(o, "isEnabled", isEnabled);
    set(o, "sortOrder", sortOrder);
    set(o, "version", version);
    set(o, "createdAt", createdAt);
    set(o, "updatedAt", updatedAt);
    return o;
}

using ModePayload = EditRequest::ContextPayload::ModePayload;

// A listed name such as "email" sets value1 to Value1Payload::email and value2 to "email". A
// string outside the enum table, say "poem", fails the first attempt and sets value2 alone.
ModePayload ModePayload::decode(const Json& json, const string& path) {
    // Every alternative is tried on the same value; each one that reads it is set.
    ModePayload out;
    // Collects the reason of each failed attempt. The texts are used only if both attempts fail;
    // after a partial match they are dropped with the vector.
    std::vector<std::string> errors;
    // Each attempt needs its own try block, since a failure of the enum must not keep the string
    // from being tried. Only DecodingError counts as "did not match"; other exceptions pass
    // through to the caller.
    try {
        out.value1 = coding::Coder<Value1Payload>::decode(json, path);
    } catch (const rt::DecodingError& e) {
        errors.push_back(e.description());
    }
    try {
        out.value2 = coding::Coder<string>::decode(json, path);
    } catch (const rt::DecodingError& e) {
        errors.push_back(e.description());
    }
    // One match is enough. With none, the error carries the general text followed by both reasons,
    // as in "no alternative of the value matched; first; second", in the order the alternatives
    // were tried.
    if (!out.value1 && !out.value2) {
        std::string detail = "no alternative of the value matched";
        for (const auto& e : errors) detail += "; " + e;
        throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, path, detail);
    }
    return out;
}

// value1 takes precedence. Decoded payloads hold the same text in both members, but one built by
// hand with value1 = email and value2 = "poem" writes "email" and loses the other. Changing a
// decoded mode through value2 therefore also needs value1 cleared.
Json ModePayload::encode() const {
    if (value1) return string(rawValue(*value1));
    if (value2) return *value2;
    return nullptr;
}

// All seven fields are optional, so {} decodes to a context with nothing set. It still has to be
// an object; mode is the one member that takes more than a plain string.
EditRequest::ContextPayload EditRequest::ContextPayload::decode(const Json& json,
                                                                const string& path) {
    const auto& o = object(json, path);
    return {optional<string>(o, "appBundleId", path),
            optional<string>(o, "appName", path),
            optional<string>(o, "windowTitle", path),
            optional<string>(o, "selectedText", path),
            optional<string>(o, "focusedElementRole", path),
            optional<string>(o, "focusedElementLabel", path),
            optional<ModePayload>(o, "mode", path)};
}

// A context whose mode is present but has neither alternative does not survive a round trip: the
// key is left out, decode then gives an empty optional, and the two contexts compare unequal.
Json EditRequest::ContextPayload::encode() const {
    Json o = Json::object();
    setOptional(o, "appBundleId", appBundleId);
    setOptional(o, "appName", appName);
    setOptional(o, "windowTitle", windowTitle);
    setOptional(o, "selectedText", selectedText);
    setOptional(o, "focusedElementRole", focusedElementRole);
    setOptional(o, "focusedElementLabel", focusedElementLabel);
    // A mode with no alternative writes nothing rather than a null.
    if (mode && (mode->value1 || mode->value2)) o["mode"] = mode->encode();
    return o;
}

// These pairs have no id, unlike ModeVocabularyEntry. An "id" key in the JSON is not read and is
// gone after encoding again.
EditRequest::VocabularyPayloadPayload EditRequest::VocabularyPayloadPayload::decode(
    const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "input", path), optional<string>(o, "replacement", path)};
}

Json EditRequest::VocabularyPayloadPayload::encode() const {
    Json o = Json::object();
    set(o, "input", input);
    setOptional(o, "replacement", replacement);
    return o;
}

// Only the text is required. The nested context and vocabulary are decoded as records of their
// own, so a missing key gives an empty optional but a vocabulary pair without "input" is an error.
EditRequest EditRequest::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "text", path),
            optional<ContextPayload>(o, "context", path),
            optional<std::vector<VocabularyPayloadPayload>>(o, "vocabulary", path),
            optional<string>(o, "sourceLanguage", path),
            optional<string>(o, "translateTo", path),
            optional<string>(o, "customInstructions", path)};
}

// A present context with no members set is different from an absent one: the former encodes to an
// empty object, the latter adds no key.
Json EditRequest::encode() const {
    Json o = Json::object();
    set(o, "text", text);
    setOptional(o, "context", context);
    setOptional(o, "vocabulary", vocabulary);
    setOptional(o, "sourceLanguage", sourceLanguage);
    setOptional(o, "translateTo", translateTo);
    setOptional(o, "customInstructions", customInstructions);
    return o;
}

// The fields are read independently of each other. Nothing here ties error to success, so a caller
// must look at both and not assume that a failed result brings an error text.
EditResponse EditResponse::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "text", path),     required<string>(o, "originalText", path),
            required<bool>(o, "success", path),    required<bool>(o, "wasEdited", path),
            required<string>(o, "provider", path), optional<double>(o, "durationMs", path),
            optional<string>(o, "error", path)};
}

Json EditResponse::encode() const {
    Json o = Json::object();
    set(o, "text", text);
    set(o, "originalText", originalText);
    set(o, "success", success);
    set(o, "wasEdited", wasEdited);
    set(o, "provider", provider);
    setOptional(o, "durationMs", durationMs);
    setOptional(o, "error", error);
    return o;
}

// Both modelId and duration are required; language and confidence may be unknown and then stay
// empty instead of taking a default.
TrackRequest TrackRequest::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "modelId", path), required<double>(o, "duration", path),
            optional<string>(o, "language", path), optional<double>(o, "confidence", path)};
}

Json TrackRequest::encode() const {
    Json o = Json::object();
    set(o, "modelId", modelId);
    set(o, "duration", duration);
    setOptional(o, "language", language);
    setOptional(o, "confidence", confidence);
    return o;
}

// A missing "success" is an error rather than the header's default of false, so a returned record
// reflects what the JSON actually said.
TrackResponse TrackResponse::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<bool>(o, "success", path)};
}

Json TrackResponse::encode() const {
    Json o = Json::object();
    set(o, "success", success);
    return o;
}

}  // namespace velto::client::Components::Schemas
