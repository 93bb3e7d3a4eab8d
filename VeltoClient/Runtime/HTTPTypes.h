#pragma once

#include <optional>
#include <string>

#include "platform/net/HTTPHeaders.h"

namespace velto::client {

// A request as the operations build it: the method, the path (percent-encoded, with its
// "?query" when there is one; the server URL's path is put in front by the transport) and the
// header fields.
struct HTTPRequest {
    std::string method;
    std::string path;
    platform::HTTPHeaders headerFields;

    // The path without its query.
    std::string pathOnly() const { return path.substr(0, path.find('?')); }
    // The query without "?", when there is one.
    std::optional<std::string> query() const {
        auto q = path.find('?');
        if (q == std::string::npos) return std::nullopt;
        return path.substr(q + 1);
    }

    friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

struct HTTPResponse {
    int status = 0;
    platform::HTTPHeaders headerFields;

    friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

}  // namespace velto::client
