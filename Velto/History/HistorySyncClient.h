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

// The features' access to history sync (`historySyncClient`). Only the two runs that report
// their outcome (uploadNow, fetchNow) throw.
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
    // Uploads the entries the server has not received now and returns how many it accepted;
    // throws SyncError. The last sync date and pending count follow.
    std::function<std::int64_t()> uploadNow;
    // Lists the server's history now and merges it into the store; returns the count listed;
    // throws SyncError.
    std::function<std::int64_t()> fetchNow;

    static HistorySyncClient forService(std::function<HistorySyncService&()> service,
                                        std::function<HistorySyncScheduler&()> scheduler);
    static HistorySyncClient liveValue();
    // Idle, now, 3 waiting; the operations do nothing and the stream ends at once.
    static HistorySyncClient previewValue();
    static HistorySyncClient testValue() { return previewValue(); }
};

}  // namespace velto
