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

E onAppear() {
    return E::concatenate(E::send(Feature::loadHistory{}), E::send(Feature::loadSyncStatus{}));
}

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
