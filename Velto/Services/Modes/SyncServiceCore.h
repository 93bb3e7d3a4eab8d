#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/Services/Modes/ModesSyncState.h"
#include "VeltoClient/Generated/Client.h"
#include "platform/net/RequestTimeLimit.h"
#include "runtime/Date.h"
#include "runtime/EpochMilliseconds.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Subscription.h"
#include "runtime/Task.h"

namespace velto {

// The server's times are milliseconds since 1970; one beyond the year 9999 (or before the
// year 1) is refused.
inline std::optional<rt::Date> dateFromServerMilliseconds(double ms) {
    return rt::dateFromMillisecondsSince1970(ms);
}

// What the custom-mode and vocabulary sync services share: the published state, the last sync
// date in the user defaults, the guard against overlapping runs, the run over the queue, and the
// hop to the main thread for every touch of a store (a run itself may go on any thread and blocks
// while the server answers).
class SyncServiceCore {
public:
    using SyncState = ModesSyncState;
    struct Options {
        rt::MainExecutor* executor = nullptr;  // MainExecutor::shared() when null
        std::function<bool()> isConnected;     // always connected when null
        // The signed-in account's server client; throws without one (the account manager's
        // when null).
        std::function<std::shared_ptr<const client::APIProtocol>()> authenticatedClient;
        // The signed-in user's id, none while signed out: a queued change goes out only under
        // the account it was made under. The account manager's when both are null; with a
        // client of its own and no id, every change goes to whoever is signed in.
        std::function<std::optional<std::string>()> accountId;
        std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
        std::function<rt::Date()> now;                  // the executor clock's wall time when null
    };

    // How the server answered one queued change.
    enum class Outcome {
        success,
        conflict,
        notFound,
        alreadyExists,
        // A create found the id taken by a copy the server may hold with other values: the
        // local item stays, marked failed, until the user's next edit.
        existsWithOtherValues,
        limitExceeded,
        networkError,
        serverError
    };
    // What became of one queued change in a run.
    enum class Sent {
        done,      // the server has it (or needs it no more)
        failed,    // kept in the queue for a retry
        conflict,  // the server keeps another version; the local change stays, marked failed
        held,      // made under another account than the signed-in one: kept for it, unsent
    };
    struct OperationResult {
        Outcome outcome = Outcome::success;
        std::int64_t serverVersion = 0;  // conflict
        int statusCode = 0;              // serverError
        std::optional<std::string> message;
    };

    // The longest one request of a run may take, on the executor's clock: the transfer gives up
    // only on a stall, and a server that trickles its reply would hold the run, and every run
    // refused while it is on, for as long as it kept trickling.
    static constexpr rt::Duration requestTimeLimit = std::chrono::minutes(5);

    // Options::accountId when none is given: the account manager's user, or nobody's when the
    // caller gives a client of its own.
    static std::function<std::optional<std::string>()> defaultAccountId(bool ownClient);

    virtual ~SyncServiceCore();
    SyncServiceCore(const SyncServiceCore&) = delete;
    SyncServiceCore& operator=(const SyncServiceCore&) = delete;

    SyncState syncState() const;
    std::optional<rt::Date> lastSyncDate() const;
    // Called on the running thread after every change of the state.
    rt::Subscription observeSyncState(std::function<void(const SyncState&)> observer);
    void saveLastSyncDate();

    // One drain of the queue, then the refresh; never throws. Refused while a run is on.
    virtual void processPendingOperations() = 0;
    // The network came back: drains when anything is queued.
    void connectionRestored();

protected:
    // `operations` names what the queue holds in the log ("custom mode operations").
    SyncServiceCore(std::string category, std::string_view lastSyncDateKey, std::string operations,
                    Options options);

    // Main thread.
    virtual std::size_t queuedCount() = 0;
    // Replaces the local copies with the server's list; never throws.
    virtual void refreshCache() = 0;

    // One run over `queue`: copies its due records on the main thread through `snapshot`, sends
    // each copy through `send` (which tells what became of it), then refreshes the local copies
    // and publishes the outcome.
    template <class Queue, class Snapshot, class Send>
    void drainQueue(Queue& queue, Snapshot snapshot, Send send) {
        if (!beginRun()) return;
        RunGuard guard{this};
        acknowledged_.clear();
        if (!isConnected()) {
            logger_.info("Offline - will sync when connected");
            return;
        }
        std::size_t pending = 0;
        std::vector<std::invoke_result_t<Snapshot&, const std::shared_ptr<typename Queue::Record>&>>
            ready;
        const auto account = accountId();
        onMain([&] {
            const auto all = queue.pendingOperations();
            pending = all.size();
            const auto at = now();
            for (const auto& r : all)
                if (r->isDue(at) && r->belongsTo(account)) ready.push_back(snapshot(r));
        });
        sendAll(
            pending, ready.size(), [&](std::size_t i) { return send(ready[i]); },
            [&](bool on) { onMain([&] { queue.isProcessing = on; }); });
    }

    // A send that failed: counted towards the record's back-off unless `countsTowardRetries`
    // is false, and the item marked failed.
    template <class Queue, class Manager, class Record>
    void markFailed(Queue& queue, Manager& manager, Record& record, const rt::Uuid& item,
                    bool countsTowardRetries) {
        onMain([&] {
            if (countsTowardRetries) {
                record.incrementRetry(now());
                try {
                    queue.modelContext().save();
                } catch (const std::exception&) {
                    // The queue's autosave tries again.
                }
            }
            manager.markError(item);
        });
    }

    template <class Queue>
    void removeQueued(Queue& queue, const rt::Uuid& id) {
        onMain([&] {
            try {
                queue.remove(id);
            } catch (const std::exception&) {
                // Sent again by a later run.
            }
        });
    }

    // Runs `call` (one request) on this thread; abandoned after requestTimeLimit, when it throws
    // an error that says the server took too long.
    template <class F>
    auto boundedRequest(F&& call) -> std::invoke_result_t<F&> {
        return platform::withinTimeLimit(options_.executor->clock(), requestTimeLimit,
                                         std::forward<F>(call), [] { return RequestTimedOut(); });
    }

    static OperationResult result(Outcome o) { return {o, 0, 0, std::nullopt}; }
    static OperationResult serverError(int status, std::optional<std::string> message = {}) {
        return {Outcome::serverError, 0, status, std::move(message)};
    }
    // The request never got an answer.
    static OperationResult networkError(const std::exception& e) {
        return {Outcome::networkError, 0, 0, rt::describe(e)};
    }

    // Claims the service for one run; false (logged) while another run holds it.
    bool beginRun();
    void endRun();
    struct RunGuard {
        SyncServiceCore* service;
        ~RunGuard() { service->endRun(); }
    };

    void setState(SyncState state);
    // Leaves refreshing for idle; any other state stays.
    void settleRefresh();
    // A list answered with another status than 200: logged, and shown as the run's error.
    void refreshFailed(int statusCode);
    // The same for a thrown error: its details in the log, readable text in the state.
    void refreshFailed(const std::exception& e);
    static std::string serverErrorText(int statusCode);
    bool isConnected() const { return options_.isConnected(); }
    rt::Date now() const { return options_.now(); }
    std::shared_ptr<const client::APIProtocol> authenticatedClient() const;
    // Whether the account that `api` was handed out for is still the signed-in one: a reply that
    // arrives after the person signed out, or in as someone else, is not theirs to apply.
    bool stillSignedInAs(const std::shared_ptr<const client::APIProtocol>& api) const;
    std::optional<std::string> accountId() const { return options_.accountId(); }
    // Whether a change made under `account` (none: signed out) may be sent through `api` now:
    // `api` is still the signed-in one's and that is the account (any, for none). Asked right
    // before each request, as the session cookie a request carries is the one of its moment.
    bool maySendUnder(const std::optional<std::string>& account,
                      const std::shared_ptr<const client::APIProtocol>& api) const;
    // An error of the account layer that means nobody is signed in (or the session ended).
    static bool isSignedOut(const std::exception& e);

    template <class F>
    auto onMain(F&& fn) -> std::invoke_result_t<F> {
        return options_.executor->runSync(std::forward<F>(fn));
    }

    // onMain for a callee that takes a plain function.
    std::function<void(const std::function<void()>&)> onMainThread() {
        return [this](const std::function<void()>& work) { onMain(work); };
    }

    // The items the server answered this run as holding the change sent (the running thread's):
    // a list right after that lacks one, or holds an older version of it, is not taken for it.
    std::set<rt::Uuid> acknowledged_;
    // The refresh kept `count` such items, marked failed: shown as the run's error.
    void listMissedAcknowledged(std::size_t count);

    Options options_;
    rt::Logger logger_;

private:
    // A request abandoned at requestTimeLimit.
    struct RequestTimedOut : rt::Error {
        std::string description() const override { return "The server took too long to answer."; }
    };

    void sendAll(std::size_t pending, std::size_t ready,
                 const std::function<Sent(std::size_t)>& send,
                 const std::function<void(bool)>& setProcessing);

    std::string lastSyncDateKey_;
    std::string operations_;
    mutable std::mutex mutex_;
    bool running_ = false;
    SyncState state_;
    std::optional<rt::Date> lastSyncDate_;
    std::map<std::uint64_t, std::function<void(const SyncState&)>> observers_;
    std::uint64_t nextObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velto
