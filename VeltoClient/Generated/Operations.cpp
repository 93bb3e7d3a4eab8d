/*
 * Holds the JSON conversions for bodies that belong to single operations, plus the mapping from an
 * upload's kind to its content type. Decoding checks for an object and fills the payload by
 * position; encoding builds a new object key by key. Deeply nested payload types get a short alias
 * just before their definitions, and the aliases name the same types. Records shared between
 * operations, such as VocabularyEntry and CustomMode, come from Components::Schemas and are
 * embedded here.
 */
#include "VeltoClient/Generated/Operations.h"

namespace velto::client::Operations {

using coding::object;
using coding::optional;
using coding::required;
using coding::set;
using coding::setOptional;
using std::string;
using ModeVocabulary = std::vector<Components::Schemas::ModeVocabularyEntry>;

// With one field there is no need to keep the object in a local. The list is required, so {"ids":
// []} is valid and {} is not.
IdsPayload IdsPayload::decode(const Json& json, const string& path) {
    return {required<std::vector<string>>(object(json, path), "ids", path)};
}

Json IdsPayload::encode() const {
    Json o = Json::object();
    set(o, "ids", ids);
    return o;
}

// The number is read as a double, matching the way HistorySyncResponse carries its count.
DeletedPayload DeletedPayload::decode(const Json& json, const string& path) {
    return {required<double>(object(json, path), "deleted", path)};
}

Json DeletedPayload::encode() const {
    Json o = Json::object();
    set(o, "deleted", deleted);
    return o;
}

// Reads the same JSON shape as TrackResponse, yet is a separate type, so the two are not
// interchangeable in C++.
SuccessPayload SuccessPayload::decode(const Json& json, const string& path) {
    return {required<bool>(object(json, path), "success", path)};
}

Json SuccessPayload::encode() const {
    Json o = Json::object();
    set(o, "success", success);
    return o;
}

// Depends on kind alone and does not inspect the audio bytes, so the caller must set the kind that
// fits the data. The returned views point at string literals and stay valid after the body is
// gone.
std::string_view Transcribe_upload::Input::Body::contentType() const {
    // There is no default label, so compilers with switch warnings enabled can report an
    // enumerator added later without a case.
    switch (kind) {
        case Case::audioWav:
            return "audio/wav";
        case Case::audioMpeg:
            return "audio/mpeg";
        case Case::audioMp4:
            return "audio/mp4";
        case Case::audioWebm:
            return "audio/webm";
        case Case::audioM4a:
            return "audio/m4a";
        case Case::binary:
            return "application/octet-stream";
    }
    // Reached only if kind holds a value outside the listed cases; it then gets the same generic
    // type as binary, and every path returns a value.
    return "application/octet-stream";
}

using LatestRelease = Releases_getLatest::Output::Ok::Body::JsonPayload;

// Strings and numbers alternate in this list, and its order must match the payload's members.
// buildNumber and fileSize are doubles, which hold whole numbers exactly up to 2^53. pubDate stays
// text; no date is parsed here, so a malformed one is not noticed at this point.
LatestRelease LatestRelease::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "version", path),         required<double>(o, "buildNumber", path),
            required<ChannelPayload>(o, "channel", path), required<string>(o, "fileName", path),
            required<double>(o, "fileSize", path),        required<string>(o, "fileUrl", path),
            optional<string>(o, "releaseNotes", path),    required<string>(o, "pubDate", path)};
}

// releaseNotes is the only key that can be missing from the result; the others are written even
// when a string is empty or a number is zero.
Json LatestRelease::encode() const {
    Json o = Json::object();
    set(o, "version", version);
    set(o, "buildNumber", buildNumber);
    set(o, "channel", channel);
    set(o, "fileName", fileName);
    set(o, "fileSize", fileSize);
    set(o, "fileUrl", fileUrl);
    setOptional(o, "releaseNotes", releaseNotes);
    set(o, "pubDate", pubDate);
    return o;
}

using ReleaseNote = Releases_getChangelog::Output::Ok::Body::JsonPayloadPayload;

// Describes a single changelog entry, with a title but without the file details that LatestRelease
// has.
ReleaseNote ReleaseNote::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "version", path), required<string>(o, "title", path),
            optional<string>(o, "releaseNotes", path), required<string>(o, "pubDate", path)};
}

Json ReleaseNote::encode() const {
    Json o = Json::object();
    set(o, "version", version);
    set(o, "title", title);
    setOptional(o, "releaseNotes", releaseNotes);
    set(o, "pubDate", pubDate);
    return o;
}

using VocabularyCreateBody = Vocabulary_create::Input::Body::JsonPayload;

// The id is part of the body and required, so the caller has to supply it when creating an entry.
VocabularyCreateBody VocabularyCreateBody::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "id", path), required<string>(o, "input", path),
            optional<string>(o, "replacement", path)};
}

Json VocabularyCreateBody::encode() const {
    Json o = Json::object();
    set(o, "id", id);
    set(o, "input", input);
    setOptional(o, "replacement", replacement);
    return o;
}

using VocabularyUpdateBody = Vocabulary_update::Input::Body::JsonPayload;

// expectedVersion is required while isEnabled is optional: an update must name the version it is
// based on, but may leave the enabled state unstated.
VocabularyUpdateBody VocabularyUpdateBody::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "input", path), optional<string>(o, "replacement", path),
            optional<bool>(o, "isEnabled", path),
            required<std::int64_t>(o, "expectedVersion", path)};
}

// An isEnabled of false is written, an unset one is not. Testing the flag's value instead of its
// presence would make it impossible to send a request to disable an entry.
Json VocabularyUpdateBody::encode() const {
    Json o = Json::object();
    set(o, "input", input);
    setOptional(o, "replacement", replacement);
    setOptional(o, "isEnabled", isEnabled);
    set(o, "expectedVersion", expectedVersion);
    return o;
}

using VocabularyConflict = Vocabulary_update::Output::Conflict::Body::JsonPayload;

// Besides the error texts, the conflict body embeds a complete VocabularyEntry. Its version is a
// 64-bit integer like expectedVersion in the update body, so the two can be compared without
// conversion.
VocabularyConflict VocabularyConflict::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "error", path), required<string>(o, "code", path),
            required<Components::Schemas::VocabularyEntry>(o, "currentEntry", path)};
}

Json VocabularyConflict::encode() const {
    Json o = Json::object();
    set(o, "error", error);
    set(o, "code", code);
    set(o, "currentEntry", currentEntry);
    return o;
}

using ModeCreateBody = Modes_create::Input::Body::JsonPayload;

// Looser than CustomMode: iconName and vocabulary may be missing here but are required in the
// stored record. Code that copies between the two must handle the empty optionals.
ModeCreateBody ModeCreateBody::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "id", path),
            required<string>(o, "name", path),
            required<string>(o, "instructions", path),
            optional<string>(o, "iconName", path),
            optional<string>(o, "language", path),
            optional<string>(o, "translateTo", path),
            optional<ModeVocabulary>(o, "vocabulary", path)};
}

// An unset vocabulary omits the key, whereas a present empty list is written as one.
Json ModeCreateBody::encode() const {
    Json o = Json::object();
    set(o, "id", id);
    set(o, "name", name);
    set(o, "instructions", instructions);
    setOptional(o, "iconName", iconName);
    setOptional(o, "language", language);
    setOptional(o, "translateTo", translateTo);
    setOptional(o, "vocabulary", vocabulary);
    return o;
}

using ModeUpdateBody = Modes_update::Input::Body::JsonPayload;

// iconName is required here though optional in ModeCreateBody, so a body made for creation cannot
// be reused unchanged. The id is not among the fields, and expectedVersion comes last, after the
// optional ones.
ModeUpdateBody ModeUpdateBody::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "name", path),
            required<string>(o, "instructions", path),
            required<string>(o, "iconName", path),
            optional<string>(o, "language", path),
            optional<string>(o, "translateTo", path),
            optional<ModeVocabulary>(o, "vocabulary", path),
            optional<bool>(o, "isEnabled", path),
            optional<std::int64_t>(o, "sortOrder", path),
            required<std::int64_t>(o, "expectedVersion", path)};
}

// Unset optionals leave no key, so the JSON does not distinguish "clear this" from "not given" for
// language and translateTo. A sortOrder of 0 is a present value and is written.
Json ModeUpdateBody::encode() const {
    Json o = Json::object();
    set(o, "name", name);
    set(o, "instructions", instructions);
    set(o, "iconName", iconName);
    setOptional(o, "language", language);
    setOptional(o, "translateTo", translateTo);
    setOptional(o, "vocabulary", vocabulary);
    setOptional(o, "isEnabled", isEnabled);
    setOptional(o, "sortOrder", sortOrder);
    set(o, "expectedVersion", expectedVersion);
    return o;
}

using ModeConflict = Modes_update::Output::Conflict::Body::JsonPayload;

// Same layout as VocabularyConflict except for the last member, which is a whole CustomMode under
// "currentMode". Since that record has many required fields, an incomplete mode makes the decoding
// of the entire conflict fail.
ModeConflict ModeConflict::decode(const Json& json, const string& path) {
    const auto& o = object(json, path);
    return {required<string>(o, "error", path), required<string>(o, "code", path),
            required<Components::Schemas::CustomMode>(o, "currentMode", path)};
}

Json ModeConflict::encode() const {
    Json o = Json::object();
    set(o, "error", error);
    set(o, "code", code);
    set(o, "currentMode", currentMode);
    return o;
}

}  // namespace velto::client::Operations
