#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Velto/Services/Modes/ModesSyncState.h"
#include "runtime/AsyncStream.h"
#include "runtime/Date.h"

namespace velto {

class VocabularySyncService;
class VocabularySyncScheduler;

// The vocabulary sync's state as the features see it.
using VocabSyncStateData = ModesSyncState;

// The features' access to vocabulary sync (`vocabularySyncClient`). No operation throws.
struct VocabularySyncClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "vocabularySyncClient";

    std::function<VocabSyncStateData()> getSyncState;
    std::function<std::optional<rt::Date>()> getLastSyncDate;
    // One drain now; returns when it has ended.
    std::function<void()> syncNow;
    // The current state, then every change of it, each once; ends when the consumer stops.
    std::function<rt::AsyncStream<VocabSyncStateData>()> observeSyncState;
    std::function<void()> startPeriodicSync;
    std::function<void()> performSync;

    // Over the given service and scheduler (each read at every call).
    static VocabularySyncClient forService(
        std::function<std::shared_ptr<VocabularySyncService>()> service,
        std::function<VocabularySyncScheduler&()> scheduler);
    // Over the application's installed modes services.
    static VocabularySyncClient liveValue();
    // Idle, last synced now; the operations do nothing and the stream ends at once.
    static VocabularySyncClient previewValue();
    // As the preview, without a last sync date.
    static VocabularySyncClient testValue();
};

}  // namespace velto
