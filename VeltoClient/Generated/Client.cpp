/*
 * Turns typed inputs into HTTP requests for the REST operations and the responses back into typed
 * outputs. A client method pairs a serializer, which builds the request and its optional body,
 * with a deserializer, which lists the documented statuses, and perform passes both to the shared
 * UniversalClient. Three request factories cover the plain, JSON and single-item shapes; the audio
 * upload and the latest-release query build their requests by hand. Nothing here changes the
 * client's state: the methods are const and the lambdas keep only pointers to literals.
 */
#include "VeltoClient/Generated/Client.h"

#include <type_traits>
#include <utility>

namespace velto::client {

namespace {

using Serialized = std::pair<HTTPRequest, std::optional<HTTPBody>>;
// Given to the converter for JSON request bodies. Responses are matched against plain
// "application/json" instead, so the two texts are not interchangeable.
constexpr std::string_view jsonRequestType = "application/json; charset=utf-8";

// Starts a request with method and path only. Header fields are added by the caller, and the body
// travels beside the request in the Serialized pair, not inside it.
HTTPRequest makeRequest(const char* method, std::string path) {
    HTTPRequest request;
    request.method = method;
    request.path = std::move(path);
    return request;
}

// A documented status with a JSON body: the response must be JSON (or say nothing of its type).
template <class Case>
Case jsonCase(const HTTPResponse& response, const std::optional<HTTPBody>& body,
              const Converter& converter) {
    using Payload = std::remove_cvref_t<decltype(std::declval<Case&>().body.json)>;
    // Called for its check alone, as the chosen type is dropped. It comes before decoding so that
    // a response of another type is not parsed as JSON first.
    converter.bestContentType(response.headerFields.value("Content-Type"), {"application/json"});
    // A case used here must be default constructible and have a body.json member, because the type
    // of that member selects what the converter decodes.
    Case out{};
    out.body.json = converter.getResponseBodyAsJSON<Payload>(body);
    return out;
}

// One documented status and the output case it gives.
template <int Status, class Case>
struct On {
    // Read by deserialize to choose the case, without making an object of this type.
    static constexpr int status = Status;
    static Case make(const HTTPResponse& r, const std::optional<HTTPBody>& b, const Converter& c) {
        return jsonCase<Case>(r, b, c);
    }
};

// A documented status without content: its body is never read.
template <int Status, class Case>
struct OnEmpty {
    // Offers the same status and make as On, so both kinds can stand in one list of cases.
    static constexpr int status = Status;
    static Case make(const HTTPResponse&, const std::optional<HTTPBody>&, const Converter&) {
        return Case{};
    }
};

// The output of a response: the documented case of its status, else `undocumented` with the
// body unread.
template <class Output, class... Cases>
Output deserialize(const HTTPResponse& response, const std::optional<HTTPBody>& body,
                   const Converter& converter) {
    // The fold tries the cases in the order listed and stops at the first match, so at most one
    // make runs. With 200, 404 and 409 listed and a status of 404, the first comparison gives
    // false, the second fills out and gives true, and 409 is not compared. The optional lets
    // Output go without a default constructor.
    std::optional<Output> out;
    (void)((response.status == Cases::status
                ? (out.emplace(Output{Cases::make(response, body, converter)}), true)
                : false) ||
           ...);
    // An unlisted status is a result, not an exception. A 401 answer to history_list ends here
    // because that operation lists only 200, while track_create lists 401 and gets its own case.
    // Header fields and body are passed on for the caller to inspect.
    if (!out)
        out.emplace(Output{
            Undocumented{response.status, UndocumentedPayload{response.headerFields, body}}});
    // One of the two steps above has filled out by now, so reading it is valid.
    return std::move(*out);
}

// Callers name Input and Output, and the compiler deduces the types of the two callables: a lambda
// for the request and an instance of deserialize for the response.
template <class Input, class Output, class Serializer, class Deserializer>
Output perform(const UniversalClient& client, const Input& input, std::string_view operationID,
               Serializer serializer, Deserializer deserializer) {
    return client.send<Input, Output>(input, operationID, serializer, deserializer);
}

// A bodiless request with only the Accept header.
template <class Input>
auto plainRequest(const char* method, const char* pathTemplate) {
    // The lambda keeps the two pointers, not copies of the text, so both strings must outlive it.
    // The callers pass string literals, which last as long as the program.
    return [method, pathTemplate](const Input& input, const Converter& c) -> Serialized {
        auto request = makeRequest(method, c.renderedPath(pathTemplate, {}));
        c.setAcceptHeader(request.headerFields, input.headers.accept);
        // No body at all, which differs from a body that is present but empty.
        return {std::move(request), std::nullopt};
    };
}

// A request with the Accept header and the input's optional JSON body.
template <class Input>
auto jsonRequest(const char* method, const char* pathTemplate) {
    // Input must have headers.accept and an optional body with a json member. As above, the
    // captured pointers must refer to text that outlives the lambda.
    return [method, pathTemplate](const Input& input, const Converter& c) -> Serialized {
        auto request = makeRequest(method, c.renderedPath(pathTemplate, {}));
        c.setAcceptHeader(request.headerFields, input.headers.accept);
        using Payload = std::remove_cvref_t<decltype(input.body->json)>;
        // Stays empty when the input has no body, and the converter then receives an empty
        // optional rather than a default-built payload.
        std::optional<Payload> payload;
        if (input.body) payload = input.body->json;
        // The body is made while the request is still whole, since the converter needs its header
        // fields together with the content type. The move in the return has to come last.
        auto body = c.setOptionalRequestBodyAsJSON(payload, request.headerFields, jsonRequestType);
        return {std::move(request), std::move(body)};
    };
}

// The item path "<collection>/{}" with the input's id, the Accept header and, when the input
// has one, its JSON body.
template <class Input>
auto itemRequest(const char* method, const char* pathTemplate) {
    // Serves both updates, which carry a body, and single deletes, which don't. Input must have
    // path.id and headers.accept.
    return [method, pathTemplate](const Input& input, const Converter& c) -> Serialized {
        // The id fills the "{}" of the template: with "/api/modes/{}" and the id "abc" the path is
        // "/api/modes/abc". A template used here therefore needs exactly one placeholder.
        auto request = makeRequest(method, c.renderedPath(pathTemplate, {input.path.id}));
        c.setAcceptHeader(request.headerFields, input.headers.accept);
        std::optional<HTTPBody> body;
        // Decided at compile time by whether Input has a body member. For the deleteOne inputs the
        // block is discarded, so the mention of input.body inside it does not have to compile, and
        // the body stays empty.
        if constexpr (requires { input.body; }) {
            using Payload = std::remove_cvref_t<decltype(input.body->json)>;
            std::optional<Payload> payload;
            if (input.body) payload = input.body->json;
            body = c.setOptionalRequestBodyAsJSON(payload, request.headerFields, jsonRequestType);
        }
        return {std::move(request), std::move(body)};
    };
}

}  // namespace

namespace Op = Operations;

// Moves all four parts into the one member. When the transport is left out, the default argument
// in the header creates a new URLSessionTransport for each such construction, so separately built
// clients don't share one.
Client::Client(platform::URL serverURL, Configuration configuration,
               std::shared_ptr<const ClientTransport> transport,
               std::vector<std::shared_ptr<const ClientMiddleware>> middlewares)
    : client_(std::move(serverURL), std::move(configuration), std::move(transport),
              std::move(middlewares)) {}

// Builds its request by hand because its body is raw binary and required, and because it sends two
// header fields of its own.
Op::Transcribe_upload::Output Client::transcribe_upload(
    const Op::Transcribe_upload::Input& input) const {
    using O = Op::Transcribe_upload::Output;
    return perform<Op::Transcribe_upload::Input, O>(
        client_, input, Op::Transcribe_upload::id,
        [](const Op::Transcribe_upload::Input& in, const Converter& c) -> Serialized {
            auto request = makeRequest("POST", c.renderedPath("/api/transcribe", {}));
            c.setHeaderFieldAsURI(request.headerFields, "X-Model-ID", in.headers.xModelID);
            c.setHeaderFieldAsURI(request.headerFields, "X-Language", in.headers.xLanguage);
            c.setAcceptHeader(request.headerFields, in.headers.accept);
            // The content type comes from the body value, not from a constant, so it follows
            // whatever the caller supplied.
            auto body = c.setRequiredRequestBodyAsBinary(in.body.value, request.headerFields,
                                                         in.body.contentType());
            return {std::move(request), std::move(body)};
        },
        deserialize<O, On<200, O::Ok>, On<400, O::BadRequest>, On<413, O::ContentTooLarge>,
                    On<500, O::InternalServerError>>);
}

// The body is optional in the input even though this is a POST, so a call without one still goes
// out.
Op::History_sync::Output Client::history_sync(const Op::History_sync::Input& input) const {
    using O = Op::History_sync::Output;
    return perform<Op::History_sync::Input, O>(
        client_, input, Op::History_sync::id,
        jsonRequest<Op::History_sync::Input>("POST", "/api/history/sync"),
        deserialize<O, On<200, O::Ok>>);
}

Op::History_list::Output Client::history_list(const Op::History_list::Input& input) const {
    using O = Op::History_list::Output;
    return perform<Op::History_list::Input, O>(
        client_, input, Op::History_list::id,
        plainRequest<Op::History_list::Input>("GET", "/api/history"),
        deserialize<O, On<200, O::Ok>>);
}

Op::Models_list::Output Client::models_list(const Op::Models_list::Input& input) const {
    using O = Op::Models_list::Output;
    return perform<Op::Models_list::Input, O>(
        client_, input, Op::Models_list::id,
        plainRequest<Op::Models_list::Input>("GET", "/api/models"), deserialize<O, On<200, O::Ok>>);
}

// A 401 is documented here, so callers get it as the Unauthorized case and not as undocumented.
Op::Track_create::Output Client::track_create(const Op::Track_create::Input& input) const {
    using O = Op::Track_create::Output;
    return perform<Op::Track_create::Input, O>(
        client_, input, Op::Track_create::id,
        jsonRequest<Op::Track_create::Input>("POST", "/api/track"),
        deserialize<O, On<200, O::Ok>, On<401, O::Unauthorized>>);
}

Op::Vocabulary_list::Output Client::vocabulary_list(const Op::Vocabulary_list::Input& input) const {
    using O = Op::Vocabulary_list::Output;
    return perform<Op::Vocabulary_list::Input, O>(
        client_, input, Op::Vocabulary_list::id,
        plainRequest<Op::Vocabulary_list::Input>("GET", "/api/vocabulary"),
        deserialize<O, On<200, O::Ok>>);
}

// Success is 201, not 200: a 200 answer would come back as undocumented. A 409 has its own decoded
// case.
Op::Vocabulary_create::Output Client::vocabulary_create(
    const Op::Vocabulary_create::Input& input) const {
    using O = Op::Vocabulary_create::Output;
    return perform<Op::Vocabulary_create::Input, O>(
        client_, input, Op::Vocabulary_create::id,
        jsonRequest<Op::Vocabulary_create::Input>("POST", "/api/vocabulary"),
        deserialize<O, On<201, O::Created>, On<409, O::Conflict>>);
}

// Shares its path with the list and create calls and is told apart by the DELETE method. What to
// delete goes in the JSON body, not in the path.
Op::Vocabulary_bulkDelete::Output Client::vocabulary_bulkDelete(
    const Op::Vocabulary_bulkDelete::Input& input) const {
    using O = Op::Vocabulary_bulkDelete::Output;
    return perform<Op::Vocabulary_bulkDelete::Input, O>(
        client_, input, Op::Vocabulary_bulkDelete::id,
        jsonRequest<Op::Vocabulary_bulkDelete::Input>("DELETE", "/api/vocabulary"),
        deserialize<O, On<200, O::Ok>>);
}

// Both the id in the path and the optional JSON body come from itemRequest. A 404 and a 409 are
// ordinary outputs here, so callers must look at the case before using the result.
Op::Vocabulary_update::Output Client::vocabulary_update(
    const Op::Vocabulary_update::Input& input) const {
    using O = Op::Vocabulary_update::Output;
    return perform<Op::Vocabulary_update::Input, O>(
        client_, input, Op::Vocabulary_update::id,
        itemRequest<Op::Vocabulary_update::Input>("PUT", "/api/vocabulary/{}"),
        deserialize<O, On<200, O::Ok>, On<404, O::NotFound>, On<409, O::Conflict>>);
}

// Its input has no body member, so itemRequest leaves the body out. A 404 comes back as a case
// with decoded JSON.
Op::Vocabulary_deleteOne::Output Client::vocabulary_deleteOne(
    const Op::Vocabulary_deleteOne::Input& input) const {
    using O = Op::Vocabulary_deleteOne::Output;
    return perform<Op::Vocabulary_deleteOne::Input, O>(
        client_, input, Op::Vocabulary_deleteOne::id,
        itemRequest<Op::Vocabulary_deleteOne::Input>("DELETE", "/api/vocabulary/{}"),
        deserialize<O, On<200, O::Ok>, On<404, O::NotFound>>);
}

Op::Modes_list::Output Client::modes_list(const Op::Modes_list::Input& input) const {
    using O = Op::Modes_list::Output;
    return perform<Op::Modes_list::Input, O>(
        client_, input, Op::Modes_list::id,
        plainRequest<Op::Modes_list::Input>("GET", "/api/modes"), deserialize<O, On<200, O::Ok>>);
}

// Like the vocabulary calls, creation succeeds with 201 while the bulk delete and the update
// succeed with 200.
Op::Modes_create::Output Client::modes_create(const Op::Modes_create::Input& input) const {
    using O = Op::Modes_create::Output;
    return perform<Op::Modes_create::Input, O>(
        client_, input, Op::Modes_create::id,
        jsonRequest<Op::Modes_create::Input>("POST", "/api/modes"),
        deserialize<O, On<201, O::Created>, On<409, O::Conflict>>);
}

Op::Modes_bulkDelete::Output Client::modes_bulkDelete(
    const Op::Modes_bulkDelete::Input& input) const {
    using O = Op::Modes_bulkDelete::Output;
    return perform<Op::Modes_bulkDelete::Input, O>(
        client_, input, Op::Modes_bulkDelete::id,
        jsonRequest<Op::Modes_bulkDelete::Input>("DELETE", "/api/modes"),
        deserialize<O, On<200, O::Ok>>);
}

Op::Modes_update::Output Client::modes_update(const Op::Modes_update::Input& input) const {
    using O = Op::Modes_update::Output;
    return perform<Op::Modes_update::Input, O>(
        client_, input, Op::Modes_update::id,
        itemRequest<Op::Modes_update::Input>("PUT", "/api/modes/{}"),
        deserialize<O, On<200, O::Ok>, On<404, O::NotFound>, On<409, O::Conflict>>);
}

Op::Modes_deleteOne::Output Client::modes_deleteOne(const Op::Modes_deleteOne::Input& input) const {
    using O = Op::Modes_deleteOne::Output;
    return perform<Op::Modes_deleteOne::Input, O>(
        client_, input, Op::Modes_deleteOne::id,
        itemRequest<Op::Modes_deleteOne::Input>("DELETE", "/api/modes/{}"),
        deserialize<O, On<200, O::Ok>, On<404, O::NotFound>>);
}

// Needs its own serializer because it is the one operation here with a query item.
Op::Releases_getLatest::Output Client::releases_getLatest(
    const Op::Releases_getLatest::Input& input) const {
    using O = Op::Releases_getLatest::Output;
    return perform<Op::Releases_getLatest::Input, O>(
        client_, input, Op::Releases_getLatest::id,
        [](const Op::Releases_getLatest::Input& in, const Converter& c) -> Serialized {
            auto request = makeRequest("GET", c.renderedPath("/api/releases/latest", {}));
            // Stays empty when no channel was chosen, and the converter is then given no value for
            // the item.
            std::optional<std::string> channel;
            if (in.query.channel) channel = std::string(rawValue(*in.query.channel));
            // Takes the whole request and not just the header fields, unlike the header setters
            // around it.
            c.setQueryItemAsURI(request, "channel", channel);
            c.setAcceptHeader(request.headerFields, in.headers.accept);
            return {std::move(request), std::nullopt};
        },
        deserialize<O, On<200, O::Ok>, OnEmpty<404, O::NotFound>>);
}

Op::Releases_getChangelog::Output Client::releases_getChangelog(
    const Op::Releases_getChangelog::Input& input) const {
    using O = Op::Releases_getChangelog::Output;
    return perform<Op::Releases_getChangelog::Input, O>(
        client_, input, Op::Releases_getChangelog::id,
        plainRequest<Op::Releases_getChangelog::Input>("GET", "/api/releases/changelog"),
        deserialize<O, On<200, O::Ok>>);
}

// Lists 400 and 500 as documented, so these failures arrive with a decoded JSON body.
Op::Edit_create::Output Client::edit_create(const Op::Edit_create::Input& input) const {
    using O = Op::Edit_create::Output;
    return perform<Op::Edit_create::Input, O>(
        client_, input, Op::Edit_create::id,
        jsonRequest<Op::Edit_create::Input>("POST", "/api/edit"),
        deserialize<O, On<200, O::Ok>, On<400, O::BadRequest>, On<500, O::InternalServerError>>);
}

}  // namespace velto::client
