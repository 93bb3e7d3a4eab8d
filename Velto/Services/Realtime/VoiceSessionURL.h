#pragma once

#include <string>
#include <string_view>

#include "platform/net/URL.h"

namespace velto::voice {

// The voice-session socket's address below the API base URL: "<base path>/api/voice/session"
// with the single query item device_id. The scheme is wss, except ws for a loopback host (the
// local test servers): the session carries the account cookie, which never travels in clear.
// Schemes compare case-insensitively. Throws RealtimeConversationClientError(invalidURL) when
// no URL can be made, including a base URL whose scheme is neither http(s) nor ws(s).
platform::URL voiceSessionURL(std::string_view apiBaseURL, std::string_view deviceId);

}  // namespace velto::voice
