#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "Velto/History/HistorySyncScheduler.h"
#include "Velto/History/HistorySyncService.h"
#include "runtime/AsyncStream.h"
#include "runtime/Subscription.h"

namespace velto {

// The history sync's state as the features see it.
using SyncStateData = HistorySyncState;

// The features' access to history sync (`historySyncClient`). No operation throws.
struct HistorySyncClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "historySyncClient";

    std::function<SyncStateData()> getSyncState;
    std::function<std::optional<rt::Date>()> getLastSyncDate;
    std::function<std::int64_t()> getPendingCount;
    std::function<void()> syncNow;
    // Every change of the state, unbuffered in count; ends when the consumer stops.
    std::function<rt::AsyncStream<SyncStateData>()> observeSyncState;
    std::function<void()> startPeriodicSync;
    std::function<void()> performFullSync;

    static HistorySyncClient forService(std::function<HistorySyncService&()> service,
                                        std::function<HistorySyncScheduler&()> scheduler);
    static HistorySyncClient liveValue();
    // Idle, now, 3 waiting; the operations do nothing and the stream ends at once.
    static HistorySyncClient previewValue();
    static HistorySyncClient testValue() { return previewValue(); }
};

}  // namespace velto
