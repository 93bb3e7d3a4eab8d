#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/persistence/ModelContext.h"
#include "platform/persistence/detail/ContainerState.h"

namespace velto::platform::persistence::detail {

// The last page fetched from the store: a fetch of the same query from where it ended
// starts after its last row (compared on the sort keys, then the primary key) instead of
// stepping over every row before it, as long as the database has not changed since.
struct PageContinuation {
    std::string sql;  // the query before its page
    std::vector<Value> binds;
    std::size_t end = 0;  // the offset of the row after the page
    std::vector<Value> lastSortValues;
    std::int64_t lastKey = 0;
    std::pair<std::int64_t, std::int64_t> version;
};

struct ContextState : std::enable_shared_from_this<ContextState> {
    ContextState(ModelContainer container, std::shared_ptr<ContainerState> store,
                 rt::MainExecutor* executor)
        : container(std::move(container)), store(std::move(store)), executor(executor) {}

    void insert(const std::shared_ptr<PersistentModel>& model);
    void deleteModel(const std::shared_ptr<PersistentModel>& model);
    std::vector<std::shared_ptr<PersistentModel>> fetch(const EntityDescription& entity,
                                                        const FetchRequest& request);
    std::size_t count(const EntityDescription& entity, const FetchRequest& request);
    bool scanValues(const EntityDescription& entity, ValueScan& scan,
                    const std::vector<AttributeKey>& attributes, std::size_t limit,
                    const std::function<void(std::span<const Value>)>& visit);
    std::optional<std::size_t> textSearchCount(const EntityDescription& entity,
                                               std::string_view needle, std::size_t limit);
    bool hasChanges() const;
    void save();
    void rollback();
    void performTransaction(const std::function<void()>& work);
    void setAutosave(bool enabled);

    // Called by a model object of this context after one of its attributes changed.
    void didChange(PersistentModel& model);

    ModelContainer container;
    std::shared_ptr<ContainerState> store;
    rt::MainExecutor* executor;
    bool autosave = false;

private:
    struct Pending {
        std::vector<PersistentModel*>
            candidates;  // pending inserts and changed objects, matched in memory
        std::vector<std::int64_t>
            excludedKeys;  // changed and deleted rows, not taken from the store
    };
    Connection& connection();
    Pending pendingFor(const EntityDescription& entity) const;
    std::string whereClause(const EntityDescription& entity, const FetchRequest& request,
                            const Pending& pending, std::vector<Value>& binds) const;
    std::shared_ptr<PersistentModel> materialize(const EntityDescription& entity, Statement& row);
    void scheduleAutosave();
    void purgeRegistry(std::unordered_map<std::int64_t, std::weak_ptr<PersistentModel>>& registry);

    // An open performTransaction: the text-search triggers it dropped (recreated at its end) and
    // the rows whose index entries are out of date.
    struct Transaction {
        std::vector<std::string> triggers;
        struct Rows {
            std::vector<std::int64_t> stale;  // entries to remove: rows updated or deleted
            std::vector<std::int64_t> fresh;  // entries to write: rows inserted or updated
        };
        std::unordered_map<const EntityDescription*, Rows> rows;
    };
    void reindex(Connection& c);
    std::optional<PageContinuation> continuation_;
    bool noNullFirstKey(const EntityDescription& entity, const std::vector<SortDescriptor>& sortBy);
    // Columns known to hold no NULL, while the database stays at this version.
    std::pair<std::pair<std::int64_t, std::int64_t>, std::unordered_map<std::string, bool>>
        nullFreeColumns_;
    std::unique_ptr<Connection> connection_;
    std::optional<Transaction> transaction_;
    bool autosaveScheduled_ = false;
    bool warnedNoExecutor_ = false;
    std::uint64_t nextInsertion_ = 0;
    std::vector<std::shared_ptr<PersistentModel>> inserted_;
    std::unordered_map<PersistentModel*, std::shared_ptr<PersistentModel>> changed_;
    std::unordered_map<PersistentModel*, std::shared_ptr<PersistentModel>> deleted_;
    // The identity map: one object per stored row, held weakly while it has no pending change.
    std::unordered_map<const EntityDescription*,
                       std::unordered_map<std::int64_t, std::weak_ptr<PersistentModel>>>
        registry_;
    std::size_t purgeThreshold_ = 1024;
};

}  // namespace velto::platform::persistence::detail
