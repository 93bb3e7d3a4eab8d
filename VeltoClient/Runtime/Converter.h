#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoClient/Runtime/AcceptHeader.h"
#include "VeltoClient/Runtime/ClientError.h"
#include "VeltoClient/Runtime/Configuration.h"
#include "VeltoClient/Runtime/HTTPBody.h"
#include "VeltoClient/Runtime/HTTPTypes.h"
#include "VeltoClient/Runtime/JSONCoding.h"

namespace velto::client {

// A parameter value as URI text: letters, digits and "-._~" stay, a space is %20 and every
// other byte is percent-escaped (so "cloud/s1" becomes "cloud%2Fs1").
std::string uriText(std::string_view value);

// A value that is safe as one path segment: its URI text, or nothing for an empty value, "."
// or "..", which would name another resource than the one meant.
std::optional<std::string> pathSegment(std::string_view value);

// Turns operation inputs into requests and responses into outputs, by the client's
// configuration.
class Converter {
public:
    explicit Converter(Configuration configuration) : configuration_(std::move(configuration)) {}
    const Configuration& configuration() const { return configuration_; }

    // Each "{}" of the template in turn becomes the next parameter as URI text. Throws a
    // RuntimeError for a parameter that is not a valid path segment.
    std::string renderedPath(std::string_view pathTemplate,
                             std::initializer_list<std::string_view> parameters) const;

    // Form style, exploded: "name=value" items after "?", joined with "&"; nothing when absent.
    void setQueryItemAsURI(HTTPRequest& request, std::string_view name,
                           const std::optional<std::string>& value) const;
    // The field set to the value as URI text; nothing when absent.
    void setHeaderFieldAsURI(platform::HTTPHeaders& headers, std::string_view name,
                             const std::optional<std::string>& value) const;

    template <class ContentType>
    void setAcceptHeader(platform::HTTPHeaders& headers,
                         const std::vector<AcceptHeaderContentType<ContentType>>& accept) const {
        headers.set("Accept", acceptHeaderValue(accept));
    }

    // A JSON body with its Content-Type and Content-Length; no body and no Content-Type when
    // the value is absent.
    template <class T>
    std::optional<HTTPBody> setOptionalRequestBodyAsJSON(const std::optional<T>& value,
                                                         platform::HTTPHeaders& headers,
                                                         std::string_view contentType) const {
        if (!value) return std::nullopt;
        return jsonBody(encodeJSON(*value), headers, contentType);
    }

    // The given bytes unchanged, with the Content-Type and, when known, Content-Length.
    HTTPBody setRequiredRequestBodyAsBinary(const HTTPBody& body, platform::HTTPHeaders& headers,
                                            std::string_view contentType) const;

    // The documented content type that the response's Content-Type matches: the first one when
    // the response gives none, an unreadable one or a wildcard; throws a RuntimeError naming both
    // types when none matches.
    std::string bestContentType(const std::optional<std::string>& received,
                                std::initializer_list<std::string_view> options) const;

    template <class T>
    T getResponseBodyAsJSON(const std::optional<HTTPBody>& body) const {
        return decodeJSON<T>(responseJSON(body));
    }

    // The largest response body the frame reads into memory.
    static constexpr std::size_t maximumResponseBodySize = 32 * 1024 * 1024;

private:
    HTTPBody jsonBody(const Json& value, platform::HTTPHeaders& headers,
                      std::string_view contentType) const;
    Json responseJSON(const std::optional<HTTPBody>& body) const;

    Configuration configuration_;
};

}  // namespace velto::client
