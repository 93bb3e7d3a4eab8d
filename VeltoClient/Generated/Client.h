/*
 * Gives callers typed access to the REST server through an abstract protocol and its one concrete
 * client. Each operation has a virtual call taking a complete Input and a non-virtual overload
 * that assembles the Input from its parts and forwards to the virtual one. Code written against
 * the protocol can therefore be given another implementation, which has to supply only the virtual
 * calls. The concrete client overrides them by way of a UniversalClient, its single member. A new
 * operation needs the virtual, the overload, the using declaration and the override to be kept in
 * step.
 */
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "VeltoClient/Generated/Operations.h"
#include "VeltoClient/Runtime/ClientMiddleware.h"
#include "VeltoClient/Runtime/Configuration.h"
#include "VeltoClient/Runtime/URLSessionTransport.h"
#include "VeltoClient/Runtime/UniversalClient.h"
#include "platform/net/URL.h"

namespace velto::client {

// One call per REST operation of the product's server. Every call blocks the calling task until
// the answer is read: a documented status comes back as its output case with the decoded body,
// any other status as `undocumented`; only failures to build, send or read throw (ClientError),
// and a cancelled task ends the call with rt::CancellationError.
class APIProtocol {
public:
    // Lets an implementation be destroyed through a pointer to the protocol.
    virtual ~APIProtocol() = default;

    // The call an implementation must supply. The overload taking headers and body ends up here
    // too, so behaviour put into an override covers both forms.
    virtual Operations::Transcribe_upload::Output transcribe_upload(
        const Operations::Transcribe_upload::Input& input) const = 0;
    // The body within the input is optional, so an implementation must cope with its absence. The
    // same holds for the other calls whose overloads below default the body.
    virtual Operations::History_sync::Output history_sync(
        const Operations::History_sync::Input& input) const = 0;
    virtual Operations::History_list::Output history_list(
        const Operations::History_list::Input& input) const = 0;
    virtual Operations::Models_list::Output models_list(
        const Operations::Models_list::Input& input) const = 0;
    // Has an output case for 401 besides success, so a caller can tell a missing sign-in from
    // other failures without reading a raw status.
    virtual Operations::Track_create::Output track_create(
        const Operations::Track_create::Input& input) const = 0;
    virtual Operations::Vocabulary_list::Output vocabulary_list(
        const Operations::Vocabulary_list::Input& input) const = 0;
    // The success case is the one for 201, and a conflict is returned as an output, not thrown.
    virtual Operations::Vocabulary_create::Output vocabulary_create(
        const Operations::Vocabulary_create::Input& input) const = 0;
    // Acts on the collection path with a JSON body, whereas vocabulary_deleteOne names its single
    // item by the id in the path.
    virtual Operations::Vocabulary_bulkDelete::Output vocabulary_bulkDelete(
        const Operations::Vocabulary_bulkDelete::Input& input) const = 0;
    // Can answer with success, not found or conflict, each a separate output case.
    virtual Operations::Vocabulary_update::Output vocabulary_update(
        const Operations::Vocabulary_update::Input& input) const = 0;
    // An id the server answers with 404 gives the not-found output, so deleting an item twice need
    // not end in an exception.
    virtual Operations::Vocabulary_deleteOne::Output vocabulary_deleteOne(
        const Operations::Vocabulary_deleteOne::Input& input) const = 0;
    virtual Operations::Modes_list::Output modes_list(
        const Operations::Modes_list::Input& input) const = 0;
    // Has the same two documented outcomes as vocabulary_create: created or conflict.
    virtual Operations::Modes_create::Output modes_create(
        const Operations::Modes_create::Input& input) const = 0;
    virtual Operations::Modes_bulkDelete::Output modes_bulkDelete(
        const Operations::Modes_bulkDelete::Input& input) const = 0;
    // Has the same three documented outcomes as vocabulary_update.
    virtual Operations::Modes_update::Output modes_update(
        const Operations::Modes_update::Input& input) const = 0;
    virtual Operations::Modes_deleteOne::Output modes_deleteOne(
        const Operations::Modes_deleteOne::Input& input) const = 0;
    // The not-found output carries no decoded content, unlike the 404 outputs of the item calls.
    virtual Operations::Releases_getLatest::Output releases_getLatest(
        const Operations::Releases_getLatest::Input& input) const = 0;
    virtual Operations::Releases_getChangelog::Output releases_getChangelog(
        const Operations::Releases_getChangelog::Input& input) const = 0;
    // Bad request and internal server error are documented outputs with a JSON body, as they are
    // for transcribe_upload.
    virtual Operations::Edit_create::Output edit_create(
        const Operations::Edit_create::Input& input) const = 0;

    // The same calls from the input's parts.
    Operations::Transcribe_upload::Output transcribe_upload(
        Operations::Transcribe_upload::Input::Headers headers,
        Operations::Transcribe_upload::Input::Body body) const {
        // Neither part has a default, since an upload without a body makes no sense to the
        // serializer, which requires one. Both are taken by value and moved, so a caller that
        // passes temporaries avoids a copy.
        return transcribe_upload(
            Operations::Transcribe_upload::Input{std::move(headers), std::move(body)});
    }
    // With both defaults the call can be written without arguments. That form can only mean this
    // overload, because the virtual one needs an Input.
    Operations::History_sync::Output history_sync(
        Operations::History_sync::Input::Headers headers = {},
        std::optional<Operations::History_sync::Input::Body> body = {}) const {
        // The parts are given by position, headers first and then body, so their order must match
        // that of Input.
        return history_sync(Operations::History_sync::Input{std::move(headers), std::move(body)});
    }
    Operations::History_list::Output history_list(
        Operations::History_list::Input::Headers headers = {}) const {
        // Naming the Input type selects the virtual overload. Passing the headers on by themselves
        // would select this same function again and recurse without end.
        return history_list(Operations::History_list::Input{std::move(headers)});
    }
    Operations::Models_list::Output models_list(
        Operations::Models_list::Input::Headers headers = {}) const {
        return models_list(Operations::Models_list::Input{std::move(headers)});
    }
    // To give a body, a caller must also write the headers, as arguments are matched by position;
    // "{}" keeps the default ones.
    Operations::Track_create::Output track_create(
        Operations::Track_create::Input::Headers headers = {},
        std::optional<Operations::Track_create::Input::Body> body = {}) const {
        return track_create(Operations::Track_create::Input{std::move(headers), std::move(body)});
    }
    Operations::Vocabulary_list::Output vocabulary_list(
        Operations::Vocabulary_list::Input::Headers headers = {}) const {
        return vocabulary_list(Operations::Vocabulary_list::Input{std::move(headers)});
    }
    // An omitted body is passed on as an empty optional, not as an empty JSON object.
    Operations::Vocabulary_create::Output vocabulary_create(
        Operations::Vocabulary_create::Input::Headers headers = {},
        std::optional<Operations::Vocabulary_create::Input::Body> body = {}) const {
        return vocabulary_create(
            Operations::Vocabulary_create::Input{std::move(headers), std::move(body)});
    }
    Operations::Vocabulary_bulkDelete::Output vocabulary_bulkDelete(
        Operations::Vocabulary_bulkDelete::Input::Headers headers = {},
        std::optional<Operations::Vocabulary_bulkDelete::Input::Body> body = {}) const {
        return vocabulary_bulkDelete(
            Operations::Vocabulary_bulkDelete::Input{std::move(headers), std::move(body)});
    }
    // The path comes first and has no default because it carries the item's id, without which the
    // request path cannot be built.
    Operations::Vocabulary_update::Output vocabulary_update(
        Operations::Vocabulary_update::Input::Path path,
        Operations::Vocabulary_update::Input::Headers headers = {},
        std::optional<Operations::Vocabulary_update::Input::Body> body = {}) const {
        return vocabulary_update(Operations::Vocabulary_update::Input{
            std::move(path), std::move(headers), std::move(body)});
    }
    // Takes no body, as the matching Input has none; the id alone names the item.
    Operations::Vocabulary_deleteOne::Output vocabulary_deleteOne(
        Operations::Vocabulary_deleteOne::Input::Path path,
        Operations::Vocabulary_deleteOne::Input::Headers headers = {}) const {
        return vocabulary_deleteOne(
            Operations::Vocabulary_deleteOne::Input{std::move(path), std::move(headers)});
    }
    Operations::Modes_list::Output modes_list(
        Operations::Modes_list::Input::Headers headers = {}) const {
        return modes_list(Operations::Modes_list::Input{std::move(headers)});
    }
    Operations::Modes_create::Output modes_create(
        Operations::Modes_create::Input::Headers headers = {},
        std::optional<Operations::Modes_create::Input::Body> body = {}) const {
        return modes_create(Operations::Modes_create::Input{std::move(headers), std::move(body)});
    }
    // Omitting the body compiles and sends the DELETE without a list of what to remove, so callers
    // normally pass one.
    Operations::Modes_bulkDelete::Output modes_bulkDelete(
        Operations::Modes_bulkDelete::Input::Headers headers = {},
        std::optional<Operations::Modes_bulkDelete::Input::Body> body = {}) const {
        return modes_bulkDelete(
            Operations::Modes_bulkDelete::Input{std::move(headers), std::move(body)});
    }
    // Three parts by position: path, headers, body. Only the path is required.
    Operations::Modes_update::Output modes_update(
        Operations::Modes_update::Input::Path path,
        Operations::Modes_update::Input::Headers headers = {},
        std::optional<Operations::Modes_update::Input::Body> body = {}) const {
        return modes_update(
            Operations::Modes_update::Input{std::move(path), std::move(headers), std::move(body)});
    }
    Operations::Modes_deleteOne::Output modes_deleteOne(
        Operations::Modes_deleteOne::Input::Path path,
        Operations::Modes_deleteOne::Input::Headers headers = {}) const {
        return modes_deleteOne(
            Operations::Modes_deleteOne::Input{std::move(path), std::move(headers)});
    }
    // The query stands before the headers, so a caller who wants only its own headers still has to
    // write the query, for example as "{}".
    Operations::Releases_getLatest::Output releases_getLatest(
        Operations::Releases_getLatest::Input::Query query = {},
        Operations::Releases_getLatest::Input::Headers headers = {}) const {
        return releases_getLatest(
            Operations::Releases_getLatest::Input{std::move(query), std::move(headers)});
    }
    Operations::Releases_getChangelog::Output releases_getChangelog(
        Operations::Releases_getChangelog::Input::Headers headers = {}) const {
        return releases_getChangelog(Operations::Releases_getChangelog::Input{std::move(headers)});
    }
    // Forwards like the others; being non-virtual, it can't be overridden, and a change in
    // behaviour belongs in the virtual call.
    Operations::Edit_create::Output edit_create(
        Operations::Edit_create::Input::Headers headers = {},
        std::optional<Operations::Edit_create::Input::Body> body = {}) const {
        return edit_create(Operations::Edit_create::Input{std::move(headers), std::move(body)});
    }
};

// The client of the product's REST server. A value: copies share the transport and the
// middlewares and may be used from any number of tasks at once.
class Client final : public APIProtocol {
public:
    // The server URL is used as it is: operation paths ("/api/...") are appended to its path.
    Client(
        platform::URL serverURL, Configuration configuration = {},
        std::shared_ptr<const ClientTransport> transport = std::make_shared<URLSessionTransport>(),
        std::vector<std::shared_ptr<const ClientMiddleware>> middlewares = {});

    // Returns a reference to the member, not a copy, so it is valid only while this Client exists.
    const UniversalClient& client() const { return client_; }

    using APIProtocol::edit_create;
    using APIProtocol::history_list;
    using APIProtocol::history_sync;
    using APIProtocol::models_list;
    using APIProtocol::modes_bulkDelete;
    using APIProtocol::modes_create;
    using APIProtocol::modes_deleteOne;
    using APIProtocol::modes_list;
    using APIProtocol::modes_update;
    using APIProtocol::releases_getChangelog;
    using APIProtocol::releases_getLatest;
    using APIProtocol::track_create;
    using APIProtocol::transcribe_upload;
    using APIProtocol::vocabulary_bulkDelete;
    using APIProtocol::vocabulary_create;
    using APIProtocol::vocabulary_deleteOne;
    using APIProtocol::vocabulary_list;
    using APIProtocol::vocabulary_update;

    // Declaring an override hides the inherited overloads of the same name. The using declarations
    // above bring the forms that take separate parts back into reach on a Client; without them,
    // only calls with a whole Input would compile on this type.
    Operations::Transcribe_upload::Output transcribe_upload(
        const Operations::Transcribe_upload::Input& input) const override;
    Operations::History_sync::Output history_sync(
        const Operations::History_sync::Input& input) const override;
    Operations::History_list::Output history_list(
        const Operations::History_list::Input& input) const override;
    Operations::Models_list::Output models_list(
        const Operations::Models_list::Input& input) const override;
    Operations::Track_create::Output track_create(
        const Operations::Track_create::Input& input) const override;
    Operations::Vocabulary_list::Output vocabulary_list(
        const Operations::Vocabulary_list::Input& input) const override;
    Operations::Vocabulary_create::Output vocabulary_create(
        const Operations::Vocabulary_create::Input& input) const override;
    Operations::Vocabulary_bulkDelete::Output vocabulary_bulkDelete(
        const Operations::Vocabulary_bulkDelete::Input& input) const override;
    Operations::Vocabulary_update::Output vocabulary_update(
        const Operations::Vocabulary_update::Input& input) const override;
    // Sends no body, while the bulk form above it does.
    Operations::Vocabulary_deleteOne::Output vocabulary_deleteOne(
        const Operations::Vocabulary_deleteOne::Input& input) const override;
    Operations::Modes_list::Output modes_list(
        const Operations::Modes_list::Input& input) const override;
    Operations::Modes_create::Output modes_create(
        const Operations::Modes_create::Input& input) const override;
    Operations::Modes_bulkDelete::Output modes_bulkDelete(
        const Operations::Modes_bulkDelete::Input& input) const override;
    Operations::Modes_update::Output modes_update(
        const Operations::Modes_update::Input& input) const override;
    Operations::Modes_deleteOne::Output modes_deleteOne(
        const Operations::Modes_deleteOne::Input& input) const override;
    // Adds the channel as a query item when the input has one.
    Operations::Releases_getLatest::Output releases_getLatest(
        const Operations::Releases_getLatest::Input& input) const override;
    Operations::Releases_getChangelog::Output releases_getChangelog(
        const Operations::Releases_getChangelog::Input& input) const override;
    Operations::Edit_create::Output edit_create(
        const Operations::Edit_create::Input& input) const override;

private:
    // The whole state of the client: server URL, configuration, transport and middlewares are
    // moved into it by the constructor. The operations are const and only call send on it, so they
    // leave nothing behind in the Client for a later call to depend on.
    UniversalClient client_;
};

}  // namespace velto::client
