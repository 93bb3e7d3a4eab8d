#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "Velto/Services/Realtime/RealtimeConversationValues.h"
#include "runtime/AsyncStream.h"
#include "runtime/Dependencies.h"

namespace velto {

// The conversation with the assistant (`realtimeConversationClient`). connect throws
// RealtimeConversationClientError and opens the audio path; disconnect ends the stream it gave.
// The other operations do nothing while no conversation is open. Any thread.
struct RealtimeConversationClient {
    static constexpr std::string_view keyPath = "realtimeConversationClient";

    std::function<rt::AsyncStream<RealtimeConversationEvent>(RealtimeConversationConnectConfig)>
        connect;
    std::function<void()> disconnect;
    std::function<void(core::CapturedContext)> refreshContext;
    std::function<void()> beginUserTurn;
    std::function<void()> endUserTurn;
    std::function<void(RealtimeInsertionResult::Outcome)> approveHandoff;
    std::function<void()> rejectHandoff;
    std::function<void()> cancelAssistantResponse;

    static RealtimeConversationClient unimplemented();
    // The client over the service the application installs at start-up; until then every
    // connect fails as not authenticated.
    static RealtimeConversationClient liveValue();
    static RealtimeConversationClient testValue() { return unimplemented(); }
    static void installLiveValue(std::optional<RealtimeConversationClient> client);
};

// The echo-cancelled conversation audio, as the feature sees it (`realtimeAudioClient`):
// checkSupport throws when the sound server offers no duplex route.
struct RealtimeAudioClient {
    static constexpr std::string_view keyPath = "realtimeAudioClient";

    std::function<void()> checkSupport;

    static RealtimeAudioClient liveValue();
    static RealtimeAudioClient testValue();
};

// Puts an approved hand-off into the application now focused (`realtimeInsertionClient`).
// activateApplication raises a running application by its id (the X11 class) and tells
// whether one was found.
struct RealtimeInsertionClient {
    static constexpr std::string_view keyPath = "realtimeInsertionClient";

    std::function<RealtimeInsertionResult(PendingRealtimeHandoff)> insert;
    std::function<bool(std::string bundleId)> activateApplication;

    static RealtimeInsertionClient liveValue();
    static RealtimeInsertionClient testValue();
    static void installLiveValue(std::optional<RealtimeInsertionClient> client);
};

// The floating realtime panel (`realtimeWindowClient`). Any thread.
struct RealtimeWindowClient {
    static constexpr std::string_view keyPath = "realtimeWindowClient";

    std::function<void()> show;
    std::function<void(bool animated)> hide;

    static RealtimeWindowClient noop();
    static RealtimeWindowClient liveValue();
    static RealtimeWindowClient testValue();
    static void installLiveValue(std::optional<RealtimeWindowClient> client);
};

}  // namespace velto
