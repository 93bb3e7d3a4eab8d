#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/HTTPHeaders.h"
#include "platform/net/URL.h"

namespace velto::platform {

// The status and header fields of an HTTP response. `url` is the URL that answered (after
// redirects).
struct HTTPURLResponse {
    URL url;
    int statusCode = 0;
    HTTPHeaders headerFields;

    std::optional<std::string> value(std::string_view field) const {
        return headerFields.value(field);
    }
    // Content-Length, or -1 when the response did not give one.
    std::int64_t expectedContentLength() const;
    // The media type of Content-Type, lower-cased, without parameters ("application/json").
    std::optional<std::string> mimeType() const;
    bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }

    // The reason phrase of a status code in lower case ("not found"); "server error" or
    // "client error" etc. for codes without a phrase of their own.
    static std::string localizedString(int statusCode);
};

}  // namespace velto::platform
