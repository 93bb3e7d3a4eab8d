/*
 * Builds the voice-session socket address by parsing the API base URL, rewriting its parts in
 * place and rebuilding it, with each rejected input leaving through one throwing helper.
 */
#include "Velto/Services/Realtime/VoiceSessionURL.h"

#include "Velto/Services/Realtime/RealtimeConversationValues.h"
#include "platform/net/Loopback.h"
#include "runtime/Text.h"

namespace velto::voice {

namespace {

[[noreturn]] void invalid() {
    throw RealtimeConversationClientError(RealtimeConversationClientError::Kind::invalidURL);
}

}  // namespace

platform::URL voiceSessionURL(std::string_view apiBaseURL, std::string_view deviceId) {
    auto components = platform::URLComponents::parse(apiBaseURL);
    if (!components || !components->scheme || !components->host()) invalid();
    auto scheme = rt::text::asciiLowercased(*components->scheme);
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") invalid();
    bool loopback = platform::isLoopbackHost(*components->host());
    // An http or ws base on a loopback host gives ws; https or wss there stays wss, and a remote
    // http base is raised to wss.
    components->scheme = loopback && (scheme == "http" || scheme == "ws") ? "ws" : "wss";
    components->percentEncodedUser.reset();
    components->percentEncodedPassword.reset();
    components->percentEncodedFragment.reset();

    // Outer slashes go first so that the join cannot double them: "/v1/" gives
    // "/v1/api/voice/session", and "/" alone gives "/api/voice/session".
    std::string_view path = components->percentEncodedPath;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    components->percentEncodedPath =
        path.empty() ? "/api/voice/session" : "/" + std::string(path) + "/api/voice/session";
    components->setQueryItems(std::vector<platform::URLQueryItem>{{"device_id", std::string(deviceId)}});
    auto url = components->url();
    if (!url) invalid();
    return *url;
}

}  // namespace velto::voice
