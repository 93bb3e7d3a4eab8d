/*
 * Carries a typed operation from input to output: serializer, then exchange, then deserializer.
 * send is a template and so lives in the header, while the steps that don't depend on the
 * operation's types are compiled separately. A Context local to each call gathers what is known so
 * far, and makeError copies it into the error. The client's own members are not changed by a call.
 */
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "VeltoClient/Runtime/ClientError.h"
#include "VeltoClient/Runtime/ClientMiddleware.h"
#include "VeltoClient/Runtime/Converter.h"
#include "platform/net/URL.h"
#include "runtime/Error.h"

namespace velto::client {

// Performs one operation: the operation's serializer builds the request, the middlewares see it
// in order, the transport sends it, and the operation's deserializer turns the response into
// its output. Every failure on the way reaches the caller as a ClientError naming the
// operation; a cancelled task ends the call with rt::CancellationError.
class UniversalClient {
public:
    // The transport and each middleware must not be null, since exchange calls through them
    // without a check.
    UniversalClient(platform::URL serverURL, Configuration configuration,
                    std::shared_ptr<const ClientTransport> transport,
                    std::vector<std::shared_ptr<const ClientMiddleware>> middlewares);

    const platform::URL& serverURL() const { return serverURL_; }
    const Converter& converter() const { return converter_; }
    const std::shared_ptr<const ClientTransport>& transport() const { return transport_; }
    const std::vector<std::shared_ptr<const ClientMiddleware>>& middlewares() const {
        return middlewares_;
    }

    template <class Input, class Output>
    Output send(const Input& input, std::string_view operationID,
                const std::function<std::pair<HTTPRequest, std::optional<HTTPBody>>(
                    const Input&, const Converter&)>& serializer,
                const std::function<Output(const HTTPResponse&, const std::optional<HTTPBody>&,
                                           const Converter&)>& deserializer) const {
        // The input is copied into a std::any for error reports, so Input must be
        // copy-constructible. The remaining fields start empty and are filled as the call
        // advances.
        Context context{std::string(operationID), std::any(input)};
        HTTPRequest request;
        std::optional<HTTPBody> body;
        try {
            std::tie(request, body) = serializer(input, converter_);
        } catch (const rt::CancellationError&) {
            // Has to come before the catch-all, or a cancellation would be turned into a
            // ClientError.
            throw;
        } catch (...) {
            throw makeError(context, std::current_exception(), "Failed to build the request");
        }
        // Recorded before the moves below empty the locals. These are the request and body as
        // serialized; changes made by middlewares do not show up here.
        context.request = request;
        context.requestBody = body;
        // Stands outside a try block because exchange already converts its failures; an error from
        // it has no response taken from the context, which gets one only afterwards.
        auto [response, responseBody] = exchange(context, std::move(request), std::move(body));
        context.response = response;
        context.responseBody = responseBody;
        try {
            return deserializer(response, responseBody, converter_);
        } catch (const rt::CancellationError&) {
            throw;
        } catch (...) {
            throw makeError(context, std::current_exception(), "Failed to read the response");
        }
    }

private:
    // The record of one call, used only for building errors. An empty optional means that the step
    // producing it has not finished, or, for the bodies, that there was none.
    struct Context {
        std::string operationID;
        std::any input;
        std::optional<HTTPRequest> request;
        std::optional<HTTPBody> requestBody;
        std::optional<HTTPResponse> response;
        std::optional<HTTPBody> responseBody;
    };

    HTTPExchangeResult exchange(const Context& context, HTTPRequest request,
                                std::optional<HTTPBody> body) const;
    ClientError makeError(const Context& context, std::exception_ptr error,
                          std::string_view fallbackCause) const;

    platform::URL serverURL_;
    Converter converter_;
    std::shared_ptr<const ClientTransport> transport_;
    std::vector<std::shared_ptr<const ClientMiddleware>> middlewares_;
};

}  // namespace velto::client
