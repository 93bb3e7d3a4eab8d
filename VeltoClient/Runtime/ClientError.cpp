/*
 * Puts failures into words, in two registers. The description gathers what the error holds for the
 * log, while the readable text gives a person one short sentence. RuntimeErrorCases supplies the
 * wording for failures of the operation frame itself.
 */
#include "VeltoClient/Runtime/ClientError.h"

namespace velto::client {

std::string ClientError::description() const {
    std::string out = "Client error - cause description: '" + causeDescription + "'";
    if (underlyingError) out += ", underlying error: " + rt::describe(underlyingError);
    out += ", operationID: " + operationID;
    // The query is left out and the base URL below is redacted, so parameter values sent in the
    // query do not reach the log through this text.
    if (request) out += ", request: " + request->method + " " + request->pathOnly();
    if (baseURL) out += ", baseURL: " + baseURL->redactedString();
    if (response) out += ", response: " + std::to_string(response->status);
    return out;
}

std::string ClientError::readableText() const {
    // Tested first: an error holding both a response and an underlying error reads as an
    // unreadable reply, and the underlying text shows only in the description.
    if (response) return "The server's reply could not be read.";
    if (underlyingError) return rt::describe(underlyingError);
    return causeDescription;
}

std::string readableDescription(const std::exception& e) {
    // The pointer form of the cast gives null for other errors instead of throwing.
    if (auto* client = dynamic_cast<const ClientError*>(&e)) return client->readableText();
    return rt::describe(e);
}

std::string RuntimeErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::invalidServerURL:
            return "Invalid server URL: " + detail;
        case Kind::invalidPathParameter:
            return "Invalid path parameter: " + detail;
        case Kind::unexpectedContentType:
            return "Unexpected content type, " + detail;
        case Kind::missingRequiredResponseBody:
            return "Missing required response body";
        case Kind::transportFailed:
            return "Transport threw an error.";
        case Kind::middlewareFailed:
            return "Middleware of type " + detail + " threw an error.";
        case Kind::failedToEncodeRequestBody:
            return "Failed to encode the request body";
        case Kind::failedToDecodeResponseBody:
            return "Failed to decode the response body";
    }
    return "Unknown";
}

}  // namespace velto::client
