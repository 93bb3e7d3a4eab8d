#pragma once

#include "platform/net/URL.h"

namespace velto::client::Servers {

// The servers of the API description. Nothing reads them: every call takes its base URL from
// VeltoAPIEndpoints.
struct Server1 {  // production
    // Throws RuntimeError(invalidServerURL) when the text does not parse.
    static platform::URL url();
};

struct Server2 {  // local development
    static platform::URL url();
};

}  // namespace velto::client::Servers
