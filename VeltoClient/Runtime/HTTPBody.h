#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/RequestBody.h"

namespace velto::client {

// The bytes of a request or response body: in memory, a file, or a stream opened on demand,
// whose length may be unknown. Copies share one body object; two bodies are equal only when
// they are that same object.
class HTTPBody {
public:
    using Opener = platform::RequestBody::Opener;

    HTTPBody();  // no bytes
    explicit HTTPBody(std::string bytes);
    static HTTPBody file(std::filesystem::path path);
    static HTTPBody stream(Opener open, std::optional<std::int64_t> length);

    // The byte count when known.
    std::optional<std::int64_t> length() const;
    // Every byte; throws when there are more than `limit`.
    std::string collect(std::size_t limit) const;
    // The body as the transfer layer sends it.
    const platform::RequestBody& requestBody() const { return *body_; }

    friend bool operator==(const HTTPBody& a, const HTTPBody& b) { return a.body_ == b.body_; }

private:
    explicit HTTPBody(platform::RequestBody body);
    std::shared_ptr<const platform::RequestBody> body_;
};

}  // namespace velto::client
