#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Velto/History/HistoryError.h"
#include "Velto/History/HistoryQuery.h"
#include "Velto/History/SaveTranscriptionRequest.h"
#include "Velto/Models/TranscriptionHistoryItem.h"
#include "VeltoClient/Generated/Components.h"
#include "VeltoCore/Models/HistorySortOrder.h"
#include "platform/persistence/ModelContainer.h"
#include "platform/persistence/ModelContext.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"

namespace velto {

using HistoryItemPtr = std::shared_ptr<TranscriptionHistoryItem>;

// A slow or failed save of the history store, for the crash reporter.
struct HistoryBreadcrumb {
    std::string category;  // "persistence"
    std::string message;   // "slow_history_persistence"
    std::vector<std::pair<std::string, std::string>> data;
};

// A model of the catalogues that canonical model ids are worked out from.
struct HistoryCatalogueModel {
    std::string id;  // the server's id; for on-device models the name
    std::string name;
    std::string displayName;
};
// The on-device catalogue the history knows by default (the default model).
std::vector<HistoryCatalogueModel> defaultHistoryLocalModels();

// Running totals over stored entries (rows that share an id count apart, as the pages list them).
struct HistoryTotals {
    std::int64_t count = 0, words = 0, favorites = 0;
    double duration = 0;
};

// What a HistoryManager is made with.
struct HistoryManagerOptions {
    std::function<void(const std::string&)> deleteAudio;  // AudioStorageService::shared() when null
    std::shared_ptr<rt::Clock> clock;                     // times the saves; continuous when null
    std::function<rt::Date()> now;                        // the system's when null
    std::function<void(const HistoryBreadcrumb&)> addBreadcrumb;
    std::function<std::vector<HistoryCatalogueModel>()> cloudModels;  // none when null
    std::vector<HistoryCatalogueModel> localModels = defaultHistoryLocalModels();
    // Server items merged or ids marked synced per save (and looked up per query, up to 1024),
    // so a large merge never holds every new row in memory at once. A prune step takes at most
    // 50 entries, fewer when this is smaller.
    std::size_t writeBatchSize = 500;
};

// The transcription history on this computer: its own store ("default.store" in the
// application's data folder) holding TranscriptionHistoryItem rows. Every write ends with one
// timed save. Rows that share an id are folded into the preferred one. Used from the main
// thread only, but for the operations marked "any thread".
class HistoryManager {
public:
    using CatalogueModel = HistoryCatalogueModel;
    using Options = HistoryManagerOptions;
    static std::vector<CatalogueModel> defaultLocalModels() { return defaultHistoryLocalModels(); }

    static constexpr double slowPersistenceThresholdMs = 250;

    HistoryManager(platform::persistence::ModelContainer container,
                   std::optional<std::filesystem::path> storeURL, Options options = {});

    // "default.store" in the application's data folder; nothing when there is none.
    static std::optional<std::filesystem::path> defaultStoreURL();
    // Opens the store at `url`. A file that cannot be opened as a history store is moved aside
    // (its name gains ".unreadable-<time>") and a new store started; `openNotice` then says so.
    // Throws HistoryError(containerCreationFailed) when no store can be made.
    static std::unique_ptr<HistoryManager> make(const std::filesystem::path& url,
                                                Options options = {});
    // The process-wide manager on defaultStoreURL(), made on first use; throws as make().
    static HistoryManager& shared();

    // A message for the user when the store file had to be set aside at opening.
    const std::optional<std::string>& openNotice() const { return openNotice_; }
    platform::persistence::ModelContext& modelContext() { return context_; }
    const std::optional<std::filesystem::path>& storeURL() const { return storeURL_; }

    // A request's word timings and speaker turns as the save stores them (see the item's
    // setEncodedSegments): pure, so a caller off the main thread encodes a long file's there.
    struct EncodedRequest {
        std::optional<std::optional<TranscriptionHistoryItem::Data>> segments;
        std::optional<std::optional<TranscriptionHistoryItem::Data>> utterances;
    };
    static EncodedRequest encode(const SaveTranscriptionRequest& request);
    HistoryItemPtr saveTranscription(const SaveTranscriptionRequest& request);
    // `encoded` is encode(request).
    HistoryItemPtr saveTranscription(const SaveTranscriptionRequest& request,
                                     const EncodedRequest& encoded);
    void updateItem(const HistoryItemPtr& item);
    void deleteItem(const HistoryItemPtr& item);
    void deleteItems(const std::vector<HistoryItemPtr>& items);
    std::size_t deleteAllItems();

    std::vector<HistoryItemPtr> fetchAllItems(core::HistorySortOrder order);
    // Any thread: fetchAllItems() as the store file holds them, read on a context of its own, as
    // readUnsyncedItems() reads. Throws HistoryError(fetchFailed).
    std::vector<HistoryItemPtr> readAllItems(core::HistorySortOrder order) const;
    // One page of fetchAllItems: `limit` rows from `offset`, read from the store by index.
    std::vector<HistoryItemPtr> fetchItemsPage(core::HistorySortOrder order, std::size_t offset,
                                               std::size_t limit);
    std::vector<HistoryItemPtr> searchItems(const std::string& query, core::HistorySortOrder order);
    std::vector<HistoryItemPtr> searchItemsPage(const std::string& query,
                                                core::HistorySortOrder order, std::size_t offset,
                                                std::size_t limit);
    std::vector<HistoryItemPtr> fetchFavorites(core::HistorySortOrder order);
    std::vector<HistoryItemPtr> fetchFavoritesPage(core::HistorySortOrder order, std::size_t offset,
                                                   std::size_t limit);
    std::vector<HistoryItemPtr> fetchItemsWithTag(const std::string& tag,
                                                  core::HistorySortOrder order);
    // One page of the entries that meet `query`, in `order`.
    std::vector<HistoryItemPtr> fetchMatchingPage(const HistoryQuery& query,
                                                  core::HistorySortOrder order, std::size_t offset,
                                                  std::size_t limit);
    // Adds up to `limit` more entries of a pass over the whole store (`scan`) to `totals`,
    // reading only their text, duration and favourite flag; false once every entry is in.
    // Throws HistoryError(fetchFailed).
    bool addToTotals(HistoryTotals& totals, platform::persistence::ValueScan& scan,
                     std::size_t limit);
    HistoryItemPtr fetchItem(const rt::Uuid& id);
    std::vector<HistoryItemPtr> fetchItemsMatchingID(const rt::Uuid& id);
    std::vector<HistoryItemPtr> fetchUnsyncedItems();
    // Any thread: fetchUnsyncedItems() as the store file holds them, read on a context of its
    // own (every write here saves, so that is what this manager's context holds too). The rows
    // are that context's: read them on the calling thread, never write them back. Throws
    // HistoryError(fetchFailed).
    std::vector<HistoryItemPtr> readUnsyncedItems() const;
    std::size_t unsyncedCount();

    // In one transaction, a batch of writeBatchSize() ids per query and save. Throws
    // HistoryError(updateFailed).
    void markItemsSynced(const std::vector<rt::Uuid>& ids);
    // As above, marking only the rows `unchanged` accepts (the others stay as they are).
    void markItemsSynced(const std::vector<rt::Uuid>& ids,
                         const std::function<bool(const TranscriptionHistoryItem&)>& unchanged);
    // The ids or server items a merge or marking takes per query and save.
    std::size_t writeBatchSize() const;
    void mergeFromCloud(const std::vector<client::Components::Schemas::HistoryItem>& items);

    void trimAudioToMostRecent(std::size_t limit);
    // A prune to the retention settings, carried from one step to the next.
    struct RetentionPrune {
        std::int64_t days = 0, maxItems = 0;  // 0 (or a negative value) is no limit
        std::size_t kept = 0;                 // entries a step found due but had to keep
        std::size_t pruned = 0;               // rows deleted so far
    };
    // One step of a prune: deletes, as deleteItems() does, up to 50 (at most writeBatchSize())
    // of the entries older than `days` days and of those beyond the `maxItems` most recent;
    // favourites stay. Only this store changes: the cloud has no deletion, and the kept
    // deletion record stops the next merge from bringing the entries back. Each step is saved
    // on its own and works from what the store holds, so entries saved between steps count and
    // a prune left unfinished is finished by a later one. Returns whether more may be due: run
    // it again, in a later main-thread turn, until it returns false. Throws
    // HistoryError(cleanupFailed or deleteFailed).
    bool pruneToRetention(RetentionPrune& prune);
    void deleteAudioFile(const std::string& path);

    // Any thread, as the launch runs them: the rows concerned are found on a context of their
    // own (a read of the whole history, seconds of a long one, holds no main-thread turn), then
    // rewritten and saved a writeBatchSize() of ids per main-thread turn. A failed save throws
    // HistoryError(updateFailed) and leaves the batches before it saved; running it again
    // finishes the job.
    std::size_t migrateLegacyModelIDs();
    std::size_t deduplicateHistoryItems();
    std::string resolveCanonicalModelID(const TranscriptionHistoryItem& item) const;
    static std::string canonicalProvider(const std::string& modelId, const std::string& provider);

    // Rows that share an id: the preference order and the folding of a duplicate.
    static int historyRowScore(const TranscriptionHistoryItem& item);
    static bool isPreferredRow(const TranscriptionHistoryItem& a,
                               const TranscriptionHistoryItem& b);
    void foldDuplicateRow(const TranscriptionHistoryItem& source, TranscriptionHistoryItem& target);
    static void mergeDiarizationState(const TranscriptionHistoryItem& source,
                                      TranscriptionHistoryItem& target);

    void logPersistenceTiming(const std::string& operation, std::size_t affectedCount,
                              rt::Instant start, const std::optional<std::string>& error);

private:
    rt::Date now() const;
    // Saves, timed; returns the error text of a failed save.
    std::optional<std::string> timedSave(const std::string& operation, std::size_t affectedCount);
    // `limit` rows from `offset` of those among `candidates` that `matches` accepts, reading
    // the candidates in batches in `order`.
    std::vector<HistoryItemPtr> exactPage(
        const std::optional<platform::persistence::Predicate>& candidates,
        const std::function<bool(const TranscriptionHistoryItem&)>& matches,
        core::HistorySortOrder order, std::size_t offset, std::size_t limit);
    // Any thread: visits the values of `attributes` of every stored row, read on a context of
    // its own a few thousand rows at a time. Throws HistoryError(fetchFailed).
    void scanStoredRows(const std::vector<platform::persistence::AttributeKey>& attributes,
                        const std::function<void(std::span<const platform::persistence::Value>)>&
                            visit) const;
    // Calls `apply` on the main thread with consecutive runs of writeBatchSize() of `ids`, one
    // turn each; the sum of what it returned.
    std::size_t inMainThreadBatches(
        const std::vector<rt::Uuid>& ids,
        const std::function<std::size_t(const std::vector<rt::Uuid>&)>& apply);
    std::vector<HistoryItemPtr> fetchOrdered(
        std::optional<platform::persistence::Predicate> predicate, core::HistorySortOrder order,
        std::size_t offset, std::optional<std::size_t> limit);
    // Ids of entries deleted here, which the server's list must not bring back.
    void rememberDeletions(const std::vector<rt::Uuid>& ids);
    std::unordered_set<rt::Uuid> deletedAmong(const std::vector<rt::Uuid>& ids);
    // The rows of each of `ids`, most recently modified first, found with one query.
    std::unordered_map<rt::Uuid, std::vector<HistoryItemPtr>> fetchItemsMatchingIDs(
        const std::vector<rt::Uuid>& ids);
    void forgetDeletion(const rt::Uuid& id);
    // Folds every row after the first into it, deleting the others and their recordings.
    void collapse(std::vector<HistoryItemPtr>& rows);
    // What a prune step finds due, at most `batch` of each: the oldest entries before the
    // retention's cut-off, past the `kept` ones earlier steps had to keep, and beyond
    // "Maximum items" those of the last kept entry's very time.
    struct DueForPrune {
        std::vector<HistoryItemPtr> older, tied;
    };
    DueForPrune dueForPrune(const RetentionPrune& prune, std::size_t batch);
    // Every row of the due entries' ids, but none of an id one of whose rows is a favourite.
    std::vector<HistoryItemPtr> rowsThatGo(const DueForPrune& due);

    platform::persistence::ModelContainer container_;
    platform::persistence::ModelContext context_;
    std::optional<std::filesystem::path> storeURL_;
    Options options_;
    rt::Logger logger_;
    std::optional<std::string> openNotice_;
};

// The sort on history rows that a HistorySortOrder stands for.
platform::persistence::SortDescriptor sortDescriptor(core::HistorySortOrder order);

// "59m", "1h 0m": whole minutes of a total duration in seconds.
std::string formattedTotalDuration(double totalSeconds);

}  // namespace velto
