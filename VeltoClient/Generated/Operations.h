/*
 * Plain value types that carry a call's arguments in and its decoded answer out; no request is
 * sent here. A caller fills an operation's `Input`, and the answer comes back as an `Output` whose
 * variant holds exactly one case. Every accessor goes through `outputCase`, so a mismatch fails in
 * the same way for each operation. Payloads shared by several operations stand at the top, and
 * those used by one operation are nested inside it. The specialisations at the end give the two
 * channel enums their wire text, and the defaulted comparisons make whole inputs and outputs
 * comparable by value.
 */
#pragma once

// The operations of the server's REST API, one namespace each, named after the operation id
// ("history.sync" is `Operations::History_sync`). Each holds its `id`, its `Input` (path, query,
// headers and body, whichever it has), its `Output` (one case per documented status, then
// `undocumented`) and its `AcceptableContentType`.
//
// An output's case is in `value`; switch over it with std::visit or std::get_if. The case
// accessors (`ok()`, `notFound()`, ...) return the case or throw UnexpectedResponseStatus.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "VeltoClient/Generated/Components.h"
#include "VeltoClient/Runtime/AcceptHeader.h"
#include "VeltoClient/Runtime/ClientError.h"
#include "VeltoClient/Runtime/HTTPBody.h"
#include "VeltoClient/Runtime/UndocumentedPayload.h"

namespace velto::client::Operations {

// The headers of every operation without header parameters: the Accept list alone.
struct AcceptOnlyHeaders {
    // Filled when the object is created, so a caller who doesn't care about content types can
    // leave it alone. Assigning a list replaces the defaults completely; an empty list stays empty
    // in this struct.
    std::vector<AcceptHeaderContentType<AcceptableContentType>> accept =
        AcceptHeaderContentType<AcceptableContentType>::defaultValues();
    // The lists are compared element by element, so the same content types in another order make
    // the headers, and with them the whole input, unequal.
    friend bool operator==(const AcceptOnlyHeaders&, const AcceptOnlyHeaders&) = default;
};

// The case `Case` of an output, or UnexpectedResponseStatus naming the expected case.
template <class Case, class Output>
const Case& outputCase(const Output& output, const char* name) {
    // The lookup is by exact type, which compiles only if `Case` occurs once among the variant's
    // alternatives. The result points into `output`, so the output must stay alive and its `value`
    // unchanged while the reference is used. Binding a reference to `call().ok()` on a temporary
    // output would leave it dangling.
    if (auto* c = std::get_if<Case>(&output.value)) return *c;
    // The error takes a copy of the whole output, so a handler can still find out which case
    // really arrived, undocumented ones included. Getting it out of the std::any needs the exact
    // `Output` type of the operation. Calling `ok()` on an output that holds NotFound ends here
    // with the name "ok".
    throw UnexpectedResponseStatus(name, std::any(output));
}

// A response whose body is one JSON payload.
template <class Payload>
struct JsonResponse {
    // The extra level gives each answer the same access path, `body.json`, whether it uses this
    // template or spells out its own `Body`.
    struct Body {
        Payload json;
        // Defaulted comparison needs `Payload` to be comparable itself; otherwise this operator is
        // deleted, and so is that of each type built on it.
        friend bool operator==(const Body&, const Body&) = default;
    };
    Body body;
    friend bool operator==(const JsonResponse&, const JsonResponse&) = default;
};

using ErrorResponseBody = JsonResponse<Components::Schemas::ErrorResponse>;

// An inline `{"ids": [...]}` body of the bulk deletes.
struct IdsPayload {
    // An empty list is a valid value of this type, and duplicates are kept as given, since a plain
    // vector neither checks nor removes them.
    std::vector<std::string> ids;
    static IdsPayload decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const IdsPayload&, const IdsPayload&) = default;
};

// An inline `{"deleted": n}` answer of the bulk deletes.
struct DeletedPayload {
    // A JSON number is held as double, so a count is exact up to 9007199254740992 (2 to the 53rd).
    // The initialiser keeps a default-constructed payload from holding an indeterminate value.
    double deleted = 0;
    static DeletedPayload decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const DeletedPayload&, const DeletedPayload&) = default;
};

// An inline `{"success": b}` answer of the single deletes.
struct SuccessPayload {
    // Starts as false, so a payload that was never filled in does not read as a successful delete.
    bool success = false;
    static SuccessPayload decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const SuccessPayload&, const SuccessPayload&) = default;
};

namespace Transcribe_upload {
// The operation id as the API description spells it, with a dot; the namespace has an underscore
// there because a C++ name can't contain a dot.
inline constexpr std::string_view id = "transcribe.upload";
using AcceptableContentType = client::AcceptableContentType;

// Unlike the inputs with JSON bodies below, the body here is not optional: an upload always has
// one, even if only the default `Body`.
struct Input {
    struct Headers {
        // A plain string, so the type can't tell a forgotten model from an empty one. The caller
        // has to set it.
        std::string xModelID;                  // "X-Model-ID"
        // Without a value there is no language at all, which is different from a present but empty
        // string.
        std::optional<std::string> xLanguage;  // "X-Language"
        std::vector<AcceptHeaderContentType<AcceptableContentType>> accept =
            AcceptHeaderContentType<AcceptableContentType>::defaultValues();
        friend bool operator==(const Headers&, const Headers&) = default;
    };
    // The recording's bytes as they are; the case gives the Content-Type.
    struct Body {
        // Each enumerator has a factory of the same name below. A new format needs an enumerator,
        // a factory and an answer in `contentType()`.
        enum class Case { audioWav, audioMpeg, audioMp4, audioWebm, audioM4a, binary };
        // A body built without a factory counts as raw binary, the one case that claims no audio
        // format.
        Case kind = Case::binary;
        HTTPBody value;

        // The factories set the case and the bytes together, so the two can't get out of step.
        // They take the body by value and move it on, so a caller who passes an rvalue avoids a
        // copy. The bytes are not inspected: `audioWav` labels whatever it is given.
        static Body audioWav(HTTPBody b) { return {Case::audioWav, std::move(b)}; }
        static Body audioMpeg(HTTPBody b) { return {Case::audioMpeg, std::move(b)}; }
        static Body audioMp4(HTTPBody b) { return {Case::audioMp4, std::move(b)}; }
        static Body audioWebm(HTTPBody b) { return {Case::audioWebm, std::move(b)}; }
        static Body audioM4a(HTTPBody b) { return {Case::audioM4a, std::move(b)}; }
        static Body binary(HTTPBody b) { return {Case::binary, std::move(b)}; }
        std::string_view contentType() const;
        // The case counts as well as the bytes, so the same recording passed to `audioWav` and to
        // `binary` gives unequal bodies.
        friend bool operator==(const Body&, const Body&) = default;
    };
    // Has no initialiser of its own; a default-constructed input still gets the default Accept
    // list, but an empty model id.
    Headers headers;
    Body body;
    friend bool operator==(const Input&, const Input&) = default;
};

// The answer of an upload: the transcription, one of three documented errors, or anything else as
// undocumented.
struct Output {
    using Ok = JsonResponse<Components::Schemas::TranscriptionResponse>;
    // Three statuses with one payload type: each case is a type of its own.
    struct BadRequest : ErrorResponseBody {};
    // Deriving adds no members, only a new type. With aliases in place of these structs the
    // variant would hold one type three times, and std::get_if by type would no longer compile.
    // The payload is reached through the base as `body.json`.
    struct ContentTooLarge : ErrorResponseBody {};
    struct InternalServerError : ErrorResponseBody {};
    using Undocumented = client::Undocumented;

    // A default-constructed output holds the first alternative, an `Ok` with a default payload. An
    // output that has not been assigned an answer therefore looks like a success.
    std::variant<Ok, BadRequest, ContentTooLarge, InternalServerError, Undocumented> value;

    // The text passed along is what the exception reports as the expected case, so it has to match
    // the accessor's name. The same holds for the accessors of the other operations.
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    const BadRequest& badRequest() const { return outputCase<BadRequest>(*this, "badRequest"); }
    const ContentTooLarge& contentTooLarge() const {
        return outputCase<ContentTooLarge>(*this, "contentTooLarge");
    }
    const InternalServerError& internalServerError() const {
        return outputCase<InternalServerError>(*this, "internalServerError");
    }
    // Variants compare the active case first and the contents second. A BadRequest and a
    // ContentTooLarge with identical error payloads are therefore unequal, while two BadRequests
    // are compared through the operator of their base.
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Transcribe_upload

namespace History_sync {
inline constexpr std::string_view id = "history.sync";
using AcceptableContentType = client::AcceptableContentType;

// Shape shared by the operations with a JSON body: Accept headers that can be left out, then an
// optional body.
struct Input {
    using Headers = AcceptOnlyHeaders;
    struct Body {
        Components::Schemas::HistorySyncRequest json;
        friend bool operator==(const Body&, const Body&) = default;
    };
    Headers headers{};
    // No body and a body holding a default request are two different values here. A caller has to
    // assign a `Body` explicitly, since filling in the other members never creates one.
    std::optional<Body> body{};
    friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
    using Ok = JsonResponse<Components::Schemas::HistorySyncResponse>;
    using Undocumented = client::Undocumented;
    // No error status is documented for this operation, so each failure answered by the server is
    // held as `Undocumented`. Code that only calls `ok()` sees it as an exception; code that needs
    // the details has to look at `value`.
    std::variant<Ok, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace History_sync

namespace History_list {
inline constexpr std::string_view id = "history.list";
using AcceptableContentType = client::AcceptableContentType;

// Takes no arguments beyond the Accept list, so `Input{}` is a complete request.
struct Input {
    using Headers = AcceptOnlyHeaders;
    Headers headers{};
    friend bool operator==(const Input&, const Input&) = default;
};

// The payload is the bare array, without a wrapping object. An empty array is still the `Ok` case,
// so `ok()` returns an empty vector and doesn't throw.
struct Output {
    using Ok = JsonResponse<std::vector<Components::Schemas::HistoryItem>>;
    using Undocumented = client::Undocumented;
    std::variant<Ok, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace History_list

namespace Models_list {
inline constexpr std::string_view id = "models.list";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    using Headers = AcceptOnlyHeaders;
    Headers headers{};
    friend bool operator==(const Input&, const Input&) = default;
};

// As in the history list, the array itself is the payload, and having no models is not an error.
struct Output {
    using Ok = JsonResponse<std::vector<Components::Schemas::ModelInfo>>;
    using Undocumented = client::Undocumented;
    std::variant<Ok, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Models_list

namespace Track_create {
inline constexpr std::string_view id = "track.create";
using AcceptableContentType = client::AcceptableContentType;

// The tracking data goes in the optional body, which starts out absent.
struct Input {
    using Headers = AcceptOnlyHeaders;
    struct Body {
        Components::Schemas::TrackRequest json;
        friend bool operator==(const Body&, const Body&) = default;
    };
    Headers headers{};
    std::optional<Body> body{};
    friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
    using Ok = JsonResponse<Components::Schemas::TrackResponse>;
    // A type of its own although it is the only error here, so that visitors can name the status
    // and not just the payload. Catching the refusal means testing this case before calling
    // `ok()`, which throws on it.
    struct Unauthorized : ErrorResponseBody {};
    using Undocumented = client::Undocumented;
    std::variant<Ok, Unauthorized, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    const Unauthorized& unauthorized() const {
        return outputCase<Unauthorized>(*this, "unauthorized");
    }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Track_create

namespace Releases_getLatest {
inline constexpr std::string_view id = "releases.getLatest";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    struct Query {
        // Separate from the enum of the same name in the answer. The enumerators agree, but the
        // types don't compare or convert without a cast, and each needs its own text table at the
        // end of the header.
        enum class ChannelPayload { stable, nightly };
        // Without a value the request names no channel, which is not the same as asking for
        // `stable`.
        std::optional<ChannelPayload> channel;
        friend bool operator==(const Query&, const Query&) = default;
    };
    using Headers = AcceptOnlyHeaders;
    Query query{};
    Headers headers{};
    friend bool operator==(const Input&, const Input&) = default;
};

// The newest release of a channel: `Output::Ok::Body::JsonPayload`.
struct LatestReleasePayload {
    // The channel the release belongs to. A new channel has to be added here, in the query's enum
    // and in both text tables.
    enum class ChannelPayload { stable, nightly };

    std::string version;
    // Both this and the file size are doubles because JSON has a single number type; whole numbers
    // stay exact up to 2 to the 53rd.
    double buildNumber = 0;
    // Not optional, so a default-constructed payload says `stable`. That value alone doesn't prove
    // a server named the channel.
    ChannelPayload channel = ChannelPayload::stable;
    std::string fileName;
    double fileSize = 0;
    std::string fileUrl;
    // Absent notes and empty notes are distinct values, and they compare as unequal.
    std::optional<std::string> releaseNotes;
    // Kept as text and not parsed. Equality compares characters, so two spellings of the same
    // moment count as different.
    std::string pubDate;

    static LatestReleasePayload decode(const Json& json, const std::string& path = {});
    Json encode() const;
    friend bool operator==(const LatestReleasePayload&, const LatestReleasePayload&) = default;
};

struct Output {
    // Same layout as `JsonResponse`, written out so that the payload can be named as
    // `Ok::Body::JsonPayload`.
    struct Ok {
        struct Body {
            using JsonPayload = LatestReleasePayload;
            JsonPayload json;
            friend bool operator==(const Body&, const Body&) = default;
        };
        Body body;
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    // The 404 answer carries nothing; its body is never read.
    struct NotFound {
        // With no members to compare, two NotFound values are always equal, and so are two outputs
        // that both hold this case.
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    using Undocumented = client::Undocumented;

    // A missing release is a documented answer and not a failure of the call, so callers who
    // expect it should test for NotFound first; `ok()` throws on it.
    std::variant<Ok, NotFound, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    const NotFound& notFound() const { return outputCase<NotFound>(*this, "notFound"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Releases_getLatest

namespace Releases_getChangelog {
inline constexpr std::string_view id = "releases.getChangelog";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    using Headers = AcceptOnlyHeaders;
    Headers headers{};
    friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
    // Written out in place because its entry type exists only for this answer. `body.json` is the
    // list of entries, in the order of the vector, and may be empty.
    struct Ok {
        struct Body {
            // One entry of the release notes.
            struct JsonPayloadPayload {
                std::string version;
                std::string title;
                // An entry can have a title and no notes, so a caller has to check this before
                // dereferencing it.
                std::optional<std::string> releaseNotes;
                std::string pubDate;

                static JsonPayloadPayload decode(const Json& json, const std::string& path = {});
                Json encode() const;
                friend bool operator==(const JsonPayloadPayload&,
                                       const JsonPayloadPayload&) = default;
            };
            std::vector<JsonPayloadPayload> json;
            friend bool operator==(const Body&, const Body&) = default;
        };
        Body body;
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    using Undocumented = client::Undocumented;

    std::variant<Ok, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Releases_getChangelog

namespace Vocabulary_list {
inline constexpr std::string_view id = "vocabulary.list";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    using Headers = AcceptOnlyHeaders;
    Headers headers{};
    friend bool operator==(const Input&, const Input&) = default;
};

// The whole vocabulary in one array; there is no paging field in the input or the output.
struct Output {
    using Ok = JsonResponse<std::vector<Components::Schemas::VocabularyEntry>>;
    using Undocumented = client::Undocumented;
    std::variant<Ok, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Vocabulary_list

namespace Vocabulary_create {
inline constexpr std::string_view id = "vocabulary.create";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    using Headers = AcceptOnlyHeaders;
    struct Body {
        // Coded like Components::Schemas::ModeVocabularyEntry.
        struct JsonPayload {
            // The caller supplies the id of the new entry; nothing in this input asks the server
            // to pick one.
            std::string id;
            std::string input;
            // Optional, so an entry can consist of the input text alone.
            std::optional<std::string> replacement;

            static JsonPayload decode(const Json& json, const std::string& path = {});
            Json encode() const;
            friend bool operator==(const JsonPayload&, const JsonPayload&) = default;
        };
        JsonPayload json;
        friend bool operator==(const Body&, const Body&) = default;
    };
    Headers headers{};
    std::optional<Body> body{};
    friend bool operator==(const Input&, const Input&) = default;
};

// Success is `Created`, and there is no `ok()`. An answer with a status other than the two
// documented ones is held as `Undocumented`, even if it is another success status, and `created()`
// throws on it.
struct Output {
    using Created = JsonResponse<Components::Schemas::VocabularyEntry>;
    struct Conflict : ErrorResponseBody {};
    using Undocumented = client::Undocumented;
    std::variant<Created, Conflict, Undocumented> value;
    const Created& created() const { return outputCase<Created>(*this, "created"); }
    const Conflict& conflict() const { return outputCase<Conflict>(*this, "conflict"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Vocabulary_create

namespace Vocabulary_bulkDelete {
inline constexpr std::string_view id = "vocabulary.bulkDelete";
using AcceptableContentType = client::AcceptableContentType;

// The ids travel in the body and not in the path, since one request names several entries.
struct Input {
    using Headers = AcceptOnlyHeaders;
    struct Body {
        using JsonPayload = IdsPayload;
        JsonPayload json;
        friend bool operator==(const Body&, const Body&) = default;
    };
    Headers headers{};
    std::optional<Body> body{};
    friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
    // Carries a count and no ids. A caller that asked for 5 and reads 3 can tell that the numbers
    // differ, but not which entries are concerned.
    struct Ok {
        struct Body {
            using JsonPayload = DeletedPayload;
            JsonPayload json;
            friend bool operator==(const Body&, const Body&) = default;
        };
        Body body;
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    using Undocumented = client::Undocumented;
    std::variant<Ok, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Vocabulary_bulkDelete

namespace Vocabulary_update {
inline constexpr std::string_view id = "vocabulary.update";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    // The id stands only here; the body below has no copy of it, so the two can't disagree.
    struct Path {
        std::string id;
        friend bool operator==(const Path&, const Path&) = default;
    };
    using Headers = AcceptOnlyHeaders;
    struct Body {
        // The new content of an entry. Only the members that are not optional have to be filled
        // in; an empty optional is distinct from false or from an empty string.
        struct JsonPayload {
            std::string input;
            std::optional<std::string> replacement;
            std::optional<bool> isEnabled;
            // The version the caller's edit is based on. Starting from an entry read at version 7,
            // the caller puts 7 here; a stale update is answered by `Conflict`. The default is 0,
            // so leaving it out is not detected by the type. An integer and not a double, so that
            // large versions compare exactly.
            std::int64_t expectedVersion = 0;

            static JsonPayload decode(const Json& json, const std::string& path = {});
            Json encode() const;
            friend bool operator==(const JsonPayload&, const JsonPayload&) = default;
        };
        JsonPayload json;
        friend bool operator==(const Body&, const Body&) = default;
    };
    // Has no useful default: a default-constructed input holds an empty id, which the caller must
    // replace.
    Path path;
    Headers headers{};
    std::optional<Body> body{};
    friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
    using Ok = JsonResponse<Components::Schemas::VocabularyEntry>;
    struct NotFound : ErrorResponseBody {};
    // Doesn't derive from the common error body as the other conflicts do, because it also brings
    // the current entry. A caller can merge its edit into `currentEntry` and try again with that
    // entry's version, without a further read.
    struct Conflict {
        struct Body {
            // The server's current entry after a stale update.
            struct JsonPayload {
                std::string error;
                std::string code;
                Components::Schemas::VocabularyEntry currentEntry;

                static JsonPayload decode(const Json& json, const std::string& path = {});
                Json encode() const;
                friend bool operator==(const JsonPayload&, const JsonPayload&) = default;
            };
            JsonPayload json;
            friend bool operator==(const Body&, const Body&) = default;
        };
        Body body;
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    using Undocumented = client::Undocumented;

    // The two failures call for different reactions: NotFound means there is nothing to update,
    // while Conflict hands over the entry to start from again.
    std::variant<Ok, NotFound, Conflict, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    const NotFound& notFound() const { return outputCase<NotFound>(*this, "notFound"); }
    const Conflict& conflict() const { return outputCase<Conflict>(*this, "conflict"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Vocabulary_update

namespace Vocabulary_deleteOne {
inline constexpr std::string_view id = "vocabulary.deleteOne";
using AcceptableContentType = client::AcceptableContentType;

// A delete needs only the id and the Accept list; it takes no body and no expected version.
struct Input {
    struct Path {
        std::string id;
        friend bool operator==(const Path&, const Path&) = default;
    };
    using Headers = AcceptOnlyHeaders;
    Path path;
    Headers headers{};
    friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
    // The answer's status and its `success` flag are separate facts. `ok()` returning says only
    // that this case arrived, so the flag still has to be read.
    struct Ok {
        struct Body {
            using JsonPayload = SuccessPayload;
            JsonPayload json;
            friend bool operator==(const Body&, const Body&) = default;
        };
        Body body;
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    struct NotFound : ErrorResponseBody {};
    using Undocumented = client::Undocumented;
    std::variant<Ok, NotFound, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    const NotFound& notFound() const { return outputCase<NotFound>(*this, "notFound"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Vocabulary_deleteOne

namespace Modes_list {
inline constexpr std::string_view id = "modes.list";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    using Headers = AcceptOnlyHeaders;
    Headers headers{};
    friend bool operator==(const Input&, const Input&) = default;
};

// The custom modes as one array, where an empty one is an ordinary `Ok`.
struct Output {
    using Ok = JsonResponse<std::vector<Components::Schemas::CustomMode>>;
    using Undocumented = client::Undocumented;
    std::variant<Ok, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Modes_list

namespace Modes_create {
inline constexpr std::string_view id = "modes.create";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    using Headers = AcceptOnlyHeaders;
    struct Body {
        // The content of a new mode. As with vocabulary entries the caller brings the id, and
        // there is no expected version, since nothing exists yet to be out of date.
        struct JsonPayload {
            std::string id;
            std::string name;
            std::string instructions;
            std::optional<std::string> iconName;
            std::optional<std::string> language;
            std::optional<std::string> translateTo;
            // Three states are possible: no value, an empty list and a filled list. Use the empty
            // list to say "no words" and no value to leave the subject out.
            std::optional<std::vector<Components::Schemas::ModeVocabularyEntry>> vocabulary;

            static JsonPayload decode(const Json& json, const std::string& path = {});
            Json encode() const;
            friend bool operator==(const JsonPayload&, const JsonPayload&) = default;
        };
        JsonPayload json;
        friend bool operator==(const Body&, const Body&) = default;
    };
    Headers headers{};
    std::optional<Body> body{};
    friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
    using Created = JsonResponse<Components::Schemas::CustomMode>;
    // Only the common error body, so unlike the conflict of an update it doesn't contain the
    // existing mode.
    struct Conflict : ErrorResponseBody {};
    using Undocumented = client::Undocumented;
    std::variant<Created, Conflict, Undocumented> value;
    const Created& created() const { return outputCase<Created>(*this, "created"); }
    const Conflict& conflict() const { return outputCase<Conflict>(*this, "conflict"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Modes_create

namespace Modes_bulkDelete {
inline constexpr std::string_view id = "modes.bulkDelete";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    using Headers = AcceptOnlyHeaders;
    struct Body {
        using JsonPayload = IdsPayload;
        JsonPayload json;
        friend bool operator==(const Body&, const Body&) = default;
    };
    Headers headers{};
    std::optional<Body> body{};
    friend bool operator==(const Input&, const Input&) = default;
};

// Mirrors the bulk delete of the vocabulary, down to the shared payload, so one handler can be
// written for both.
struct Output {
    struct Ok {
        struct Body {
            using JsonPayload = DeletedPayload;
            JsonPayload json;
            friend bool operator==(const Body&, const Body&) = default;
        };
        Body body;
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    using Undocumented = client::Undocumented;
    std::variant<Ok, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Modes_bulkDelete

namespace Modes_update {
inline constexpr std::string_view id = "modes.update";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    struct Path {
        std::string id;
        friend bool operator==(const Path&, const Path&) = default;
    };
    using Headers = AcceptOnlyHeaders;
    struct Body {
        // Differs from the payload for creating a mode: it has no id, `iconName` is required, and
        // the enabled flag, the sort order and the expected version are added. The two can't be
        // swapped or copied member for member.
        struct JsonPayload {
            std::string name;
            std::string instructions;
            // A mode created without an icon has no value to copy here, so the caller must choose
            // a string. Left alone, it is empty.
            std::string iconName;
            std::optional<std::string> language;
            std::optional<std::string> translateTo;
            std::optional<std::vector<Components::Schemas::ModeVocabularyEntry>> vocabulary;
            std::optional<bool> isEnabled;
            std::optional<std::int64_t> sortOrder;
            // Same role as in the vocabulary update: the version of the mode the edit started
            // from, 0 unless the caller sets it.
            std::int64_t expectedVersion = 0;

            static JsonPayload decode(const Json& json, const std::string& path = {});
            Json encode() const;
            friend bool operator==(const JsonPayload&, const JsonPayload&) = default;
        };
        JsonPayload json;
        friend bool operator==(const Body&, const Body&) = default;
    };
    Path path;
    Headers headers{};
    std::optional<Body> body{};
    friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
    using Ok = JsonResponse<Components::Schemas::CustomMode>;
    struct NotFound : ErrorResponseBody {};
    // The counterpart of the vocabulary conflict, with the mode in `currentMode`. The different
    // member name means that generic code can't treat both conflicts alike.
    struct Conflict {
        struct Body {
            // The server's current mode after a stale update.
            struct JsonPayload {
                std::string error;
                std::string code;
                Components::Schemas::CustomMode currentMode;

                static JsonPayload decode(const Json& json, const std::string& path = {});
                Json encode() const;
                friend bool operator==(const JsonPayload&, const JsonPayload&) = default;
            };
            JsonPayload json;
            friend bool operator==(const Body&, const Body&) = default;
        };
        Body body;
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    using Undocumented = client::Undocumented;

    std::variant<Ok, NotFound, Conflict, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    const NotFound& notFound() const { return outputCase<NotFound>(*this, "notFound"); }
    const Conflict& conflict() const { return outputCase<Conflict>(*this, "conflict"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Modes_update

namespace Modes_deleteOne {
inline constexpr std::string_view id = "modes.deleteOne";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    struct Path {
        std::string id;
        friend bool operator==(const Path&, const Path&) = default;
    };
    using Headers = AcceptOnlyHeaders;
    Path path;
    Headers headers{};
    friend bool operator==(const Input&, const Input&) = default;
};

// As with single vocabulary deletes, an unknown id is a case of its own, and the `success` flag
// has to be read separately from `ok()`.
struct Output {
    struct Ok {
        struct Body {
            using JsonPayload = SuccessPayload;
            JsonPayload json;
            friend bool operator==(const Body&, const Body&) = default;
        };
        Body body;
        friend bool operator==(const Ok&, const Ok&) = default;
    };
    struct NotFound : ErrorResponseBody {};
    using Undocumented = client::Undocumented;
    std::variant<Ok, NotFound, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    const NotFound& notFound() const { return outputCase<NotFound>(*this, "notFound"); }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Modes_deleteOne

namespace Edit_create {
inline constexpr std::string_view id = "edit.create";
using AcceptableContentType = client::AcceptableContentType;

struct Input {
    using Headers = AcceptOnlyHeaders;
    struct Body {
        Components::Schemas::EditRequest json;
        friend bool operator==(const Body&, const Body&) = default;
    };
    Headers headers{};
    // Must be assigned before the call has any text to work on; `Input{}` has no body.
    std::optional<Body> body{};
    friend bool operator==(const Input&, const Input&) = default;
};

struct Output {
    using Ok = JsonResponse<Components::Schemas::EditResponse>;
    // This type and the one below wrap the same error payload, so the status is told apart by the
    // case and not by the contents.
    struct BadRequest : ErrorResponseBody {};
    struct InternalServerError : ErrorResponseBody {};
    using Undocumented = client::Undocumented;

    std::variant<Ok, BadRequest, InternalServerError, Undocumented> value;
    const Ok& ok() const { return outputCase<Ok>(*this, "ok"); }
    const BadRequest& badRequest() const { return outputCase<BadRequest>(*this, "badRequest"); }
    const InternalServerError& internalServerError() const {
        return outputCase<InternalServerError>(*this, "internalServerError");
    }
    friend bool operator==(const Output&, const Output&) = default;
};
}  // namespace Edit_create

}  // namespace velto::client::Operations

namespace velto::client {

// Stands in the namespace of the primary template, as a specialisation must, and has to be seen
// before code uses the table for this enum.
template <>
struct StringEnumCases<Operations::Releases_getLatest::Input::Query::ChannelPayload> {
    using E = Operations::Releases_getLatest::Input::Query::ChannelPayload;
    // The size is fixed at 2. A third pair doesn't compile until it is raised, but raising it
    // without adding a pair leaves a last element of `stable` with empty text. A new enumerator
    // left out here has no text at all.
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{
        {{E::stable, "stable"}, {E::nightly, "nightly"}}};
};

// The table for the answer's enum, needed because a specialisation covers one type only. Keep its
// spellings equal to those of the query: "nightly" stands for `nightly` in both.
template <>
struct StringEnumCases<Operations::Releases_getLatest::LatestReleasePayload::ChannelPayload> {
    using E = Operations::Releases_getLatest::LatestReleasePayload::ChannelPayload;
    static constexpr std::array<std::pair<E, std::string_view>, 2> values{
        {{E::stable, "stable"}, {E::nightly, "nightly"}}};
};

}  // namespace velto::client
