/*
 * Wraps the platform's request body in a shared, constant object, so that copying an HTTPBody
 * copies a pointer and not the bytes. The factories choose the kind, and collect reads any kind
 * into one string under a limit.
 */
#include "VeltoClient/Runtime/HTTPBody.h"

#include "runtime/Error.h"

namespace velto::client {

HTTPBody::HTTPBody() : HTTPBody(std::string()) {}

HTTPBody::HTTPBody(std::string bytes)
    : body_(std::make_shared<const platform::RequestBody>(
          platform::RequestBody::data(std::move(bytes)))) {}

HTTPBody::HTTPBody(platform::RequestBody body)
    : body_(std::make_shared<const platform::RequestBody>(std::move(body))) {}

HTTPBody HTTPBody::file(std::filesystem::path path) {
    return HTTPBody(platform::RequestBody::file(std::move(path)));
}

HTTPBody HTTPBody::stream(Opener open, std::optional<std::int64_t> length) {
    return HTTPBody(platform::RequestBody::stream(std::move(open), length));
}

std::optional<std::int64_t> HTTPBody::length() const {
    return body_->length();
}

std::string HTTPBody::collect(std::size_t limit) const {
    auto tooLarge = [&] {
        return rt::GenericError("The body is larger than the limit of " + std::to_string(limit) +
                                " bytes.");
    };
    // Bytes in memory have a known size, so the limit is tested at once and no reader is opened.
    if (body_->kind() == platform::RequestBody::Kind::data) {
        if (body_->bytes().size() > limit) throw tooLarge();
        return body_->bytes();
    }
    std::string out;
    auto reader = body_->open();
    char buffer[16 * 1024];
    while (std::size_t n = reader->read(buffer, sizeof buffer)) {
        // Tested before appending, so out never grows past the limit; a body of exactly limit
        // bytes passes. A read of zero bytes ends the loop.
        if (out.size() + n > limit) throw tooLarge();
        out.append(buffer, n);
    }
    return out;
}

}  // namespace velto::client
