#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/persistence/FetchDescriptor.h"
#include "platform/persistence/ModelContainer.h"
#include "platform/persistence/PersistentModel.h"

namespace velto::rt {
class MainExecutor;
}

namespace velto::platform::persistence {

namespace detail {
struct ContextState;
struct FetchRequest {
    const std::optional<Predicate>& predicate;
    const std::vector<SortDescriptor>& sortBy;
    std::optional<std::size_t> fetchLimit;
    std::size_t fetchOffset;
};
}  // namespace detail

// One attribute named by its key, whatever its value type (for ModelContext::scanValues).
struct AttributeKey {
    template <AttributeValue T>
    AttributeKey(const Attribute<T>& key)  // NOLINT(google-explicit-constructor)
        : index(key.index()), name(key.name()), type(Attribute<T>::type) {}
    std::size_t index;
    std::string_view name;
    AttributeType type;
};

// How far a pass of ModelContext::scanValues has got; a new one starts at the first object.
struct ValueScan {
    std::int64_t afterKey = 0;  // the stored objects up to this primary key are visited
    bool finished = false;
};

// A scratch pad of model objects over a container: inserts, deletes and attribute changes stay
// pending until save() writes them in one transaction, or rollback() discards them. One stored
// row is one object per context (an identity map). Fetches see the context's pending changes:
// pending inserts are found, pending deletes are not, and changed objects are matched and sorted
// by their current values. A fetch refreshes the unchanged objects it returns with what the
// store holds, so each context sees what other contexts and containers have saved.
//
// A context is used from one thread at a time (the main thread when autosave is on). With
// autosave enabled, a change posts one save to the main executor (the one given, else
// rt::MainExecutor::shared()), which runs after the current closure; a failed autosave is logged
// and its changes stay pending. A context is a cheap handle; copies share the same context.
class ModelContext {
public:
    // `executor` must outlive the context; null means rt::MainExecutor::shared() at the time of
    // each autosave.
    explicit ModelContext(const ModelContainer& container, rt::MainExecutor* executor = nullptr);

    const ModelContainer& container() const;

    // Adds a new object; it is written by the next save. Inserting an object this context
    // deleted but has not saved undoes the deletion. Throws PersistenceError (unknownModel,
    // modelInOtherContext).
    void insert(const std::shared_ptr<PersistentModel>& model);
    // Marks an object for deletion (a pending insert is simply dropped). Objects of no context
    // are ignored; throws PersistenceError (modelInOtherContext) for another context's object.
    void deleteModel(const std::shared_ptr<PersistentModel>& model);

    // Throws PersistenceError (fetchFailed, unknownModel, unknownAttribute).
    template <class M>
    std::vector<std::shared_ptr<M>> fetch(const FetchDescriptor<M>& descriptor = {}) {
        auto models = fetchModels(M::entityDescription(), request(descriptor));
        std::vector<std::shared_ptr<M>> out;
        out.reserve(models.size());
        for (auto& m : models) out.push_back(std::static_pointer_cast<M>(std::move(m)));
        return out;
    }
    // The number of objects fetch would return (limit and offset applied).
    template <class M>
    std::size_t fetchCount(const FetchDescriptor<M>& descriptor = {}) {
        return countModels(M::entityDescription(), request(descriptor));
    }

    // How many stored objects the full-text index finds for Predicate::textSearch(needle),
    // counted up to `limit` (a cheap look at how common a needle is); nothing when the needle
    // is too short for the index. Unsaved changes are not counted.
    template <class M>
    std::optional<std::size_t> textSearchCount(std::string_view needle, std::size_t limit) {
        return countTextSearch(M::entityDescription(), needle, limit);
    }

    // One step of a pass over every object of M that reads only the columns of `attributes`
    // (for totals over a large store without making its objects): visits the values of those
    // attributes, in that order, of at most `limit` stored objects after the scan's place in
    // primary-key order, with this context's unsaved values where it changed them and without
    // the ones it deleted; once the store has no more, the context's pending inserts, and the
    // scan is finished. Returns whether objects remain. Spread over several calls, the pass
    // sees each stored object once, and objects saved meanwhile once they lie after its place.
    // `visit` must not use this context. Throws PersistenceError (fetchFailed, unknownModel,
    // unknownAttribute).
    template <class M>
    bool scanValues(ValueScan& scan, const std::vector<AttributeKey>& attributes, std::size_t limit,
                    const std::function<void(std::span<const Value>)>& visit) {
        return scanModelValues(M::entityDescription(), scan, attributes, limit, visit);
    }

    bool hasChanges() const;
    // Writes every pending change in one transaction. On failure nothing reaches the store, the
    // changes stay pending, and PersistenceError (saveFailed, readOnlyStore) is thrown.
    void save();
    // Discards every pending change: inserted objects leave the context, deleted ones come back,
    // changed ones return to the values last read from or written to the store.
    void rollback();
    // Runs `work` in one transaction that its saves join and that commits when it returns; a
    // call inside another joins that one. The full-text indexes follow the rows it wrote in one
    // pass at the end instead of row by row, which is what makes large writes fast. When `work`
    // throws or the commit fails, nothing of it reaches the store and the error goes on; objects
    // saved inside it then keep values the store lacks, so fetch them afresh.
    void performTransaction(const std::function<void()>& work);

    bool autosaveEnabled() const;
    void setAutosaveEnabled(bool enabled);

private:
    template <class M>
    static detail::FetchRequest request(const FetchDescriptor<M>& d) {
        return detail::FetchRequest{d.predicate, d.sortBy, d.fetchLimit, d.fetchOffset};
    }
    std::vector<std::shared_ptr<PersistentModel>> fetchModels(const EntityDescription& entity,
                                                              const detail::FetchRequest& request);
    std::size_t countModels(const EntityDescription& entity, const detail::FetchRequest& request);
    std::optional<std::size_t> countTextSearch(const EntityDescription& entity,
                                               std::string_view needle, std::size_t limit);
    bool scanModelValues(const EntityDescription& entity, ValueScan& scan,
                         const std::vector<AttributeKey>& attributes, std::size_t limit,
                         const std::function<void(std::span<const Value>)>& visit);

    std::shared_ptr<detail::ContextState> state_;
};

}  // namespace velto::platform::persistence
