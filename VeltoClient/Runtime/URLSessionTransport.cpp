/*
 * Sends one HTTP request over a platform URL session and returns the status, header fields and
 * body. send builds the address with requestURL, copies method, headers and body into a platform
 * request, and moves the received data out into the result. The configuration is settled in the
 * constructor and only read afterwards.
 */
#include "VeltoClient/Runtime/URLSessionTransport.h"

#include "VeltoClient/Runtime/ClientError.h"

namespace velto::client {

URLSessionTransport::URLSessionTransport() : URLSessionTransport(Configuration{}) {}

URLSessionTransport::URLSessionTransport(Configuration configuration)
    : configuration_(std::move(configuration)) {
    // Filled in here so that send can use the session pointer without checking it.
    if (!configuration_.session) configuration_.session = platform::URLSession::shared();
}

std::optional<platform::URL> URLSessionTransport::requestURL(const platform::URL& baseURL,
                                                             const HTTPRequest& request) {
    platform::URLComponents components(baseURL);
    // Plain appending: a base path of "/v1" and a request path of "/items" give "/v1/items". No
    // slash is added or removed at the join.
    components.percentEncodedPath += request.pathOnly();
    components.percentEncodedQuery = request.query();
    components.percentEncodedFragment.reset();
    return components.url();
}

HTTPExchangeResult URLSessionTransport::send(const HTTPRequest& request,
                                             const std::optional<HTTPBody>& body,
                                             const platform::URL& baseURL, std::string_view) const {
    auto url = requestURL(baseURL, request);
    // The error carries the redacted form of the server URL, not its full text.
    if (!url) throw RuntimeError(RuntimeError::Kind::invalidServerURL, baseURL.redactedString());

    platform::URLRequest urlRequest(*url);
    urlRequest.httpMethod = request.method;
    urlRequest.headers = request.headerFields;
    // The transfer layer states the length of the body it sends itself.
    urlRequest.headers.remove("Content-Length");
    if (body) {
        urlRequest.body = body->requestBody();
    } else if (request.method != "GET" && request.method != "HEAD" && request.method != "DELETE") {
        // An empty body, so that the transfer layer states a length of 0 and no content type of
        // its own: a request without a body carries no Content-Type.
        urlRequest.body = platform::RequestBody::data({});
    }
    urlRequest.timeoutInterval = rt::seconds(60);

    platform::TransferOptions options;
    options.maximumBodySize = configuration_.maximumResponseBodySize;
    auto result = configuration_.session->data(urlRequest, options);

    HTTPResponse response{result.response.statusCode, result.response.headerFields};
    std::optional<HTTPBody> responseBody;
    // An empty body becomes no body at all, so deserializers cannot tell the two apart.
    if (!result.data.empty()) responseBody = HTTPBody(std::move(result.data));
    return {std::move(response), std::move(responseBody)};
}

}  // namespace velto::client
