#pragma once

#include <optional>

#include "VeltoClient/Runtime/HTTPBody.h"
#include "platform/net/HTTPHeaders.h"

namespace velto::client {

// What an operation returns for a status that it does not document: the header fields and the
// body, unread.
struct UndocumentedPayload {
    platform::HTTPHeaders headerFields;
    std::optional<HTTPBody> body;

    friend bool operator==(const UndocumentedPayload&, const UndocumentedPayload&) = default;
};

// The `undocumented` case of every operation's output.
struct Undocumented {
    int statusCode = 0;
    UndocumentedPayload payload;

    friend bool operator==(const Undocumented&, const Undocumented&) = default;
};

}  // namespace velto::client
