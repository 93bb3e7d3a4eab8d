#include "Velto/Features/History/HistoryHandlers.h"

namespace velto::history {

namespace {

// A sync request runs what it names and reports it: the count the run handled, or its error.
// The status is read again either way (a failed run may still have sent some items), and a
// fetch shows the merged list.
template <class Run>
E syncRun(const Clients& c, bool reloadList, Run run) {
    return E::run([history = c.history, sync = c.historySync, reloadList,
                   run = std::move(run)](Send send) {
        std::int64_t count = 0;
        std::optional<std::string> failure;
        try {
            count = run(sync);
        } catch (...) {
            failure = describe(std::current_exception());
        }
        auto unsynced = history.getUnsyncedCount();
        send(Feature::syncStatusLoaded{history.getLastSyncDate(), unsynced});
        if (failure)
            send(Feature::syncFailed{*failure});
        else
            send(Feature::syncCompleted{count});
        if (reloadList) send(Feature::loadHistory{});
    });
}

}  // namespace

namespace {

// Follows the store and the sync while the window is shown: each save reads the list again,
// and the end of each sync its status (the sync keeps its date after its last save).
E observeChanges(const Clients& c) {
    auto saves = E::run([history = c.history](Send send) {
        auto changes = history.observeChanges();
        while (changes.next()) {
            if (send.isCancelled()) return;
            send(Feature::_historyChanged{});
        }
    });
    auto syncs = E::run([sync = c.historySync](Send send) {
        auto states = sync.observeSyncState();
        while (auto state = states.next()) {
            if (send.isCancelled()) return;
            if (state->kind != SyncStateData::Kind::syncing) send(Feature::loadSyncStatus{});
        }
    });
    return E::merge(std::move(saves), std::move(syncs))
        .cancellable(Feature::changeObserverId, true);
}

}  // namespace

E onAppear(const Clients& c) {
    return E::merge(
        E::concatenate(E::send(Feature::loadHistory{}), E::send(Feature::loadSyncStatus{})),
        observeChanges(c));
}

E onDisappear() { return E::cancel(Feature::changeObserverId); }

E onLoadSyncStatus(const Clients& c) {
    return E::run([history = c.history](Send send) {
                auto count = history.getUnsyncedCount();
                auto date = history.getLastSyncDate();
                send(Feature::syncStatusLoaded{date, count});
            })
        .cancellable(Feature::loadSyncStatusId, true);
}

E apply(State& s, const Feature::syncStatusLoaded& a) {
    s.lastSyncDate = a.lastSyncDate;
    s.unsyncedCount = a.unsyncedCount;
    return E::none();
}

E onSyncToCloud(State& s, const Clients& c) {
    s.isSyncing = true;
    return syncRun(c, false, [](const HistorySyncClient& sync) { return sync.uploadNow(); });
}

E onSyncFromCloud(State& s, const Clients& c) {
    s.isSyncing = true;
    return syncRun(c, true, [](const HistorySyncClient& sync) { return sync.fetchNow(); });
}

E apply(State& s, const Feature::syncCompleted& a) {
    s.isSyncing = false;
    s.lastSyncCount = a.count;
    s.syncError.reset();
    return E::none();
}

E apply(State& s, const Feature::syncFailed& a) {
    s.isSyncing = false;
    s.syncError = a.message;
    return E::none();
}

}  // namespace velto::history
