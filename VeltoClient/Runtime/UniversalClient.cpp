/*
 * Runs the middle part of an operation: passes a built request through the middlewares to the
 * transport and turns failures into ClientError. exchange nests one function per middleware around
 * the transport call, and makeError adds what the call's Context holds at that moment.
 * Cancellation passes through every layer unchanged.
 */
#include "VeltoClient/Runtime/UniversalClient.h"

#include <functional>

namespace velto::client {

UniversalClient::UniversalClient(platform::URL serverURL, Configuration configuration,
                                 std::shared_ptr<const ClientTransport> transport,
                                 std::vector<std::shared_ptr<const ClientMiddleware>> middlewares)
    : serverURL_(std::move(serverURL)),
      converter_(std::move(configuration)),
      transport_(std::move(transport)),
      middlewares_(std::move(middlewares)) {}

// Rethrows the stored exception to find out its type. A ClientError keeps its own cause and only
// has gaps filled; a RuntimeError supplies its description; anything else gets fallbackCause. Must
// be given a non-null exception_ptr, as rethrowing a null one is undefined.
ClientError UniversalClient::makeError(const Context& context, std::exception_ptr error,
                                       std::string_view fallbackCause) const {
    try {
        std::rethrow_exception(error);
    } catch (const ClientError& e) {
        // Raised further in (the transport seen through a middleware): keep its cause.
        ClientError copy = e;
        // Only empty fields are filled, so details recorded closer to the failure win over those
        // of the context.
        if (!copy.request) copy.request = context.request;
        if (!copy.requestBody) copy.requestBody = context.requestBody;
        if (!copy.response) copy.response = context.response;
        if (!copy.responseBody) copy.responseBody = context.responseBody;
        return copy;
    } catch (const RuntimeError& e) {
        ClientError out;
        out.causeDescription = e.description();
        // Unwraps one level: for a transportFailed error this is the exception the transport
        // threw. A RuntimeError that wraps nothing is itself the underlying error.
        out.underlyingError = e.underlying ? e.underlying : error;
        out.operationID = context.operationID;
        out.operationInput = context.input;
        out.request = context.request;
        out.requestBody = context.requestBody;
        out.baseURL = serverURL_;
        out.response = context.response;
        out.responseBody = context.responseBody;
        return out;
    } catch (...) {
        ClientError out;
        out.causeDescription = std::string(fallbackCause);
        out.underlyingError = error;
        out.operationID = context.operationID;
        out.operationInput = context.input;
        out.request = context.request;
        out.requestBody = context.requestBody;
        out.baseURL = serverURL_;
        out.response = context.response;
        out.responseBody = context.responseBody;
        return out;
    }
}

HTTPExchangeResult UniversalClient::exchange(const Context& context, HTTPRequest request,
                                             std::optional<HTTPBody> body) const {
    // The last step is the transport; each middleware, from the last to the first, wraps the step
    // after it.
    ClientMiddleware::Next next = [this, &context](HTTPRequest r, std::optional<HTTPBody> b,
                                                   const platform::URL& url) {
        try {
            return transport_->send(r, b, url, context.operationID);
        } catch (const rt::CancellationError&) {
            // Rethrown before the catch-all, which would otherwise report a cancelled call as a
            // transport failure.
            throw;
        } catch (...) {
            throw makeError(
                context,
                std::make_exception_ptr(RuntimeError(RuntimeError::Kind::transportFailed,
                                                     std::string(), std::current_exception())),
                {});
        }
    };
    // Built from the inside out: for middlewares A, B the first pass wraps the transport in B and
    // the second wraps that in A, so A sees the request first and the response last.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) {
        const auto& middleware = *it;
        // inner takes over the previous chain before next is assigned again. The context is held
        // by reference, so the chain may only be called while exchange is running.
        next = [this, &context, middleware, inner = std::move(next)](
                   HTTPRequest r, std::optional<HTTPBody> b, const platform::URL& url) {
            try {
                return middleware->intercept(std::move(r), std::move(b), url, context.operationID,
                                             inner);
            } catch (const rt::CancellationError&) {
                throw;
            } catch (const ClientError&) {
                // Already described by the transport step or an inner middleware; wrapping it
                // again would blame this middleware for their failure.
                throw;
            } catch (...) {
                throw makeError(context,
                                std::make_exception_ptr(RuntimeError(
                                    RuntimeError::Kind::middlewareFailed,
                                    std::string(middleware->name()), std::current_exception())),
                                {});
            }
        };
    }
    // The chain starts with the configured server URL. Errors report that URL too, even if a
    // middleware hands another one to the next step.
    return next(std::move(request), std::move(body), serverURL_);
}

}  // namespace velto::client
