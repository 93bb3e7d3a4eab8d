#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/persistence/ModelContext.h"
#include "platform/persistence/detail/ContainerState.h"

namespace velto::platform::persistence::detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
    ContextState(ModelContainer container, std::shared_ptr<ContainerState> store,
                 rt::MainExecutor* executor)
        : container(std::move(container)), store(std::move(store)), executor(executor) {}

    void insert(const std::shared_ptr<PersistentModel>& model);
    void deleteModel(const std::shared_ptr<PersistentModel>& model);
    std::vector<std::shared_ptr<PersistentModel>> fetch(const EntityDescription& entity,
                                                        const FetchRequest& request);
    std::size_t count(const EntityDescription& entity, const FetchRequest& request);
    std::optional<std::size_t> textSearchCount(const EntityDescription& entity,
                                               std::string_view needle, std::size_t limit);
    bool hasChanges() const;
    void save();
    void rollback();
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

    std::unique_ptr<Connection> connection_;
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
