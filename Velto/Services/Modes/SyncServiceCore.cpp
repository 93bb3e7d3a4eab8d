/*
 * Runs the shared part of a queue sync: it claims the run, walks the due changes one by one,
 * refreshes the local copies and publishes the outcome to observers. A run enters through
 * beginRun(), goes through sendAll() with callbacks given by the queue's owner, and ends when its
 * guard calls endRun(). State, observers, the last sync date and the running flag share one mutex,
 * which is released before any observer or settings write. The account checks at the end decide
 * whether a client obtained earlier may still be used.
 */
#include "Velto/Services/Modes/SyncServiceCore.h"

#include <stdexcept>
#include <vector>

#include "Velto/Services/Auth/AuthError.h"
#include "Velto/Services/Auth/AuthManager.h"
#include "VeltoClient/Runtime/ClientError.h"
#include "platform/defaults/UserDefaults.h"

namespace velto {

SyncServiceCore::SyncServiceCore(std::string category, std::string_view lastSyncDateKey,
                                 std::string operations, Options options)
    : options_(std::move(options)),
      logger_(platform::UserDefaults::standardDomain(), std::move(category)),
      lastSyncDateKey_(lastSyncDateKey),
      operations_(std::move(operations)) {
    if (!options_.executor) options_.executor = rt::MainExecutor::shared();
    if (!options_.executor) throw std::logic_error("A sync service needs a main executor");
    if (!options_.isConnected) options_.isConnected = [] { return true; };
    // Filled in before the client below: the choice depends on whether the caller gave a client,
    // and once the default client is set that can no longer be told.
    if (!options_.accountId)
        options_.accountId = defaultAccountId(static_cast<bool>(options_.authenticatedClient));
    if (!options_.authenticatedClient)
        options_.authenticatedClient = []() -> std::shared_ptr<const client::APIProtocol> {
            // Looked up at each call and not kept, so a sign-in after construction is picked up.
            return AuthManager::shared().authenticatedClient();
        };
    if (!options_.defaults) options_.defaults = platform::UserDefaults::standard();
    // The clock, not the executor: a sync still running at quit may outlive the executor.
    if (!options_.now)
        options_.now = [clock = options_.executor->clockPtr()] { return clock->wallNow(); };
    // A missing value, or one stored as something other than a double, leaves the date empty.
    if (auto stored = options_.defaults->object(lastSyncDateKey_))
        if (auto* seconds = std::get_if<double>(&*stored))
            lastSyncDate_ = rt::Date::fromTimeIntervalSince1970(*seconds);
}

std::function<std::optional<std::string>()> SyncServiceCore::defaultAccountId(bool ownClient) {
    if (ownClient) return [] { return std::optional<std::string>(); };
    // Asked at every change: it does not make the account manager, and without one nobody is
    // signed in.
    return [] {
        auto* manager = AuthManager::sharedIfMade();
        return manager ? manager->accountId() : std::nullopt;
    };
}

SyncServiceCore::~SyncServiceCore() {
    std::lock_guard lock(mutex_);
    *alive_ = false;
}

SyncServiceCore::SyncState SyncServiceCore::syncState() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<rt::Date> SyncServiceCore::lastSyncDate() const {
    std::lock_guard lock(mutex_);
    return lastSyncDate_;
}

rt::Subscription SyncServiceCore::observeSyncState(std::function<void(const SyncState&)> observer) {
    std::lock_guard lock(mutex_);
    // Ids only count up, so ending an old subscription cannot remove a newer observer.
    const auto id = nextObserver_++;
    observers_.emplace(id, std::move(observer));
    std::weak_ptr<bool> alive = alive_;
    return rt::Subscription([this, alive, id] {
        // The subscription holds no ownership: ended after the service is gone, it finds the
        // pointer expired and touches neither the mutex nor the map.
        auto a = alive.lock();
        if (!a) return;
        std::lock_guard lock(mutex_);
        if (*a) observers_.erase(id);
    });
}

void SyncServiceCore::saveLastSyncDate() {
    const auto date = now();
    {
        std::lock_guard lock(mutex_);
        lastSyncDate_ = date;
    }
    // Only the date shown after a restart is lost when the settings take no writes (a full
    // disk): what was sent went through.
    try {
        options_.defaults->set(lastSyncDateKey_, date.timeIntervalSince1970());
    } catch (const std::exception& e) {
        logger_.error("Could not store the last sync date: " + rt::describe(e));
    }
}

void SyncServiceCore::connectionRestored() {
    // Only the count hops to the main thread; the run itself stays on the calling thread, as it
    // blocks while the server answers.
    const auto count = onMain([&] { return queuedCount(); });
    if (count == 0) return;
    logger_.info("Connection restored - processing pending " + operations_);
    processPendingOperations();
}

void SyncServiceCore::sendAll(std::size_t pending, std::size_t ready,
                              const std::function<Sent(std::size_t)>& send,
                              const std::function<void(bool)>& setProcessing) {
    if (ready == 0) {
        if (pending > 0)
            logger_.info("All " + std::to_string(pending) + " operations in backoff period");
        else
            logger_.debug("No pending operations");
        // With nothing to send the refresh still runs, but no success is published and the last
        // sync date is not saved here.
        refreshCache();
        return;
    }
    logger_.info("Processing " + std::to_string(ready) + " pending " + operations_ + " (" +
                 std::to_string(pending - ready) + " in backoff)");
    setProcessing(true);
    int succeeded = 0, failures = 0, conflicts = 0, held = 0;
    const int total = static_cast<int>(ready);
    for (int i = 0; i < total; ++i) {
        // Positions shown are one-based: three ready changes publish 1 of 3, 2 of 3 and 3 of 3,
        // each before its send.
        setState(SyncState::processing(i + 1, total));
        switch (send(static_cast<std::size_t>(i))) {
            case Sent::done:
                ++succeeded;
                break;
            case Sent::failed:
                ++failures;
                break;
            case Sent::conflict:
                ++conflicts;
                break;
            case Sent::held:
                ++held;
                break;
        }
    }
    setProcessing(false);
    // Refreshing comes after the last send, so that the server's list can already hold what this
    // run sent.
    refreshCache();
    // A refresh that failed after every change went through leaves its own error showing.
    const bool refreshFailed = syncState().kind == SyncState::Kind::error;
    // Held changes do not spoil a run: two done and one held still save the date and publish a
    // success of 2.
    if (failures == 0 && conflicts == 0) {
        saveLastSyncDate();
        if (!refreshFailed) setState(SyncState::success(succeeded));
    } else {
        // Two failures and one conflict give "2 operations failed, 1 conflicts unresolved". This
        // replaces an error the refresh may have left in the state.
        std::string message;
        if (failures > 0) message = std::to_string(failures) + " operations failed";
        if (conflicts > 0)
            message +=
                (message.empty() ? "" : ", ") + std::to_string(conflicts) + " conflicts unresolved";
        setState(SyncState::error(std::move(message)));
    }
    logger_.info("Queue processing complete: " + std::to_string(succeeded) + " succeeded, " +
                 std::to_string(failures) + " failed, " + std::to_string(conflicts) +
                 " in conflict" +
                 (held > 0 ? ", " + std::to_string(held) + " held for another account" : ""));
}

bool SyncServiceCore::beginRun() {
    {
        std::lock_guard lock(mutex_);
        // Test and claim happen under one lock, so two threads cannot both start. The caller makes
        // its RunGuard only after true, so a refused run never clears the flag of the one in
        // progress.
        if (!running_ && !state_.isRunning()) {
            running_ = true;
            return true;
        }
    }
    logger_.info("Sync already in progress");
    return false;
}

void SyncServiceCore::endRun() {
    std::lock_guard lock(mutex_);
    running_ = false;
}

void SyncServiceCore::setState(SyncState state) {
    std::vector<std::function<void(const SyncState&)>> observers;
    {
        std::lock_guard lock(mutex_);
        state_ = state;
        // Copied so the calls happen without the lock: the mutex is not recursive, and an observer
        // that reads syncState() or ends its subscription would deadlock. One removed during the
        // loop may still get this state.
        for (auto& [id, o] : observers_) observers.push_back(o);
    }
    for (auto& o : observers) o(state);
}

void SyncServiceCore::settleRefresh() {
    // An error set by a failed refresh is therefore kept for sendAll() to find.
    if (syncState().kind == SyncState::Kind::refreshing) setState(SyncState::idle());
}

void SyncServiceCore::refreshFailed(int statusCode) {
    logger_.error("Failed to refresh cache: " + std::to_string(statusCode));
    setState(SyncState::error("Refresh failed: " + serverErrorText(statusCode)));
}

void SyncServiceCore::refreshFailed(const std::exception& e) {
    logger_.error("Cache refresh error: " + rt::describe(e));
    setState(SyncState::error("Refresh failed: " + client::readableDescription(e)));
}

void SyncServiceCore::listMissedAcknowledged(std::size_t count) {
    if (count == 0) return;
    logger_.error("The server's list lacks " + std::to_string(count) +
                  " changes it accepted - keeping the local copies");
    setState(SyncState::error(std::to_string(count) + " changes missing from the server's list"));
}

std::string SyncServiceCore::serverErrorText(int statusCode) {
    return "Server error (" + std::to_string(statusCode) + ")";
}

std::shared_ptr<const client::APIProtocol> SyncServiceCore::authenticatedClient() const {
    auto c = options_.authenticatedClient();
    // A null client becomes the same error as being signed out, so callers handle one case, and
    // isSignedOut() recognises it.
    if (!c) throw AuthError(AuthError::Kind::notAuthenticated);
    return c;
}

bool SyncServiceCore::stillSignedInAs(const std::shared_ptr<const client::APIProtocol>& api) const {
    try {
        // Each sign-in hands out a client of its own.
        return options_.authenticatedClient() == api;
    } catch (const std::exception&) {
        return false;
    }
}

bool SyncServiceCore::maySendUnder(const std::optional<std::string>& account,
                                   const std::shared_ptr<const client::APIProtocol>& api) const {
    // Read between two looks at the client: the account manager changes both at once.
    const auto current = accountId();
    // If the account switches just before the id is read, the id is the new one but `api` no
    // longer matches, and the answer is no. Checking the client first would let a switch slip in
    // between.
    if (!stillSignedInAs(api)) return false;
    // A change with no account passes for anyone; one made under an account fails when no id is
    // known, since an empty optional equals no string.
    return !account || account == current;
}

bool SyncServiceCore::isSignedOut(const std::exception& e) {
    // The cast yields null for other error types, so a plain network error is not taken for a
    // sign-out and counts towards the retries.
    auto* auth = dynamic_cast<const AuthError*>(&e);
    return auth && (auth->kind == AuthError::Kind::notAuthenticated ||
                    auth->kind == AuthError::Kind::sessionExpired);
}

}  // namespace velto
