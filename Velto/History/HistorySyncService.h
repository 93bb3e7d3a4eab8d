#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Velto/History/HistoryManager.h"
#include "VeltoClient/Generated/Client.h"
#include "runtime/Activity.h"
#include "runtime/Clock.h"
#include "runtime/KindError.h"
#include "runtime/PreferenceStore.h"
#include "runtime/Subscription.h"

namespace velto {

// The history sync's errors, with the texts shown to the user.
struct SyncErrorCases;
using SyncError = rt::KindError<SyncErrorCases>;
struct SyncErrorCases {
    enum class Kind {
        serverError,
        transformationError,
        partialFailure,
        notAuthenticated,
        networkUnavailable
    };
    static SyncError server(int status, std::optional<std::string> message = std::nullopt) {
        SyncError e(Kind::serverError);
        e.statusCode = status;
        e.message = std::move(message);
        return e;
    }
    static SyncError transformation(std::string text) {
        SyncError e(Kind::transformationError);
        e.message = std::move(text);
        return e;
    }
    std::string describe(Kind kind) const;

    int statusCode = 0;
    std::optional<std::string> message;
    int succeeded = 0, failed = 0;
};

// The state of the current or last history sync run.
struct HistorySyncState {
    enum class Kind { idle, syncing, success, error };
    Kind kind = Kind::idle;
    double progress = 0;         // syncing
    std::int64_t itemCount = 0;  // success
    std::string message;         // error
    static HistorySyncState syncing(double p) { return {Kind::syncing, p, 0, {}}; }
    static HistorySyncState success(std::int64_t n) { return {Kind::success, 0, n, {}}; }
    static HistorySyncState error(std::string m) { return {Kind::error, 0, 0, std::move(m)}; }
    friend bool operator==(const HistorySyncState&, const HistorySyncState&) = default;
};

// Keeps the local history and the server's copy in step: uploads the entries the server has not
// received (metadata only, never the transcript or audio), lists the server's history and has the
// store merge it. It blocks while the server answers, each request at most requestTimeLimit. The
// store is the main thread's: a run on another thread does its reads and writes there, except
// the upload's read of its entries, made on a store context of the run's own. One run at a time:
// a full sync asked for while one is on is skipped, an upload waits for it and then sends what it
// left (on the main thread, which the run in progress needs, it is skipped instead).
class HistorySyncService {
public:
    using SyncState = HistorySyncState;
    struct Options {
        // The authenticated server client; throws without an account (AuthManager::shared()'s
        // when null).
        std::function<std::shared_ptr<const client::APIProtocol>()> authenticatedClient;
        std::shared_ptr<rt::PreferenceStore> defaults;  // the standard user defaults when null
        std::function<rt::Date()> now;                  // the system's when null
        std::shared_ptr<rt::Clock> clock;  // times requestTimeLimit; continuous when null
    };
    // The whole of one request, however the reply trickles in (the transport's idle limit never
    // fires while bytes keep coming): room for a long history's upload or list on a slow line.
    static constexpr rt::Duration requestTimeLimit = rt::seconds(600);
    static constexpr std::string_view lastSyncDateKey = "HistorySyncService.lastSyncDate";

    HistorySyncService(HistoryManager& history, Options options = {});
    // The process-wide service on HistoryManager::shared(), made on first use.
    static HistorySyncService& shared();

    SyncState syncState() const;
    std::optional<rt::Date> lastSyncDate() const;
    std::size_t pendingCount() const;
    // Called on the syncing thread after every change of the state.
    rt::Subscription observeSyncState(std::function<void(const SyncState&)> observer);

    // Upload, list, merge; never throws (the outcome is the state). Skipped while a run is on.
    void performFullSync();
    // Throws SyncError. Marks synced only what the server's reply accepted, and of that only the
    // entries that still hold what was sent.
    std::int64_t uploadUnsyncedItems();
    std::vector<client::Components::Schemas::HistoryItem> fetchFromCloud();
    // Throws SyncError(notAuthenticated), merging no further, once the account the list was
    // fetched for has ended.
    void mergeCloudItems(const std::vector<client::Components::Schemas::HistoryItem>& items);
    void saveLastSyncDate();
    void updatePendingCount();
    // After an upload run on its own failed: a state it left at syncing becomes idle, so the
    // next full sync is not taken for a run in progress. A run on meanwhile keeps its state.
    void settleAfterFailedUpload();

    // The wire form of a record: its metadata, never its text, audio or speaker labels.
    static client::Components::Schemas::HistoryItem toServerHistoryItem(
        const TranscriptionHistoryItem& item);

private:
    template <class T, class F>
    void forEachBatchOnTheMainThread(const std::vector<T>& all, F&& each);
    // The server's count and the ids it took (none unless it took them all).
    struct Upload {
        std::int64_t count = 0;
        std::vector<rt::Uuid> accepted;
    };
    Upload upload();
    // The service's one run: taken, or refused when another is on and `wait` is false or this is
    // the main thread.
    class Turn;
    bool takeTurn(bool wait);
    void endTurn();
    // Whether the account the last list came from is still signed in. Main thread.
    bool listedAccountIsCurrent();
    void setState(SyncState state);
    std::shared_ptr<const client::APIProtocol> client(const char* notAuthenticatedLog);

    HistoryManager& history_;
    Options options_;
    rt::Logger logger_;
    mutable std::mutex mutex_;
    SyncState state_;
    std::optional<rt::Date> lastSyncDate_;
    std::size_t pendingCount_ = 0;
    // The client the last list was fetched with: the list is merged only while that client is
    // still the signed-in account's (a sign-out or a new sign-in makes another one).
    std::optional<std::weak_ptr<const client::APIProtocol>> listedBy_;
    std::map<std::uint64_t, std::function<void(const SyncState&)>> observers_;
    std::uint64_t nextObserver_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::mutex turnMutex_;
    bool running_ = false;
    rt::detail::WaitQueue turnWaiters_;
};

}  // namespace velto
