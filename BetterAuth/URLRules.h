#pragma once

#include "platform/net/URL.h"

namespace betterauth {

using velto::platform::URL;

// The authentication base URL of a configured server URL: "/api/auth" appended when the path
// is empty or "/", the URL unchanged otherwise.
URL resolveAuthBaseURL(const URL& url);
// Scheme, user, host and port of a URL, without path, query or fragment. Throws
// BetterAuthLibraryError "Failed to parse baseURL" / "Failed to construct host URL".
URL hostURL(const URL& url);
// Whether cookies may travel to this URL: over https, or over plain http to this machine
// ("localhost", 127.0.0.0/8, ::1), so they are never readable on the way.
bool allowsCookies(const URL& url);

}  // namespace betterauth
