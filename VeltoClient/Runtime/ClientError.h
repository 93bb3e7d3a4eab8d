#pragma once

#include <any>
#include <exception>
#include <optional>
#include <string>

#include "VeltoClient/Runtime/HTTPBody.h"
#include "VeltoClient/Runtime/HTTPTypes.h"
#include "platform/net/URL.h"
#include "runtime/Error.h"
#include "runtime/KindError.h"

namespace velto::client {

// A failed operation: building the request, a middleware, the transport, the content type, or
// reading and decoding the response. The request is the one the operation built, before any
// middleware added to it, so it never holds the session cookie; the description names the
// operation, the method and path and the status, never header values.
class ClientError : public rt::Error {
public:
    std::string description() const override;
    // The failure in a person's words: the connection's own text when no reply came, else that
    // the server's reply could not be read. The description keeps the details for the log.
    std::string readableText() const;

    std::string operationID;
    std::any operationInput;
    std::optional<HTTPRequest> request;
    std::optional<HTTPBody> requestBody;
    std::optional<platform::URL> baseURL;
    std::optional<HTTPResponse> response;
    std::optional<HTTPBody> responseBody;
    std::string causeDescription;
    std::exception_ptr underlyingError;
};

// A client error's readable text; any other error's description.
std::string readableDescription(const std::exception& e);

// A case accessor of an output called on another case.
class UnexpectedResponseStatus : public rt::Error {
public:
    UnexpectedResponseStatus(std::string expectedStatus, std::any response)
        : expectedStatus(std::move(expectedStatus)), response(std::move(response)) {}
    std::string description() const override {
        return "Unexpected response, expected status code: " + expectedStatus;
    }

    std::string expectedStatus;
    std::any response;
};

// Failures of the operation frame itself; their description is the client error's cause.
struct RuntimeErrorCases;
using RuntimeError = rt::KindError<RuntimeErrorCases>;
struct RuntimeErrorCases {
    enum class Kind {
        invalidServerURL,
        invalidPathParameter,
        unexpectedContentType,
        missingRequiredResponseBody,
        transportFailed,
        middlewareFailed,
        failedToEncodeRequestBody,
        failedToDecodeResponseBody,
    };

    std::string describe(Kind kind) const;

    std::string detail;
    std::exception_ptr underlying;
};

}  // namespace velto::client
