#pragma once

#include "VeltoClient/Runtime/JSONCoding.h"
#include "runtime/Json.h"

namespace velto::client {

// How a client writes what it sends. The defaults are the ones the application uses: JSON with
// sorted keys, pretty-printed, slashes escaped; dates (which no record of this API carries) as
// ISO 8601 text without fractional seconds.
struct Configuration {
    rt::DateStrategy dateTranscoder = rt::DateStrategy::iso8601;
    JSONEncodingOptions jsonEncodingOptions{};
};

}  // namespace velto::client
