#include "Velto/Services/Realtime/RealtimeClients.h"

#include "Velto/Services/Realtime/RealtimeAudioService.h"

#include <mutex>

namespace velto {

namespace {

// One slot for each Client type, created on first use. get() returns a copy, so the mutex is
// released before any member of the client is called; a member may therefore take long or install
// another client without blocking on this lock.
template <class Client>
struct LiveSlot {
    std::mutex mutex;
    std::optional<Client> value;
    static LiveSlot& shared() {
        static LiveSlot slot;
        return slot;
    }
    std::optional<Client> get() {
        std::lock_guard lock(mutex);
        return value;
    }
    void set(std::optional<Client> c) {
        std::lock_guard lock(mutex);
        value = std::move(c);
    }
};

}  // namespace

RealtimeConversationClient RealtimeConversationClient::unimplemented() {
    using rt::unimplemented;
    // connect has to return a stream, so it is also given an already finished one: a caller that
    // reads on sees the end at once instead of waiting.
    return {
        .connect = unimplemented<rt::AsyncStream<RealtimeConversationEvent>(
            RealtimeConversationConnectConfig)>("RealtimeConversationClient.connect",
                                                rt::AsyncStream<RealtimeConversationEvent>::finished()),
        .disconnect = unimplemented<void()>("RealtimeConversationClient.disconnect"),
        .refreshContext =
            unimplemented<void(core::CapturedContext)>("RealtimeConversationClient.refreshContext"),
        .beginUserTurn = unimplemented<void()>("RealtimeConversationClient.beginUserTurn"),
        .endUserTurn = unimplemented<void()>("RealtimeConversationClient.endUserTurn"),
        .approveHandoff = unimplemented<void(RealtimeInsertionResult::Outcome)>(
            "RealtimeConversationClient.approveHandoff"),
        .rejectHandoff = unimplemented<void()>("RealtimeConversationClient.rejectHandoff"),
        .cancelAssistantResponse =
            unimplemented<void()>("RealtimeConversationClient.cancelAssistantResponse"),
    };
}

// The live clients below forward each call to the client installed at that moment, not at the
// time of the lookup: the conversation feature takes its clients when the application's store is
// made, before the service and the panel are installed, and kept the stand-ins (no panel, every
// connect refused as not signed in).
namespace {
template <class Client>
Client installedOr(Client (*standIn)()) {
    if (auto c = LiveSlot<Client>::shared().get()) return *c;
    return standIn();
}

RealtimeConversationClient conversationStandIn() {
    return {
        .connect = [](RealtimeConversationConnectConfig) -> rt::AsyncStream<RealtimeConversationEvent> {
            // Thrown rather than answered with an empty stream, so the caller learns that no
            // conversation was opened.
            throw RealtimeConversationClientError(
                RealtimeConversationClientError::Kind::notAuthenticated);
        },
        .disconnect = [] {},
        .refreshContext = [](core::CapturedContext) {},
        .beginUserTurn = [] {},
        .endUserTurn = [] {},
        .approveHandoff = [](RealtimeInsertionResult::Outcome) {},
        .rejectHandoff = [] {},
        .cancelAssistantResponse = [] {},
    };
}

// Both members answer without touching another application: insert reports clipboardFallback as
// its outcome, and activateApplication reports that none was found.
RealtimeInsertionClient insertionStandIn() {
    return {.insert = [](PendingRealtimeHandoff) {
                return RealtimeInsertionResult{RealtimeInsertionResult::Outcome::clipboardFallback};
            },
            .activateApplication = [](std::string) { return false; }};
}
}  // namespace

RealtimeConversationClient RealtimeConversationClient::liveValue() {
    // Captured by each member and run at call time, so a connect before the install throws
    // notAuthenticated and one after it reaches the service. The client it returns is a temporary
    // copy that lives to the end of the forwarding call; an installLiveValue() during that call
    // does not destroy the functions being run.
    auto now = [] { return installedOr(&conversationStandIn); };
    return {
        .connect = [now](RealtimeConversationConnectConfig config) {
            return now().connect(std::move(config));
        },
        .disconnect = [now] { now().disconnect(); },
        .refreshContext = [now](core::CapturedContext c) { now().refreshContext(std::move(c)); },
        .beginUserTurn = [now] { now().beginUserTurn(); },
        .endUserTurn = [now] { now().endUserTurn(); },
        .approveHandoff = [now](RealtimeInsertionResult::Outcome o) { now().approveHandoff(o); },
        .rejectHandoff = [now] { now().rejectHandoff(); },
        .cancelAssistantResponse = [now] { now().cancelAssistantResponse(); },
    };
}

void RealtimeConversationClient::installLiveValue(std::optional<RealtimeConversationClient> c) {
    LiveSlot<RealtimeConversationClient>::shared().set(std::move(c));
}

// Each member holds its own shared reference, so the service lives at least as long as any copy of
// this client. service must not be null, since the members dereference it unchecked.
RealtimeAudioClient RealtimeAudioClient::over(std::shared_ptr<RealtimeAudioService> service) {
    return {
        .checkSupport = [service] { service->checkSupport(); },
        .start = [service] { return service->start(); },
        .beginUserTurn = [service] { service->beginUserTurn(); },
        .endUserTurn = [service] { service->endUserTurn(); },
        .stop = [service] { service->stop(); },
        .enqueueAssistantAudio =
            [service](const std::string& pcm, std::optional<std::string> itemId,
                      std::optional<std::string> responseId) {
                service->enqueueAssistantAudio(pcm, std::move(itemId), std::move(responseId));
            },
        .markAssistantResponseFinished = [service] { service->markAssistantResponseFinished(); },
        .stopAssistantPlayback = [service] { service->stopAssistantPlayback(); },
    };
}

// The first call creates the process-wide service. That alone opens no device, as the engine is
// made only in start.
RealtimeAudioClient RealtimeAudioClient::liveValue() {
    return over(RealtimeAudioService::shared());
}

RealtimeAudioClient RealtimeAudioClient::testValue() {
    return {
        .checkSupport = rt::unimplemented<void()>("RealtimeAudioClient.checkSupport"),
        .start = [] { return rt::AsyncStream<RealtimeAudioEvent>::finished(); },
        .beginUserTurn = [] {},
        .endUserTurn = [] {},
        .stop = [] {},
        .enqueueAssistantAudio = [](const std::string&, std::optional<std::string>,
                                    std::optional<std::string>) {},
        .markAssistantResponseFinished = [] {},
        .stopAssistantPlayback = [] {},
    };
}

// recognize throws instead of returning an empty text, so a caller that skipped isAvailable sees a
// failure and not a silent turn.
RealtimeLocalRecognitionClient RealtimeLocalRecognitionClient::unavailable() {
    return {.isAvailable = [] { return false; },
            .recognize = [](std::vector<float>, double) -> std::string {
                throw rt::GenericError("No on-device recognition model is installed.");
            }};
}

RealtimeInsertionClient RealtimeInsertionClient::liveValue() {
    auto now = [] { return installedOr(&insertionStandIn); };
    return {.insert = [now](PendingRealtimeHandoff h) { return now().insert(std::move(h)); },
            .activateApplication =
                [now](std::string id) { return now().activateApplication(std::move(id)); }};
}
RealtimeInsertionClient RealtimeInsertionClient::testValue() {
    return {.insert = rt::unimplemented<RealtimeInsertionResult(PendingRealtimeHandoff)>(
                "RealtimeInsertionClient.insert", RealtimeInsertionResult{}),
            .activateApplication = rt::unimplemented<bool(std::string)>(
                "RealtimeInsertionClient.activateApplication", false)};
}
void RealtimeInsertionClient::installLiveValue(std::optional<RealtimeInsertionClient> c) {
    LiveSlot<RealtimeInsertionClient>::shared().set(std::move(c));
}

RealtimeWindowClient RealtimeWindowClient::noop() {
    return {.show = [] {}, .hide = [](bool) {}};
}
RealtimeWindowClient RealtimeWindowClient::liveValue() {
    auto now = [] { return installedOr(&RealtimeWindowClient::noop); };
    return {.show = [now] { now().show(); }, .hide = [now](bool animated) { now().hide(animated); }};
}
RealtimeWindowClient RealtimeWindowClient::testValue() {
    return {.show = rt::unimplemented<void()>("RealtimeWindowClient.show"),
            .hide = rt::unimplemented<void(bool)>("RealtimeWindowClient.hide")};
}
void RealtimeWindowClient::installLiveValue(std::optional<RealtimeWindowClient> c) {
    LiveSlot<RealtimeWindowClient>::shared().set(std::move(c));
}

}  // namespace velto
