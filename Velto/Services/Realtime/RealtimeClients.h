#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/Services/Realtime/RealtimeConversationValues.h"
#include "runtime/AsyncStream.h"

#include "runtime/Dependencies.h"

namespace velto {

class RealtimeAudioService;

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

// The echo-cancelled conversation audio (`realtimeAudioClient`): checkSupport throws
// RealtimeAudioClientError when the sound server offers no duplex route; the other members
// reach the process's one RealtimeAudioService (RealtimeAudioService.h says what each does).
// Any thread.
struct RealtimeAudioClient {
    static constexpr std::string_view keyPath = "realtimeAudioClient";

    std::function<void()> checkSupport;
    std::function<rt::AsyncStream<RealtimeAudioEvent>()> start;
    std::function<void()> beginUserTurn;
    std::function<void()> endUserTurn;
    std::function<void()> stop;
    // Chunk (16-bit LE mono 24 kHz PCM), item id, response id.
    std::function<void(const std::string&, std::optional<std::string>, std::optional<std::string>)>
        enqueueAssistantAudio;
    std::function<void()> markAssistantResponseFinished;
    std::function<void()> stopAssistantPlayback;

    // Every member over the one service.
    static RealtimeAudioClient over(std::shared_ptr<RealtimeAudioService> service);
    static RealtimeAudioClient liveValue();
    // Inert: start gives a finished stream, the rest return at once (checkSupport reports its
    // use as unimplemented).
    static RealtimeAudioClient testValue();
};

// The user's own words in one turn, recognised on this machine: the only transcript that may
// approve a pending hand-off by voice. Both members block and belong on a task; any thread.
struct RealtimeLocalRecognitionClient {
    // Whether an on-device recognition model is installed. Without one voice approval is off
    // (a click still approves).
    std::function<bool()> isAvailable;
    // The text of mono samples in [-1, 1] at `sampleRate`. Throws when recognition fails.
    std::function<std::string(std::vector<float> samples, double sampleRate)> recognize;

    // Nothing is installed: voice approval is off.
    static RealtimeLocalRecognitionClient unavailable();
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
