#pragma once

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Velto/Models/ModeVocabularyEntry.h"
#include "Velto/Services/Modes/OperationQueueError.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/persistence/ModelContext.h"
#include "runtime/Date.h"
#include "runtime/Error.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"
#include "runtime/Text.h"

namespace velto {

// What the custom-mode and vocabulary managers share: the local store of their items, the queue
// every change goes through to the server, the debounced sync asked for after a change, and the
// answers of a sync applied back to the items. Item is the stored type (CustomMode,
// VocabularyEntry); Queue its PendingOperationQueue. Main thread only.
template <class Item, class Queue>
class QueuedItemManager {
public:
    struct Options {
        std::function<rt::Date()> now;
        std::function<bool()> isConnected;
        std::function<void()> requestSync;  // the scheduler's debounced sync
        rt::MainExecutor* executor = nullptr;
    };

    QueuedItemManager(const QueuedItemManager&) = delete;
    QueuedItemManager& operator=(const QueuedItemManager&) = delete;

    void scheduleSyncIfPossible() {
        if (options_.isConnected && options_.isConnected()) {
            if (options_.requestSync) options_.requestSync();
        } else {
            logger_.debug("Offline - sync will happen when connected");
        }
    }

    void markSynced(const rt::Uuid& id, std::int64_t version, rt::Date updatedAt) {
        auto item = fetchItem(id);
        if (!item) return;
        item->markSynced(version, updatedAt);
        try {
            context_.save();
        } catch (const std::exception& e) {
            logger_.error("Failed to mark " + noun_ + " synced: " + rt::describe(e));
        }
    }

    // With the server's version when it is known (a change the server refused twice).
    void markError(const rt::Uuid& id, std::optional<std::int64_t> serverVersion = std::nullopt) {
        auto item = fetchItem(id);
        if (!item) return;
        item->setSyncStatus(SyncStatus::error);
        if (serverVersion) item->set(Item::Keys::version, *serverVersion);
        try {
            context_.save();
        } catch (const std::exception& e) {
            logger_.error("Failed to mark " + noun_ + " error: " + rt::describe(e));
        }
    }

    // The item holds a change the server has not seen yet, made while another one was sent:
    // pending again, at the version the server answered. Nothing when the item is gone.
    std::optional<std::int64_t> markPendingAgain(const rt::Uuid& id) {
        auto item = fetchItem(id);
        if (!item) return std::nullopt;
        item->setSyncStatus(SyncStatus::pending);
        try {
            context_.save();
        } catch (const std::exception& e) {
            logger_.error("Failed to mark " + noun_ + " pending: " + rt::describe(e));
        }
        return item->version();
    }

    platform::persistence::ModelContext& modelContext() { return context_; }

    // How many items one turn of the main thread takes in from the server's list.
    static constexpr std::size_t serverBatchSize = 500;

protected:
    // `noun` and `nouns` name one item and several in the log ("mode", "modes").
    QueuedItemManager(const platform::persistence::ModelContainer& container,
                      std::shared_ptr<Queue> queue, Options options, std::string category,
                      std::string noun, std::string nouns)
        : queue_(std::move(queue)),
          options_(std::move(options)),
          logger_(platform::UserDefaults::standardDomain(), std::move(category)),
          context_(container, options_.executor),
          noun_(std::move(noun)),
          nouns_(std::move(nouns)) {
        if (!options_.now) options_.now = [] { return rt::Date::systemNow(); };
        context_.setAutosaveEnabled(true);
    }
    ~QueuedItemManager() = default;

    std::shared_ptr<Item> fetchItem(const rt::Uuid& id) { return fetchIn(context_, id); }

    // The ids of the items with a queued change; none when the store cannot be read.
    std::set<rt::Uuid> queuedItemIDs() {
        std::set<rt::Uuid> ids;
        try {
            using Record = typename Queue::Record;
            for (const auto& op : context_.fetch(platform::persistence::FetchDescriptor<Record>{}))
                ids.insert(op->itemId());
        } catch (const std::exception&) {
        }
        return ids;
    }

    // How many more operations the queue takes; unbounded without a queue.
    std::size_t queueRoom() {
        if (!queue_) return SIZE_MAX;
        const auto n = queue_->count();
        return n >= queue_->limit() ? 0 : queue_->limit() - n;
    }

    // Throws the queue's error (queueFull) when it cannot take `needed` more operations.
    void requireQueueRoom(std::size_t needed) {
        if (queueRoom() < needed)
            throw typename Queue::QueueError(OperationQueueError::Kind::queueFull);
    }

    // A refusal reaches the caller: a change that cannot be queued would be undone by the next
    // refresh from the server.
    void enqueue(const std::shared_ptr<typename Queue::Record>& op) {
        if (queue_) queue_->enqueue(op);
    }

    // The server's list replaces the local copies: a local item the server lacks goes, and
    // `absorb(context, server, local)` takes each server item into the store (local is null when
    // there is no copy yet). Items with a queued change stay as they are, and so do failed ones:
    // their local change never reached the server (a conflict the server kept refusing), and only
    // the user's next edit settles it. Throws the store's error.
    template <class Absorb>
    void replaceWithServerItems(const std::vector<std::shared_ptr<Item>>& serverItems,
                                const std::vector<std::shared_ptr<Item>>& localItems,
                                Absorb absorb) {
        const auto preserved =
            mergeServerItems(context_, serverItems, localItems, queuedItemIDs(), absorb);
        try {
            context_.save();
        } catch (const std::exception&) {
            context_.rollback();
            throw;
        }
        logReplaced(serverItems.size(), preserved);
    }

    // Any thread: whether the server's list would leave the store as it is, tried on a context
    // of its own that is never saved (a periodic refresh of a large unchanged list then needs
    // no turn of the main thread). Logged as a replacement is when it would; false when the
    // store cannot be read.
    template <class Absorb>
    bool serverItemsChangeNothing(const std::vector<std::shared_ptr<Item>>& serverItems,
                                  Absorb absorb) const {
        try {
            platform::persistence::ModelContext scratch(context_.container());
            std::set<rt::Uuid> queued;
            using Record = typename Queue::Record;
            for (const auto& op : scratch.fetch(platform::persistence::FetchDescriptor<Record>{}))
                queued.insert(op->itemId());
            const auto preserved = mergeServerItems(
                scratch, serverItems, scratch.fetch(platform::persistence::FetchDescriptor<Item>{}),
                std::move(queued), absorb);
            const bool unchanged = !scratch.hasChanges();
            scratch.rollback();
            if (unchanged) logReplaced(serverItems.size(), preserved);
            return unchanged;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Any thread: the server's list replaces the local copies as replaceWithServerItems does, a
    // batch of at most serverBatchSize items at a time, each run on the main thread by `onMain`:
    // a long list never holds it for longer than one batch. Each batch reads the queue and the
    // items' statuses afresh and is saved on its own, so a change made between two batches is
    // kept. The items of `acknowledged` (the server answered moments ago that it holds their
    // change) are neither deleted when unlisted nor put back to an older version: they stay as
    // they are, marked failed. Before each batch `goOn` is asked; false stops the replacement
    // there and gives nothing; otherwise the number of acknowledged items so kept. Throws the
    // store's error (the batches saved before stay; the next refresh completes the replacement).
    template <class Absorb>
    std::optional<std::size_t> replaceWithServerItemsInBatches(
        const std::vector<std::shared_ptr<Item>>& serverItems, Absorb absorb,
        const std::set<rt::Uuid>& acknowledged,
        const std::function<void(const std::function<void()>&)>& onMain,
        const std::function<bool()>& goOn) {
        const auto unlisted = unlistedItemIDs(serverItems);
        std::size_t missed = 0;
        for (std::size_t b = 0; b < unlisted.size(); b += serverBatchSize) {
            if (!goOn()) return std::nullopt;
            const std::span<const rt::Uuid> batch(unlisted.data() + b,
                                                  std::min(serverBatchSize, unlisted.size() - b));
            onMain([&] { missed += removeUnlistedBatch(batch, acknowledged); });
        }
        std::size_t preserved = 0;
        for (std::size_t b = 0; b < serverItems.size(); b += serverBatchSize) {
            if (!goOn()) return std::nullopt;
            const std::span<const std::shared_ptr<Item>> batch(
                serverItems.data() + b, std::min(serverBatchSize, serverItems.size() - b));
            onMain([&] { preserved += absorbServerBatch(batch, absorb, acknowledged, missed); });
        }
        logReplaced(serverItems.size(), preserved);
        return missed;
    }

    // ASCII blanks at both ends go.
    static std::string trimmed(const std::string& s) {
        const char* blanks = " \t\n\r\v\f";
        const auto b = s.find_first_not_of(blanks);
        if (b == std::string::npos) return {};
        return s.substr(b, s.find_last_not_of(blanks) - b + 1);
    }

    // ASCII lower case, for comparing names and inputs.
    static std::string lowered(std::string_view s) { return rt::text::asciiLowercased(s); }

    std::shared_ptr<Queue> queue_;
    Options options_;
    rt::Logger logger_;
    platform::persistence::ModelContext context_;

private:
    // The merge of replaceWithServerItems on `context`, unsaved; the number of listed items
    // kept as they are.
    template <class Absorb>
    static std::size_t mergeServerItems(platform::persistence::ModelContext& context,
                                        const std::vector<std::shared_ptr<Item>>& serverItems,
                                        const std::vector<std::shared_ptr<Item>>& localItems,
                                        std::set<rt::Uuid> kept, Absorb& absorb) {
        for (const auto& l : localItems)
            if (l->syncStatus() == SyncStatus::error) kept.insert(l->id());
        std::unordered_set<rt::Uuid> onServer;
        for (const auto& s : serverItems) onServer.insert(s->id());
        // Looked up here rather than fetched one by one: each fetch also walks the context's
        // pending changes, which made a long list quadratic.
        std::unordered_map<rt::Uuid, std::shared_ptr<Item>> local;
        for (const auto& l : localItems) {
            // Items the server still has are updated in place below, keeping their creation time.
            if (!kept.contains(l->id()) && !onServer.contains(l->id()))
                context.deleteModel(l);
            else
                local.emplace(l->id(), l);
        }
        std::size_t preserved = 0;
        std::unordered_set<rt::Uuid> absorbed;
        for (const auto& s : serverItems) {
            if (kept.contains(s->id())) {
                ++preserved;
                continue;
            }
            auto found = local.find(s->id());
            // Listed twice: the second takes the copy the first inserted.
            if (found == local.end() && !absorbed.insert(s->id()).second)
                found = local.emplace(s->id(), fetchIn(context, s->id())).first;
            absorb(context, s, found == local.end() ? nullptr : found->second);
        }
        return preserved;
    }

    // Any thread: the stored items the server's list lacks, read on a context of its own.
    std::vector<rt::Uuid> unlistedItemIDs(const std::vector<std::shared_ptr<Item>>& serverItems) const {
        std::unordered_set<rt::Uuid> onServer;
        for (const auto& s : serverItems) onServer.insert(s->id());
        platform::persistence::ModelContext scratch(context_.container());
        std::vector<rt::Uuid> ids;
        for (const auto& l : scratch.fetch(platform::persistence::FetchDescriptor<Item>{}))
            if (!onServer.contains(l->id())) ids.push_back(l->id());
        return ids;
    }

    std::vector<std::shared_ptr<Item>> fetchItems(std::span<const rt::Uuid> ids) {
        platform::persistence::FetchDescriptor<Item> d;
        d.predicate = platform::persistence::Predicate::oneOf(
            Item::Keys::id, std::vector<rt::Uuid>(ids.begin(), ids.end()));
        return context_.fetch(d);
    }

    void saveBatch() {
        try {
            context_.save();
        } catch (const std::exception&) {
            context_.rollback();
            throw;
        }
    }

    // Main thread: deletes those of `ids` that have no queued change and have not failed; an
    // acknowledged one is marked failed instead. The number so marked.
    std::size_t removeUnlistedBatch(std::span<const rt::Uuid> ids,
                                    const std::set<rt::Uuid>& acknowledged) {
        const auto queued = queuedItemIDs();
        std::size_t missed = 0;
        for (const auto& l : fetchItems(ids)) {
            if (queued.contains(l->id()) || l->syncStatus() == SyncStatus::error) continue;
            if (acknowledged.contains(l->id())) {
                l->setSyncStatus(SyncStatus::error);
                ++missed;
            } else {
                context_.deleteModel(l);
            }
        }
        saveBatch();
        return missed;
    }

    // Main thread: takes in one batch of the server's list; the number of its items kept as
    // they are.
    template <class Absorb>
    std::size_t absorbServerBatch(std::span<const std::shared_ptr<Item>> batch, Absorb& absorb,
                                  const std::set<rt::Uuid>& acknowledged, std::size_t& missed) {
        auto kept = queuedItemIDs();
        std::vector<rt::Uuid> ids;
        ids.reserve(batch.size());
        for (const auto& s : batch) ids.push_back(s->id());
        std::unordered_map<rt::Uuid, std::shared_ptr<Item>> local;
        for (const auto& l : fetchItems(ids)) {
            if (l->syncStatus() == SyncStatus::error) kept.insert(l->id());
            local.emplace(l->id(), l);
        }
        std::size_t preserved = 0;
        std::unordered_set<rt::Uuid> absorbed;
        for (const auto& s : batch) {
            if (kept.contains(s->id())) {
                ++preserved;
                continue;
            }
            auto found = local.find(s->id());
            // Older than the version the server has just answered with: a stale list.
            if (found != local.end() && acknowledged.contains(s->id()) &&
                s->version() < found->second->version()) {
                found->second->setSyncStatus(SyncStatus::error);
                kept.insert(s->id());
                ++missed;
                continue;
            }
            // Listed twice: the second takes the copy the first inserted.
            if (found == local.end() && !absorbed.insert(s->id()).second)
                found = local.emplace(s->id(), fetchIn(context_, s->id())).first;
            absorb(context_, s, found == local.end() ? nullptr : found->second);
        }
        saveBatch();
        return preserved;
    }

    static std::shared_ptr<Item> fetchIn(platform::persistence::ModelContext& context,
                                         const rt::Uuid& id) {
        try {
            platform::persistence::FetchDescriptor<Item> d;
            d.predicate = platform::persistence::Predicate::equal(Item::Keys::id, id);
            d.fetchLimit = 1;
            auto found = context.fetch(d);
            return found.empty() ? nullptr : found.front();
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    void logReplaced(std::size_t listed, std::size_t preserved) const {
        logger_.info("Replaced local cache with " + std::to_string(listed) + " server " + nouns_ +
                     " (preserved " + std::to_string(preserved) + " pending or failed)");
    }

    std::string noun_;
    std::string nouns_;
};

}  // namespace velto
