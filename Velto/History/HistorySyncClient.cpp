/*
 * Builds the table of functions through which features reach history sync, either bound to a
 * service and scheduler or filled with fixed preview answers. The bound functions ask their
 * provider for the object on each call, so building a client creates neither. State, dates and
 * counts come from the service, manual and periodic starts go through the scheduler, and state
 * changes are turned from observer callbacks into a stream.
 */
#include "Velto/History/HistorySyncClient.h"

namespace velto {

HistorySyncClient HistorySyncClient::forService(std::function<HistorySyncService&()> service,
                                                std::function<HistorySyncScheduler&()> scheduler) {
    HistorySyncClient c;
    c.getSyncState = [service] { return service().syncState(); };
    c.getLastSyncDate = [service] { return service().lastSyncDate(); };
    c.getPendingCount = [service] { return static_cast<std::int64_t>(service().pendingCount()); };
    c.syncNow = [scheduler] { scheduler().triggerManualSync(); };
    c.observeSyncState = [service] {
        auto [stream, continuation] = rt::AsyncStream<SyncStateData>::makeStream();
        // Shared by the observer and the termination handler, so the subscription and the last
        // state seen outlive this call.
        struct Holder {
            std::mutex mutex;
            std::optional<SyncStateData> last;
            rt::Subscription subscription;
        };
        auto holder = std::make_shared<Holder>();
        // The state at subscription is only remembered, not yielded: a consumer that needs it
        // calls getSyncState.
        holder->last = service().syncState();
        holder->subscription =
            service().observeSyncState([holder, continuation](const SyncStateData& s) {
                // Comparing, remembering and yielding under one lock keeps two threads that report
                // the same state from both yielding it.
                std::lock_guard lock(holder->mutex);
                if (holder->last == s) return;
                holder->last = s;
                continuation.yield(s);
            });
        continuation.onTermination([holder](rt::StreamTermination) {
            std::lock_guard lock(holder->mutex);
            // The registered observer holds the holder, which holds the subscription; dropping the
            // subscription here breaks that circle.
            holder->subscription = {};
        });
        return stream;
    };
    c.startPeriodicSync = [scheduler] { scheduler().startPeriodicSync(); };
    c.performFullSync = [service] { service().performFullSync(); };
    c.uploadNow = [service] {
        auto& s = service();
        try {
            auto uploaded = s.uploadUnsyncedItems();
            // Needed here as well, because an upload that finds nothing to send returns before it
            // stores the date.
            s.saveLastSyncDate();
            s.updatePendingCount();
            return uploaded;
        } catch (...) {
            // A state left at syncing would make later full syncs skip themselves. The caller
            // still gets the original error.
            s.settleAfterFailedUpload();
            throw;
        }
    };
    c.fetchNow = [service] {
        auto& s = service();
        auto items = s.fetchFromCloud();
        // A failed fetch or merge throws past the lines below, so the date moves only after a
        // complete merge. The result counts entries listed, not changed: 40 listed and already
        // stored still give 40.
        s.mergeCloudItems(items);
        s.saveLastSyncDate();
        s.updatePendingCount();
        return static_cast<std::int64_t>(items.size());
    };
    return c;
}

HistorySyncClient HistorySyncClient::liveValue() {
    return forService([]() -> HistorySyncService& { return HistorySyncService::shared(); },
                      []() -> HistorySyncScheduler& { return HistorySyncScheduler::shared(); });
}

// Every function is filled, since calling an empty std::function throws.
HistorySyncClient HistorySyncClient::previewValue() {
    HistorySyncClient c;
    c.getSyncState = [] { return SyncStateData{}; };
    c.getLastSyncDate = [] { return std::optional(rt::Date::systemNow()); };
    c.getPendingCount = [] { return std::int64_t{3}; };
    c.syncNow = [] {};
    c.observeSyncState = [] { return rt::AsyncStream<SyncStateData>::finished(); };
    c.startPeriodicSync = [] {};
    c.performFullSync = [] {};
    c.uploadNow = [] { return std::int64_t{0}; };
    c.fetchNow = [] { return std::int64_t{0}; };
    return c;
}

}  // namespace velto
