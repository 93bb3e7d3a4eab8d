#include "Velto/History/HistorySyncService.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "Velto/Audio/AudioSupport.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "VeltoClient/Runtime/ClientError.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/net/RequestTimeLimit.h"
#include "runtime/MainExecutor.h"
#include "runtime/Task.h"

namespace velto {

namespace Schemas = client::Components::Schemas;
using core::TranscriptionModelID;

namespace {

std::string trimmed(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

int statusOf(const client::Undocumented& u) {
    return u.statusCode;
}

}  // namespace

std::string SyncErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::serverError:
            return message ? *message : "Server error (" + std::to_string(statusCode) + ")";
        case Kind::transformationError:
            return "Data error: " + message.value_or("");
        case Kind::partialFailure:
            return "Synced " + std::to_string(succeeded) + " items, " + std::to_string(failed) +
                   " failed";
        case Kind::notAuthenticated:
            return "Sign in required to sync";
        case Kind::networkUnavailable:
            return "Network unavailable";
    }
    return "Sync failed";
}

HistorySyncService::HistorySyncService(HistoryManager& history, Options options)
    : history_(history),
      options_(std::move(options)),
      logger_(applicationLogSubsystem(), "HistorySyncService") {
    if (!options_.defaults) options_.defaults = platform::UserDefaults::standard();
    if (!options_.clock) options_.clock = rt::ContinuousClock::shared();
    if (!options_.authenticatedClient)
        options_.authenticatedClient = []() -> std::shared_ptr<const client::APIProtocol> {
            return AuthManager::shared().authenticatedClient();
        };
    if (auto stored = options_.defaults->object(lastSyncDateKey))
        if (auto* seconds = std::get_if<double>(&*stored))
            lastSyncDate_ = rt::Date::fromTimeIntervalSince1970(*seconds);
    updatePendingCount();
}

HistorySyncService& HistorySyncService::shared() {
    static HistorySyncService instance(HistoryManager::shared());
    return instance;
}

HistorySyncService::SyncState HistorySyncService::syncState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<rt::Date> HistorySyncService::lastSyncDate() const {
    std::lock_guard lock(mutex_);
    return lastSyncDate_;
}

std::size_t HistorySyncService::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pendingCount_;
}

rt::Subscription HistorySyncService::observeSyncState(
    std::function<void(const SyncState&)> observer) {
    std::lock_guard lock(mutex_);
    auto id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    std::weak_ptr<bool> alive = alive_;
    return rt::Subscription([this, alive, id] {
        if (!alive.lock()) return;
        std::lock_guard lock(mutex_);
        observers_.erase(id);
    });
}

void HistorySyncService::setState(SyncState state) {
    std::vector<std::function<void(const SyncState&)>> observers;
    {
        std::lock_guard lock(mutex_);
        state_ = state;
        for (auto& [id, o] : observers_) observers.push_back(o);
    }
    for (auto& o : observers) o(state);
}

// Holds the service's one run for a scope.
class HistorySyncService::Turn {
public:
    Turn(HistorySyncService& service, bool wait) : service_(service) {
        taken_ = service_.takeTurn(wait);
    }
    ~Turn() {
        if (taken_) service_.endTurn();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    explicit operator bool() const { return taken_; }

private:
    HistorySyncService& service_;
    bool taken_ = false;
};

bool HistorySyncService::takeTurn(bool wait) {
    std::unique_lock lock(turnMutex_);
    if (running_) {
        // The run in progress does its store work on the main thread: waiting there for it to
        // end would wait forever.
        if (!wait || rt::MainExecutor::onSharedMainThread()) return false;
        turnWaiters_.wait(lock, [&] { return !running_; });
    }
    running_ = true;
    return true;
}

void HistorySyncService::endTurn() {
    std::lock_guard lock(turnMutex_);
    running_ = false;
    turnWaiters_.wakeAll();
}

std::shared_ptr<const client::APIProtocol> HistorySyncService::client(
    const char* notAuthenticatedLog) {
    try {
        auto c = options_.authenticatedClient();
        if (c) return c;
    } catch (const std::exception&) {
    }
    logger_.error(notAuthenticatedLog);
    throw SyncError(SyncError::Kind::notAuthenticated);
}

void HistorySyncService::saveLastSyncDate() {
    auto now = options_.now ? options_.now() : rt::Date::systemNow();
    {
        std::lock_guard lock(mutex_);
        lastSyncDate_ = now;
    }
    // Only the date shown after a restart is lost when the settings take no writes (a full
    // disk): the sync itself went through.
    try {
        options_.defaults->set(lastSyncDateKey, now.timeIntervalSince1970());
    } catch (const std::exception& e) {
        logger_.error("Could not store the last sync date: " + rt::describe(e));
    }
}

void HistorySyncService::updatePendingCount() {
    std::size_t count = 0;
    try {
        count = rt::onMainActor([&] { return history_.unsyncedCount(); });
    } catch (const std::exception& e) {
        logger_.error("Failed to update pending count: " + rt::describe(e));
    }
    std::lock_guard lock(mutex_);
    pendingCount_ = count;
}

Schemas::HistoryItem HistorySyncService::toServerHistoryItem(const TranscriptionHistoryItem& item) {
    Schemas::HistoryItem s;
    s.id = item.id().uuidString();
    s.timestamp = item.timestamp().timeIntervalSince1970() * 1000.0;
    s.duration = item.duration();
    s.modelId = TranscriptionModelID::canonical(trimmed(item.modelId().value_or("")));
    s.modelName = item.modelName();
    s.provider = item.modelProvider();
    s.runtime = TranscriptionModelID::isLocal(s.modelId)
                    ? Schemas::HistoryItem::RuntimePayload::local
                    : Schemas::HistoryItem::RuntimePayload::cloud;
    s.language = item.get(TranscriptionHistoryItem::Keys::language);
    s.confidence = item.get(TranscriptionHistoryItem::Keys::confidence);
    s.isFavorite = item.isFavorite();
    s.tags = item.tags();
    return s;
}

std::int64_t HistorySyncService::uploadUnsyncedItems() {
    // After a run in progress: what it sent is marked synced by then and is not sent again.
    Turn turn(*this, true);
    if (!turn) {
        logger_.info("Sync already in progress, skipping");
        return 0;
    }
    // A state left at syncing, by a failure or by entries none of which may be sent, would have
    // every later full sync taken for a run in progress and skipped. Settled before the turn
    // passes on: an upload waiting for it may find nothing to send and change no state.
    const auto settle = [this] {
        if (syncState().kind == SyncState::Kind::syncing) setState(SyncState{});
    };
    try {
        const auto count = upload().count;
        settle();
        return count;
    } catch (...) {
        settle();
        throw;
    }
}

// Calls `each` on the main thread with consecutive slices of `all` of the store's write batch,
// one turn of the main thread each: what waits there (a shortcut, the tray) is handled after one
// slice, not after the whole list.
template <class T, class F>
void HistorySyncService::forEachBatchOnTheMainThread(const std::vector<T>& all, F&& each) {
    const auto batch = rt::onMainActor([&] { return history_.writeBatchSize(); });
    std::vector<T> slice;
    for (std::size_t begin = 0; begin < all.size(); begin += batch) {
        const auto end = std::min(all.size(), begin + batch);
        slice.assign(all.begin() + static_cast<std::ptrdiff_t>(begin),
                     all.begin() + static_cast<std::ptrdiff_t>(end));
        rt::onMainActor([&] { each(slice); });
    }
}

HistorySyncService::Upload HistorySyncService::upload() {
    logger_.info("Starting upload sync to cloud");
    auto api = client("Not authenticated for sync");
    // Read and encoded here, on a context of the sync's own: the whole read in one main-thread
    // turn held a shortcut or the tray for seconds with a long unsynced history.
    std::size_t unsyncedCount = 0;
    Schemas::HistorySyncRequest body;
    std::vector<rt::Uuid> selected;
    {
        std::vector<HistoryItemPtr> unsynced;
        try {
            unsynced = history_.readUnsyncedItems();
        } catch (const std::exception& e) {
            logger_.error("Failed to fetch unsynced items: " + rt::describe(e));
            throw SyncError::transformation("Failed to fetch local items");
        }
        unsyncedCount = unsynced.size();
        for (auto& item : unsynced) {
            auto id = trimmed(item->modelId().value_or(""));
            if (id.empty() || !TranscriptionModelID::isNamespaced(id)) {
                logger_.error(
                    "Skipping unsynced history item missing canonical model ID during sync: id=" +
                    item->id().uuidString() + " modelName=" + item->modelName() +
                    " provider=" + item->modelProvider());
                continue;
            }
            body.items.push_back(toServerHistoryItem(*item));
            selected.push_back(item->id());
        }
    }
    if (unsyncedCount == 0) {
        logger_.info("No items to sync");
        return {};
    }
    logger_.info("Found " + std::to_string(unsyncedCount) + " items to sync");
    setState(SyncState::syncing(0.3));
    if (selected.empty()) {
        logger_.error("No syncable history items after filtering invalid model IDs");
        updatePendingCount();
        return {};
    }
    setState(SyncState::syncing(0.5));
    // What was sent of each entry: one edited or deleted since it was read is not marked synced
    // (the server has its former content), so the next sync offers it again.
    std::unordered_multimap<rt::Uuid, Schemas::HistoryItem> sent;
    sent.reserve(selected.size());
    for (std::size_t i = 0; i < selected.size(); ++i) sent.emplace(selected[i], body.items[i]);
    auto asSent = [&](const TranscriptionHistoryItem& row) {
        if (row.isSynced()) return true;
        auto [begin, end] = sent.equal_range(row.id());
        if (begin == end) return false;
        const auto now = toServerHistoryItem(row);
        return std::any_of(begin, end, [&](const auto& entry) { return entry.second == now; });
    };
    try {
        client::Operations::History_sync::Input input;
        input.body = client::Operations::History_sync::Input::Body{std::move(body)};
        auto output = platform::withinTimeLimit(*options_.clock, requestTimeLimit,
                                                 [&] { return api->history_sync(input); });
        if (auto* u = std::get_if<client::Undocumented>(&output.value)) {
            if (statusOf(*u) == 401) {
                logger_.error("Unauthorized (401)");
                throw SyncError(SyncError::Kind::notAuthenticated);
            }
            logger_.error("Unexpected status code: " + std::to_string(statusOf(*u)));
            throw SyncError::server(statusOf(*u));
        }
        auto& reply = output.ok().body.json;
        if (!reply.success) {
            logger_.error("The server refused the sync; no item is marked synced");
            updatePendingCount();
            throw SyncError::server(200, "The server did not accept the sync");
        }
        double raw = reply.count;
        std::int64_t count =
            std::isfinite(raw) && raw >= 0 && raw < 9.0e18 ? static_cast<std::int64_t>(raw) : 0;
        // The reply says how many entries the server took, not which: only a reply that took
        // every one of them lets them be marked; otherwise all stay unsynced and are offered
        // again (the server keeps one entry per id, so a resend does no harm).
        if (count >= static_cast<std::int64_t>(selected.size())) {
            forEachBatchOnTheMainThread(selected, [&](const std::vector<rt::Uuid>& slice) {
                history_.markItemsSynced(slice, asSent);
            });
        } else {
            logger_.error("The server accepted " + std::to_string(count) + " of " +
                          std::to_string(selected.size()) + " items; none is marked synced");
            updatePendingCount();
            auto e = SyncError(SyncError::Kind::partialFailure);
            e.succeeded =
                static_cast<int>(std::min<std::int64_t>(count, std::numeric_limits<int>::max()));
            e.failed = static_cast<int>(selected.size()) -
                       std::min(e.succeeded, static_cast<int>(selected.size()));
            throw e;
        }
        setState(SyncState::syncing(1.0));
        saveLastSyncDate();
        updatePendingCount();
        logger_.info("Successfully synced " + std::to_string(count) + " items to cloud");
        setState(SyncState::success(count));
        return {count, std::move(selected)};
    } catch (const SyncError&) {
        throw;
    } catch (const std::exception& e) {
        logger_.error("Sync upload failed: " + rt::describe(e));
        throw SyncError::server(0, client::readableDescription(e));
    }
}

std::vector<Schemas::HistoryItem> HistorySyncService::fetchFromCloud() {
    logger_.info("Fetching history from cloud");
    auto api = client("Not authenticated for fetch");
    {
        std::lock_guard lock(mutex_);
        listedBy_ = api;
    }
    try {
        auto output = platform::withinTimeLimit(
            *options_.clock, requestTimeLimit,
            [&] { return api->history_list(client::Operations::History_list::Input{}); });
        if (auto* u = std::get_if<client::Undocumented>(&output.value)) {
            if (statusOf(*u) == 401) {
                logger_.error("Unauthorized (401)");
                throw SyncError(SyncError::Kind::notAuthenticated);
            }
            logger_.error("Unexpected status code: " + std::to_string(statusOf(*u)));
            throw SyncError::server(statusOf(*u));
        }
        auto items = std::move(
            std::get<client::Operations::History_list::Output::Ok>(output.value).body.json);
        logger_.info("Fetched " + std::to_string(items.size()) + " items from cloud");
        return items;
    } catch (const SyncError&) {
        throw;
    } catch (const std::exception& e) {
        logger_.error("Fetch from cloud failed: " + rt::describe(e));
        throw SyncError::server(0, client::readableDescription(e));
    }
}

void HistorySyncService::mergeCloudItems(const std::vector<Schemas::HistoryItem>& items) {
    logger_.info("Merging " + std::to_string(items.size()) + " cloud items into local storage");
    try {
        // The list is the server's whole history (it names no page). The account is checked on the main thread, where it signs out, before each batch:
        // a former account's list is not shown to whoever is signed in now.
        forEachBatchOnTheMainThread(items, [&](const std::vector<Schemas::HistoryItem>& slice) {
            if (!listedAccountIsCurrent()) {
                logger_.error("The account ended during the sync; its list is not merged");
                throw SyncError(SyncError::Kind::notAuthenticated);
            }
            history_.mergeFromCloud(slice);
        });
    } catch (const SyncError&) {
        throw;
    } catch (const std::exception& e) {
        logger_.error("Merge failed: " + rt::describe(e));
        throw SyncError::transformation("Failed to merge cloud data");
    }
    logger_.info("Successfully merged cloud metadata");
}

bool HistorySyncService::listedAccountIsCurrent() {
    std::optional<std::weak_ptr<const client::APIProtocol>> listedBy;
    {
        std::lock_guard lock(mutex_);
        listedBy = listedBy_;
    }
    if (!listedBy) return true;  // a list not fetched here
    auto listed = listedBy->lock();
    if (!listed) return false;
    try {
        return options_.authenticatedClient() == listed;
    } catch (const std::exception&) {
        return false;
    }
}

void HistorySyncService::settleAfterFailedUpload() {
    Turn turn(*this, false);
    if (turn && syncState().kind == SyncState::Kind::syncing) setState(SyncState{});
}

void HistorySyncService::performFullSync() {
    Turn turn(*this, false);
    if (!turn || syncState().kind == SyncState::Kind::syncing) {
        logger_.info("Sync already in progress, skipping");
        return;
    }
    logger_.info("Starting full sync");
    setState(SyncState::syncing(0.0));
    setState(SyncState::syncing(0.1));
    try {
        auto uploaded = upload();
        setState(SyncState::syncing(0.5));
        std::size_t listed = 0;
        std::size_t synced = 0;
        {
            // The server's list lives only for the merge, which writes it in batches.
            auto items = fetchFromCloud();
            listed = items.size();
            setState(SyncState::syncing(0.8));
            mergeCloudItems(items);
            // An uploaded item comes back in the list: it is one item synced, not two.
            std::unordered_set<rt::Uuid> listedIds;
            for (const auto& item : items)
                if (auto id = rt::Uuid::parse(item.id)) listedIds.insert(*id);
            synced = listed + static_cast<std::size_t>(std::count_if(
                                  uploaded.accepted.begin(), uploaded.accepted.end(),
                                  [&](const rt::Uuid& id) { return !listedIds.contains(id); }));
        }
        setState(SyncState::syncing(1.0));
        saveLastSyncDate();
        updatePendingCount();
        logger_.info("Full sync completed: uploaded " + std::to_string(uploaded.count) +
                     ", downloaded " + std::to_string(listed));
        setState(SyncState::success(static_cast<std::int64_t>(synced)));
    } catch (const std::exception& e) {
        auto text = rt::describe(e);
        logger_.error("Full sync failed: " + text);
        setState(SyncState::error(text));
    }
}

}  // namespace velto
