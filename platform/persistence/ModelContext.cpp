/*
 * Keeps the unsaved inserts, edits and deletions of a context in memory and writes them to the
 * SQLite store when it is saved. ModelContext only forwards to a shared ContextState, which holds
 * the pending sets and a registry of weak pointers that lets a stored row map to one live object.
 * Reads leave out the rows with pending edits or deletions, then add matching pending objects from
 * memory. A save writes everything in one transaction and updates the objects only once that has
 * succeeded. Inside performTransaction a save becomes a savepoint, and the full-text index is
 * brought up to date once, just before the commit.
 */
#include "platform/persistence/ModelContext.h"

#include <algorithm>
#include <limits>
#include <map>
#include <span>

#include "platform/persistence/PersistenceError.h"
#include "platform/persistence/detail/ContextState.h"
#include "platform/persistence/detail/Query.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"

namespace velto::platform::persistence {
namespace detail {
namespace {

using Kind = PersistenceError::Kind;

// The static is built on the first call, so logging does not depend on the order in which globals
// are initialised.
const rt::Logger& logger() {
    static const rt::Logger instance("velto.platform", "Persistence");
    return instance;
}

// The order of objects with equal sort keys: stored rows by primary key, then pending inserts
// in the order they were inserted (they get larger keys when saved).
std::pair<int, std::uint64_t> insertionRank(std::int64_t primaryKey, bool inserted,
                                            std::uint64_t insertionOrder) {
    // Pairs compare by their first member, so a stored row with key 900 gives {0, 900} and sorts
    // before a pending insert at {1, 1}. The primary key cannot rank pending inserts, as it stays
    // 0 until they are saved.
    return inserted ? std::pair<int, std::uint64_t>{1, insertionOrder}
                    : std::pair<int, std::uint64_t>{0, static_cast<std::uint64_t>(primaryKey)};
}

// A count for LIMIT/OFFSET, saturated at the largest value SQLite takes.
Value sqlCount(std::size_t n) {
    // The minimum is taken while the number is still unsigned. Cast directly, a huge count would
    // turn negative, which SQLite reads as no limit at all.
    constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
    return Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(std::min(n, max)));
}

// Writes keys 3 and 7 as "[3,7]" and no keys as "[]", which json_each expands to no rows. One
// bound text carries a list of any length, so the SQL stays the same and the limit on bound
// parameters is not reached.
std::string keyList(std::span<const std::int64_t> keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ",";
        out += std::to_string(keys[i]);
    }
    return out + "]";
}

// A column as a fetch reads it: a NULL in a required column (a row written before the
// attribute existed, or by raw SQL) is the attribute's default.
Value storedValue(Statement& row, int column, const AttributeDescription& a) {
    // An optional attribute keeps its NULL; only a required one is replaced by its initial value.
    auto v = row.column(column, a.type);
    if (std::holds_alternative<std::monostate>(v) && !a.isOptional) v = a.initialValue();
    return v;
}

}  // namespace

// The connection is opened by the first call that needs it and reused afterwards, so creating a
// context does not open one.
Connection& ContextState::connection() {
    if (!connection_) connection_ = store->connect();
    return *connection_;
}

// Accepts a new, detached or already deleted object as a pending insert. For an object this
// context already owns it cancels a pending deletion and otherwise does nothing, so inserting
// twice is harmless.
void ContextState::insert(const std::shared_ptr<PersistentModel>& model) {
    if (!model) return;
    store->storeFor(model->entity());
    auto owner = model->context_.lock();
    if (owner && owner.get() != this)
        throw PersistenceError(Kind::modelInOtherContext,
                               "a '" + model->entity().name() + "' object cannot be inserted here");
    if (owner) {
        // deleteModel took the object out of changed_, so unsaved edits must be registered again
        // by comparing values. An object edited, deleted and then inserted again still has its
        // edit written by the next save.
        if (model->status_ == PersistentModel::Status::deleting) {
            deleted_.erase(model.get());
            model->status_ = PersistentModel::Status::persisted;
            if (model->values_ != model->stored_) changed_.emplace(model.get(), model);
            scheduleAutosave();
        }
        return;
    }
    // No live owner is left at this point, yet the status says the object stands for a stored row.
    // Inserting it would write that row a second time under a new key.
    if (model->status_ == PersistentModel::Status::persisted ||
        model->status_ == PersistentModel::Status::deleting)
        throw PersistenceError(Kind::modelInOtherContext,
                               "the '" + model->entity().name() +
                                   "' object belongs to a context that no longer exists");
    // The object refers to its context weakly, while inserted_ owns the object, so there is no
    // ownership cycle and an insert survives the caller dropping its pointer. The real key is
    // handed out by save().
    model->status_ = PersistentModel::Status::inserted;
    model->context_ = weak_from_this();
    model->primaryKey_ = 0;
    model->insertionOrder_ = ++nextInsertion_;
    inserted_.push_back(model);
    scheduleAutosave();
}

// A pending insert never reached the store, so it is simply forgotten and becomes detached. A
// stored object waits in deleted_ until save() or rollback(). Null and objects without a live
// context are ignored.
void ContextState::deleteModel(const std::shared_ptr<PersistentModel>& model) {
    if (!model) return;
    auto owner = model->context_.lock();
    if (!owner) return;
    if (owner.get() != this)
        throw PersistenceError(Kind::modelInOtherContext,
                               "a '" + model->entity().name() + "' object cannot be deleted here");
    switch (model->status_) {
        case PersistentModel::Status::inserted:
            std::erase(inserted_, model);
            model->status_ = PersistentModel::Status::detached;
            model->context_.reset();
            break;
        case PersistentModel::Status::persisted:
            model->status_ = PersistentModel::Status::deleting;
            // Leaving changed_ keeps the object in one pending set only; otherwise save() would
            // update a row it is about to delete, and fetches would still offer it as a candidate.
            changed_.erase(model.get());
            deleted_.emplace(model.get(), model);
            break;
        default:
            return;
    }
    scheduleAutosave();
}

// Only persisted objects need an entry: a pending insert is written whole, and a row being deleted
// needs no update. Repeated changes keep the first entry. The entry owns the object, so an edit is
// not lost when the caller lets go of it.
void ContextState::didChange(PersistentModel& model) {
    if (model.status_ == PersistentModel::Status::persisted)
        changed_.emplace(&model, model.shared_from_this());
    scheduleAutosave();
}

bool ContextState::hasChanges() const {
    if (!inserted_.empty() || !deleted_.empty()) return true;
    // Being in changed_ is not enough, because a value set from 5 to 6 and back to 5 leaves the
    // entry behind with nothing to write.
    for (auto& [p, m] : changed_)
        if (m->values_ != m->stored_) return true;
    return false;
}

// Splits the pending work of one model for a query. Candidates are matched in memory; excluded
// keys are stored rows the SQL must skip, since their stored values may match where the unsaved
// ones do not, or the reverse. Entities are compared by address. The raw pointers stay valid only
// while the pending sets are left alone.
ContextState::Pending ContextState::pendingFor(const EntityDescription& entity) const {
    Pending p;
    for (auto& m : inserted_)
        if (&m->entity() == &entity) p.candidates.push_back(m.get());
    for (auto& [raw, m] : changed_) {
        if (&m->entity() != &entity) continue;
        p.candidates.push_back(raw);
        p.excludedKeys.push_back(m->primaryKey_);
    }
    for (auto& [raw, m] : deleted_)
        if (&m->entity() == &entity) p.excludedKeys.push_back(m->primaryKey_);
    return p;
}

// Adds the predicate's values to binds before the key list, matching the order of the placeholders
// in the text. With neither a predicate nor excluded keys it returns an empty string, which
// fetch() relies on when it picks WHERE or AND.
std::string ContextState::whereClause(const EntityDescription& entity, const FetchRequest& request,
                                      const Pending& pending, std::vector<Value>& binds) const {
    std::string sql;
    if (request.predicate) {
        sql += " WHERE ";
        appendPredicateSql(request.predicate->node(), entity, sql, binds);
    }
    if (!pending.excludedKeys.empty()) {
        // Rows this context changed or deleted come from memory instead; the key list is a
        // bound JSON array.
        sql += request.predicate ? " AND " : " WHERE ";
        sql += "Z_PK NOT IN (SELECT value FROM json_each(?))";
        binds.push_back(Value(keyList(pending.excludedKeys)));
    }
    return sql;
}

// Turns the current row into an object: column 0 is the primary key and attribute i sits in column
// i + 1. If an object for that key is still alive it is returned, so two fetches of one row give
// the same pointer.
std::shared_ptr<PersistentModel> ContextState::materialize(const EntityDescription& entity,
                                                           Statement& row) {
    auto primaryKey = row.columnInt64(0);
    std::vector<Value> values;
    values.reserve(entity.attributes().size());
    for (std::size_t i = 0; i < entity.attributes().size(); ++i) {
        values.push_back(storedValue(row, static_cast<int>(i) + 1, entity.attributes()[i]));
    }
    auto& registry = registry_[&entity];
    if (auto it = registry.find(primaryKey); it != registry.end()) {
        if (auto model = it->second.lock()) {
            // Unchanged objects follow the store (changed ones were matched in memory instead).
            if (model->status_ == PersistentModel::Status::persisted &&
                !changed_.contains(model.get())) {
                model->stored_ = values;
                model->values_ = std::move(values);
            }
            return model;
        }
    }
    // Values are addressed by attribute index, so an object of another entity would have its
    // values read under the wrong attributes. The factory's result is therefore checked before
    // anything is stored in it.
    auto model = entity.make();
    if (!model || &model->entity() != &entity)
        throw PersistenceError(Kind::invalidSchema, "the factory of '" + entity.name() +
                                                        "' makes objects of another model");
    model->stored_ = values;
    model->values_ = std::move(values);
    model->primaryKey_ = primaryKey;
    model->status_ = PersistentModel::Status::persisted;
    model->context_ = weak_from_this();
    // Replaces an expired entry left by an earlier object of the same row, if there was one.
    registry[primaryKey] = model;
    return model;
}

void ContextState::purgeRegistry(
    std::unordered_map<std::int64_t, std::weak_ptr<PersistentModel>>& registry) {
    // Sweeping waits until the registry has grown to the threshold, which is then set to twice the
    // survivors, so the cost is spread over many fetches. With 3000 survivors the next sweep comes
    // at 6000 entries, with 100 at 1024. The registries of all models share this one threshold.
    if (registry.size() < purgeThreshold_) return;
    std::erase_if(registry, [](const auto& entry) { return entry.second.expired(); });
    purgeThreshold_ = std::max<std::size_t>(1024, registry.size() * 2);
}

// Whether no stored row lacks the first sort key: in reverse order those rows come last, where
// a continuation's bound on that key would not find them.
bool ContextState::noNullFirstKey(const EntityDescription& entity,
                                  const std::vector<SortDescriptor>& sortBy) {
    if (sortBy.empty() || sortBy[0].order != SortOrder::reverse) return true;
    const auto& column = entity.attribute(sortBy[0].index).columnName;
    auto version = connection().version();
    // Answers hold for one connection version and are dropped together when it differs, so paging
    // through an unchanged store does not repeat the query.
    if (nullFreeColumns_.first != version) nullFreeColumns_ = {version, {}};
    auto& known = nullFreeColumns_.second;
    if (auto it = known.find(column); it != known.end()) return it->second;
    // EXISTS stops at the first NULL it meets, so the search runs to the end only when there is
    // none.
    auto st = connection().prepare("SELECT NOT EXISTS (SELECT 1 FROM " +
                                   quoted(entity.tableName()) + " WHERE " + quoted(column) +
                                   " IS NULL)");
    st.step();
    return known[column] = st.columnInt64(0) != 0;
}

// Works in one of two ways. Without candidates SQLite sorts and cuts the page itself. With
// candidates the store's rows are read first, then merged, sorted and cut in memory, because only
// there are the unsaved values known.
std::vector<std::shared_ptr<PersistentModel>> ContextState::fetch(const EntityDescription& entity,
                                                                  const FetchRequest& request) {
    auto& es = store->storeFor(entity);
    auto pending = pendingFor(entity);
    std::vector<Value> binds;
    std::string sql = es.selectSql + whereClause(entity, request, pending, binds);
    // Pending deletions alone do not force a merge: the key list in the WHERE clause already
    // removes those rows.
    bool merge = !pending.candidates.empty();
    // A page of the store alone remembers where it ended, so the next page can continue there.
    std::optional<PageContinuation> next;
    if (!merge && request.fetchLimit) {
        next.emplace();
        // Copied before the ordering, the paging terms and any continuation condition are added,
        // so the text kept for one page can be compared with the text built for the next.
        next->sql = sql;
        next->binds = binds;
        next->version = connection().version();
    }
    std::size_t offset = request.fetchOffset;
    if (next && offset > 0 && continuation_ && continuation_->end == offset &&
        continuation_->version == next->version && continuation_->sql == sql &&
        continuation_->binds == binds && noNullFirstKey(entity, request.sortBy)) {
        // Equal lengths mean whereClause() added nothing, so this condition is the first one.
        sql += sql.size() == es.selectSql.size() ? " WHERE " : " AND ";
        appendAfterRowCondition(request.sortBy, entity, continuation_->lastSortValues,
                                continuation_->lastKey, sql, binds);
        // The condition already skips the earlier rows, so a page at offset 5000 need not step
        // over 5000 rows first. request.fetchOffset is left as it was, because the end of this
        // page is computed from it.
        offset = 0;
    }
    appendOrderBy(request.sortBy, entity, sql);
    if (!merge) {
        // SQLite accepts OFFSET only after a LIMIT, so an offset without a limit is sent with
        // LIMIT -1, which means unlimited. These values are bound last, as their placeholders come
        // last.
        if (request.fetchLimit || offset) {
            sql += " LIMIT ? OFFSET ?";
            binds.push_back(request.fetchLimit ? sqlCount(*request.fetchLimit)
                                               : Value(std::in_place_type<std::int64_t>, -1));
            binds.push_back(sqlCount(offset));
        }
    } else if (request.fetchLimit) {
        // The page is cut after merging with the pending objects; the store's part of it lies
        // within its first offset + limit rows.
        sql += " LIMIT ?";
        // Unsigned addition wraps on overflow, and a sum smaller than one of its terms shows that
        // it did; the largest count is used then. With offset 20 and limit 10 the first 30 rows
        // are read.
        auto wanted = *request.fetchLimit + request.fetchOffset;
        binds.push_back(sqlCount(
            wanted < request.fetchOffset ? std::numeric_limits<std::size_t>::max() : wanted));
    }

    std::vector<std::shared_ptr<PersistentModel>> models;
    try {
        auto st = connection().prepare(sql);
        for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i) + 1, binds[i]);
        bool lastHasKeys = false;
        while (st.step()) {
            models.push_back(materialize(entity, st));
            // Recomputed for each row, so after the loop it describes the last one. Without sort
            // keys it is true as soon as a row is read, and the primary key alone then marks the
            // position.
            if (!next) continue;
            // The sort keys as stored (a NULL read as an attribute's default is not one).
            lastHasKeys = std::none_of(request.sortBy.begin(), request.sortBy.end(), [&](auto& k) {
                return st.columnIsNull(static_cast<int>(k.index) + 1);
            });
        }
        // A page at offset 40 that returned 20 rows records 60 as its end. An empty page, or a
        // last row with a NULL sort key, gives no usable position, so the memory is cleared and
        // the next page uses OFFSET.
        if (next && lastHasKeys) {
            for (auto& k : request.sortBy)
                next->lastSortValues.push_back(models.back()->values_[k.index]);
            next->lastKey = models.back()->primaryKey_;
            next->end = request.fetchOffset + models.size();
            continuation_ = std::move(next);
        } else if (next) {
            continuation_.reset();
        }
    } catch (const SqliteError& e) {
        continuation_.reset();
        throw PersistenceError(Kind::fetchFailed, e.what(), e.code);
    }
    // The result vector still owns the objects just fetched, so the sweep cannot drop their
    // entries.
    purgeRegistry(registry_[&entity]);
    if (!merge) return models;

    // The predicate is tested on the unsaved values, so an edited object may join or leave the
    // result before it is saved.
    for (auto* candidate : pending.candidates)
        if (!request.predicate ||
            evaluatePredicate(request.predicate->node(), entity, candidate->values_))
            models.push_back(candidate->shared_from_this());
    auto rank = [](const PersistentModel& m) {
        return insertionRank(m.primaryKey_, m.status_ == PersistentModel::Status::inserted,
                             m.insertionOrder_);
    };
    // Stored rows and pending objects are ordered again together, key by key, with the sign
    // flipped for reverse keys. The rank settles ties, so equal keys come out in the same order
    // each time and pages do not overlap.
    std::stable_sort(models.begin(), models.end(), [&](const auto& a, const auto& b) {
        for (auto& s : request.sortBy) {
            int r = compareForSort(a->values_[s.index], b->values_[s.index], s.type, s.comparator);
            if (s.order == SortOrder::reverse) r = -r;
            if (r != 0) return r < 0;
        }
        return rank(*a) < rank(*b);
    });
    // Clamping the start keeps the subtraction below from wrapping, and adding only what remains
    // avoids an overflow with a huge limit. With 12 objects, offset 10 and limit 5, the page runs
    // from 10 to 12.
    auto begin = std::min(request.fetchOffset, models.size());
    auto end = request.fetchLimit ? begin + std::min(models.size() - begin, *request.fetchLimit)
                                  : models.size();
    return {models.begin() + static_cast<std::ptrdiff_t>(begin),
            models.begin() + static_cast<std::ptrdiff_t>(end)};
}

// Counts matches in the full-text index alone, without the context's unsaved changes. Inside
// performTransaction the index does not yet show the rows saved there. An absent result means the
// needle gave no phrase to search for, which differs from a count of 0.
std::optional<std::size_t> ContextState::textSearchCount(const EntityDescription& entity,
                                                         std::string_view needle,
                                                         std::size_t limit) {
    store->storeFor(entity);
    if (entity.searchableAttributes().empty())
        throw PersistenceError(Kind::unknownAttribute,
                               "'" + entity.name() + "' has no searchable attributes");
    auto phrase = textSearchPhrase(needle);
    if (!phrase) return std::nullopt;
    auto fts = quoted(entity.textSearchTableName());
    try {
        // The limit sits in the inner query, so counting stops early: 5000 matches with a limit of
        // 1000 give 1000 without visiting the rest.
        auto st = connection().prepare("SELECT COUNT(*) FROM (SELECT 1 FROM " + fts + " WHERE " +
                                       fts + " MATCH ? LIMIT ?)");
        st.bind(1, Value(std::move(*phrase)));
        st.bindInt64(2, static_cast<std::int64_t>(std::min<std::size_t>(
                            limit, std::numeric_limits<std::int64_t>::max())));
        st.step();
        return static_cast<std::size_t>(st.columnInt64(0));
    } catch (const SqliteError& e) {
        throw PersistenceError(Kind::fetchFailed, e.what(), e.code);
    }
}

std::size_t ContextState::count(const EntityDescription& entity, const FetchRequest& request) {
    auto& es = store->storeFor(entity);
    // Ordering does not affect a count, but the sort descriptors are still checked before any SQL
    // runs.
    for (auto& s : request.sortBy) entity.checkedAttribute(s.index, s.name, s.type);
    auto pending = pendingFor(entity);
    std::vector<Value> binds;
    std::string sql = es.countSql + whereClause(entity, request, pending, binds);
    std::size_t total = 0;
    try {
        auto st = connection().prepare(sql);
        for (std::size_t i = 0; i < binds.size(); ++i) st.bind(static_cast<int>(i) + 1, binds[i]);
        st.step();
        total = static_cast<std::size_t>(st.columnInt64(0));
    } catch (const SqliteError& e) {
        throw PersistenceError(Kind::fetchFailed, e.what(), e.code);
    }
    // Changed rows were left out of the stored count, so adding the matching candidates counts no
    // object twice.
    for (auto* candidate : pending.candidates)
        if (!request.predicate ||
            evaluatePredicate(request.predicate->node(), entity, candidate->values_))
            ++total;
    // Paging is applied to the total as arithmetic: 25 matches with offset 20 and limit 10 give 5,
    // and offset 30 gives 0 where a plain subtraction would wrap.
    total = total > request.fetchOffset ? total - request.fetchOffset : 0;
    if (request.fetchLimit) total = std::min(total, *request.fetchLimit);
    return total;
}

// Visits values in batches without making objects; the caller repeats the call with the same scan
// until it returns false. Each batch starts after the last key read, so later batches do not step
// over earlier rows. Pending inserts come with the final batch. The span passed to visit is a
// reused buffer, valid only during that call.
bool ContextState::scanValues(const EntityDescription& entity, ValueScan& scan,
                              const std::vector<AttributeKey>& attributes, std::size_t limit,
                              const std::function<void(std::span<const Value>)>& visit) {
    store->storeFor(entity);
    std::string sql = "SELECT Z_PK";
    for (auto& a : attributes)
        sql += ", " + quoted(entity.checkedAttribute(a.index, a.name, a.type).columnName);
    sql += " FROM " + quoted(entity.tableName()) + " WHERE Z_PK > ? ORDER BY Z_PK LIMIT ?";
    // Without this, another call after the end would visit the pending inserts again.
    if (scan.finished) return false;
    // A limit of 0 would read nothing, equal the number read and report more rows for ever.
    limit = std::max<std::size_t>(limit, 1);
    // Stored rows this context changed are visited with their unsaved values; deleted ones
    // (null here) are skipped.
    std::unordered_map<std::int64_t, const PersistentModel*> pending;
    for (auto& [raw, m] : changed_)
        if (&m->entity() == &entity) pending.emplace(m->primaryKey_, raw);
    for (auto& [raw, m] : deleted_)
        if (&m->entity() == &entity) pending.emplace(m->primaryKey_, nullptr);
    std::vector<Value> values(attributes.size());
    auto visitModel = [&](const PersistentModel& m) {
        for (std::size_t i = 0; i < attributes.size(); ++i)
            values[i] = m.values_[attributes[i].index];
        visit(values);
    };
    std::size_t read = 0;
    try {
        auto st = connection().prepare(sql);
        st.bindInt64(1, scan.afterKey);
        st.bind(2, sqlCount(limit));
        while (st.step()) {
            // Skipped rows count too, since the end is recognised by rows read and not by rows
            // visited. The key moves on before visit runs, so if visit throws, the next call
            // resumes after that row.
            ++read;
            scan.afterKey = st.columnInt64(0);
            if (auto it = pending.find(scan.afterKey); it != pending.end()) {
                if (it->second) visitModel(*it->second);
                continue;
            }
            for (std::size_t i = 0; i < attributes.size(); ++i)
                values[i] = storedValue(st, static_cast<int>(i) + 1,
                                        entity.attribute(attributes[i].index));
            visit(values);
        }
    } catch (const SqliteError& e) {
        throw PersistenceError(Kind::fetchFailed, e.what(), e.code);
    }
    // A full batch may have more behind it. Five rows with a limit of 2 take batches of 2, 2 and
    // 1; four rows take 2, 2 and an empty one that finishes the scan.
    if (read == limit) return true;
    for (auto& m : inserted_)
        if (&m->entity() == &entity) visitModel(*m);
    scan.finished = true;
    return false;
}

// Works out the changed columns, writes everything in one transaction, and only then touches the
// objects and pending sets. If writing fails, the pending work is still there and can be saved
// again.
void ContextState::save() {
    struct Update {
        PersistentModel* model;
        std::vector<std::size_t> columns;
    };
    std::vector<Update> updates;
    for (auto& [raw, m] : changed_) {
        Update u{raw, {}};
        for (std::size_t i = 0; i < m->values_.size(); ++i)
            if (!(m->values_[i] == m->stored_[i])) u.columns.push_back(i);
        if (!u.columns.empty()) updates.push_back(std::move(u));
    }
    // Edits that were undone by hand end here, without a transaction, a save announcement or an
    // error from a read-only store.
    if (inserted_.empty() && deleted_.empty() && updates.empty()) {
        changed_.clear();
        return;
    }
    if (!store->configuration.allowsSave)
        throw PersistenceError(Kind::readOnlyStore, "store '" + store->configuration.name + "'");

    // The new keys stay out of the objects until the write has succeeded; after a failure the
    // objects would otherwise carry keys of rows that do not exist.
    std::vector<std::int64_t> newKeys(inserted_.size());
    try {
        auto& c = connection();
        // Inside performTransaction a save is a savepoint of it.
        const bool joined = transaction_.has_value();
        // BEGIN IMMEDIATE takes the write lock at once, so a competing writer is met here and not
        // halfway through. With a savepoint, a failed save undoes its own writes and leaves the
        // earlier ones of the transaction in place.
        c.exec(joined ? "SAVEPOINT velto_save" : "BEGIN IMMEDIATE");
        try {
            // Reserve one block of keys per model, handed out in insertion order.
            std::map<const EntityDescription*, std::int64_t> nextKey;
            std::map<const EntityDescription*, std::int64_t> counts;
            for (auto& m : inserted_) ++counts[&m->entity()];
            for (auto& [entity, n] : counts) {
                auto& es = store->storeFor(*entity);
                auto st = c.prepare(es.allocateSql);
                st.bindInt64(1, n);
                st.bindInt64(2, es.entityNumber);
                if (!st.step())
                    throw SqliteError(
                        1, "the model '" + entity->name() + "' has no primary key record");
                // The value read is the last key of the reserved block: for 3 inserts and a result
                // of 12, the keys are 10, 11 and 12.
                nextKey[entity] = st.columnInt64(0) - n + 1;
            }
            for (std::size_t i = 0; i < inserted_.size(); ++i) {
                auto& m = *inserted_[i];
                auto& es = store->storeFor(m.entity());
                newKeys[i] = nextKey[&m.entity()]++;
                auto st = c.prepare(es.insertSql);
                st.bindInt64(1, newKeys[i]);
                st.bindInt64(2, es.entityNumber);
                // Parameters 1 and 2 are the key and the entity number, so the attributes start at
                // 3.
                for (std::size_t a = 0; a < m.values_.size(); ++a)
                    st.bind(static_cast<int>(a) + 3, m.values_[a]);
                st.run();
            }
            for (auto& u : updates) {
                auto& m = *u.model;
                auto& entity = m.entity();
                // Only the changed columns are written, so other contexts' changes to the rest
                // of the row survive.
                std::string sql =
                    "UPDATE " + quoted(entity.tableName()) + " SET Z_OPT = IFNULL(Z_OPT, 0) + 1";
                // Z_OPT rises by one with each update; the IFNULL is needed because NULL + 1 is
                // NULL in SQL. The bind loop below must go through u.columns in the same order as
                // this one.
                for (auto i : u.columns)
                    sql += ", " + quoted(entity.attribute(i).columnName) + " = ?";
                sql += " WHERE Z_PK = ?";
                auto st = c.prepare(sql);
                int p = 1;
                for (auto i : u.columns) st.bind(p++, m.values_[i]);
                // After the loop p is the next free parameter: with two changed columns they take
                // 1 and 2, and the key takes 3.
                st.bindInt64(p, m.primaryKey_);
                st.run();
            }
            for (auto& [raw, m] : deleted_) {
                auto st = c.prepare(store->storeFor(m->entity()).deleteSql);
                st.bindInt64(1, m->primaryKey_);
                st.run();
            }
            // Releasing the savepoint only folds the writes into the surrounding transaction; they
            // become durable when performTransaction commits.
            c.exec(joined ? "RELEASE velto_save" : "COMMIT");
        } catch (...) {
            if (!joined) {
                rollbackQuietly(c);
            } else {
                try {
                    // ROLLBACK TO undoes the writes but leaves the savepoint open, so it must be
                    // released as well.
                    c.exec("ROLLBACK TO velto_save");
                    c.exec("RELEASE velto_save");
                } catch (const SqliteError&) {
                    // The failure being reported is the one that counts.
                }
            }
            throw;
        }
    } catch (const SqliteError& e) {
        throw PersistenceError(Kind::saveFailed, e.what(), e.code);
    }

    // The index triggers are dropped during the transaction, so its row keys are collected here
    // for reindex(): stale ones lose their index entry and fresh ones get a new one.
    if (transaction_) {
        // The rows whose full-text entries the transaction's end rewrites.
        std::unordered_map<const EntityDescription*, std::vector<std::size_t>> searchable;
        // Looks up the searchable attributes once per entity and returns null if there are none,
        // so transaction_->rows gets no entry for a model without a text index.
        auto indexed = [&](const EntityDescription& e) -> Transaction::Rows* {
            auto it = searchable.find(&e);
            if (it == searchable.end()) it = searchable.emplace(&e, e.searchableAttributes()).first;
            return it->second.empty() ? nullptr : &transaction_->rows[&e];
        };
        for (std::size_t i = 0; i < inserted_.size(); ++i)
            if (auto* rows = indexed(inserted_[i]->entity())) rows->fresh.push_back(newKeys[i]);
        for (auto& u : updates) {
            auto* rows = indexed(u.model->entity());
            if (!rows) continue;
            const auto& columns = searchable[&u.model->entity()];
            // An update that touches no searchable column leaves the index entry correct.
            // Otherwise the key goes into both lists, as the old entry must be replaced.
            if (std::none_of(u.columns.begin(), u.columns.end(), [&](std::size_t i) {
                    return std::find(columns.begin(), columns.end(), i) != columns.end();
                }))
                continue;
            rows->stale.push_back(u.model->primaryKey_);
            rows->fresh.push_back(u.model->primaryKey_);
        }
        for (auto& [raw, m] : deleted_)
            if (auto* rows = indexed(m->entity())) rows->stale.push_back(m->primaryKey_);
    }
    for (std::size_t i = 0; i < inserted_.size(); ++i) {
        auto& m = inserted_[i];
        m->primaryKey_ = newKeys[i];
        m->status_ = PersistentModel::Status::persisted;
        m->stored_ = m->values_;
        // Registering the object makes a later fetch of its row return this same object.
        registry_[&m->entity()][newKeys[i]] = m;
    }
    for (auto& [raw, m] : changed_) m->stored_ = m->values_;
    // The object keeps its values but has no context any more, so it can be inserted again as a
    // new row with a new key.
    for (auto& [raw, m] : deleted_) {
        m->status_ = PersistentModel::Status::deleted;
        m->context_.reset();
        registry_[&m->entity()].erase(m->primaryKey_);
    }
    for (auto& m : inserted_) purgeRegistry(registry_[&m->entity()]);
    inserted_.clear();
    changed_.clear();
    deleted_.clear();
    // Announced last, when the pending sets are empty, so a handler that looks at this context
    // finds the finished state.
    store->didSave();
}

// Works in memory only and runs no SQL. Pending inserts become detached and keep their values,
// while stored objects return to the values last read or saved.
void ContextState::rollback() {
    for (auto& m : inserted_) {
        m->status_ = PersistentModel::Status::detached;
        m->context_.reset();
    }
    for (auto& [raw, m] : changed_) m->values_ = m->stored_;
    // These may carry edits too, since deleteModel took them out of changed_ without resetting
    // their values.
    for (auto& [raw, m] : deleted_) {
        m->status_ = PersistentModel::Status::persisted;
        m->values_ = m->stored_;
    }
    inserted_.clear();
    changed_.clear();
    deleted_.clear();
}

void ContextState::performTransaction(const std::function<void()>& work) {
    // A nested call joins the outer transaction and neither commits nor rolls back by itself.
    if (transaction_) return work();
    auto& c = connection();
    try {
        // Kept apart from the block below because nothing has been opened yet if this fails, so
        // there is nothing to roll back.
        c.exec("BEGIN IMMEDIATE");
    } catch (const SqliteError& e) {
        throw PersistenceError(Kind::saveFailed, e.what(), e.code);
    }
    // From here on save() sees a transaction and uses savepoints, until transaction_ is reset.
    transaction_.emplace();
    try {
        // Without the triggers each written row would flush the index's pending entries (a
        // delete and an insert of one row cannot share them), which costs far more than the
        // writes themselves. Dropped inside the transaction, so no other connection sees the
        // store without them.
        {
            // An underscore is a wildcard in LIKE, so it is escaped to match literally. The names
            // are gathered before the first DROP, so sqlite_master is not altered while it is
            // being read, and the CREATE statements are kept to restore the triggers later.
            auto st = c.prepare(
                "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                "'%\\_TEXTSEARCH\\_%' ESCAPE '\\'");
            std::vector<std::string> names;
            while (st.step()) {
                names.push_back(st.columnText(0));
                transaction_->triggers.push_back(st.columnText(1));
            }
            for (auto& name : names) c.exec("DROP TRIGGER " + detail::quoted(name));
        }
        // Only what work saves is committed; objects still pending when it returns stay pending.
        // Reindexing and restoring the triggers belong to the same transaction, so a failure in
        // either also brings the dropped triggers back.
        work();
        reindex(c);
        for (auto& sql : transaction_->triggers) c.exec(sql);
        c.exec("COMMIT");
        transaction_.reset();
    } catch (...) {
        rollbackQuietly(c);
        transaction_.reset();
        // Rows saved inside are gone again and their keys may be handed out anew.
        registry_.clear();
        // Rethrowing inside a new try turns a SQLite failure into a PersistenceError, while other
        // exceptions from work pass through unchanged.
        try {
            throw;
        } catch (const SqliteError& e) {
            throw PersistenceError(Kind::saveFailed, e.what(), e.code);
        }
    }
}

// Every stale entry goes first, then every fresh one, each in key order, so the index buffers
// them in two runs. A statement covers thousands of rows: FTS5 writes out what it buffered at
// the end of every statement inside a transaction, so a statement per row left a segment per row.
void ContextState::reindex(Connection& c) {
    for (auto& [entity, rows] : transaction_->rows) {
        auto fts = quoted(entity->textSearchTableName());
        std::string list, folded;
        for (auto i : entity->searchableAttributes()) {
            auto column = quoted(entity->attribute(i).columnName);
            list += (list.empty() ? "" : ", ") + column;
            // Each piece begins with a comma because it follows Z_PK in the SELECT, whereas list
            // is the plain column list. Both must name the columns in the same order.
            folded += ", velto_fold(" + column + ")";
        }
        // A row updated in two saves is listed twice. Without removing duplicates, the two could
        // fall on either side of a slice boundary and the row would be inserted twice.
        auto sorted = [](std::vector<std::int64_t>& keys) {
            std::sort(keys.begin(), keys.end());
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        };
        sorted(rows.stale);
        sorted(rows.fresh);
        // Keys go in slices of a few thousand, which bounds the memory of each statement's key
        // list without writing out the buffered entries much more often.
        constexpr std::size_t slice = 4096;
        auto each = [&](const std::vector<std::int64_t>& keys, const std::string& sql) {
            // 10000 keys take three statements, of 4096, 4096 and 1808 keys; an empty list runs
            // none.
            for (std::size_t i = 0; i < keys.size(); i += slice) {
                auto st = c.prepare(sql);
                st.bindText(1,
                            keyList(std::span(keys).subspan(i, std::min(slice, keys.size() - i))));
                st.run();
            }
        };
        const auto keys = " IN (SELECT value FROM json_each(?))";
        // Segments are merged 16 at a time instead of 4 while the runs are written, which
        // about halves the index's writing for a bulk of rows; the setting the row-by-row
        // upkeep uses comes back before the transaction ends.
        std::string automerge = "4";  // FTS5's own default
        {
            auto st =
                c.prepare("SELECT v FROM " + quoted(entity->textSearchTableName() + "_config") +
                          " WHERE k = 'automerge'");
            if (st.step()) automerge = std::to_string(st.columnInt64(0));
        }
        auto setAutomerge = [&](const std::string& value) {
            // FTS5 takes its settings through an INSERT that names the option in the column called
            // after the table and puts the value in rank.
            c.exec("INSERT INTO " + fts + " (" + fts + ", rank) VALUES ('automerge', " + value +
                   ")");
        };
        // The setting is stored in the database, so if a statement below fails, the caller's
        // rollback restores it.
        setAutomerge("16");
        // Deleting must come first: an updated row is in both lists, and the other order would
        // remove the entry just written.
        each(rows.stale, "DELETE FROM " + fts + " WHERE rowid" + keys);
        // A row deleted after it was written is simply not found.
        each(rows.fresh, "INSERT INTO " + fts + " (rowid, " + list + ") SELECT Z_PK" + folded +
                             " FROM " + quoted(entity->tableName()) + " WHERE Z_PK" + keys +
                             " ORDER BY Z_PK");
        setAutomerge(automerge);
    }
}

// Changes made while autosave was off would otherwise wait for the next edit. Switching it off
// does not withdraw a task already posted; that task checks the flag when it runs.
void ContextState::setAutosave(bool enabled) {
    autosave = enabled;
    if (enabled && hasChanges()) scheduleAutosave();
}

void ContextState::scheduleAutosave() {
    // One task is outstanding at a time, so a hundred edits made before it runs are written by a
    // single save.
    if (!autosave || autosaveScheduled_) return;
    auto* target = executor ? executor : rt::MainExecutor::shared();
    if (!target) {
        if (!warnedNoExecutor_)
            logger().warning(
                "Autosave is on but there is no main executor; changes wait for an explicit save");
        warnedNoExecutor_ = true;
        return;
    }
    autosaveScheduled_ = true;
    // The queued task holds the context weakly, so it does not prolong its life; changes still
    // pending when the context goes away are not saved.
    std::weak_ptr<ContextState> weak = weak_from_this();
    target->post([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before saving, so a change made during the save, for instance by a save handler,
        // can post another task.
        self->autosaveScheduled_ = false;
        if (!self->autosave) return;
        try {
            // No caller is there to receive an exception, so it is logged. The pending changes
            // remain, and the next change or an explicit save tries again.
            self->save();
        } catch (const std::exception& e) {
            logger().error("Autosave failed: " + rt::describe(e));
        }
    });
}

}  // namespace detail

// The state must be owned by a shared_ptr, because insert(), materialize() and scheduleAutosave()
// take weak pointers to it.
ModelContext::ModelContext(const ModelContainer& container, rt::MainExecutor* executor)
    : state_(std::make_shared<detail::ContextState>(container, container.state_, executor)) {}

// The reference points into the state and is valid only as long as that lives.
const ModelContainer& ModelContext::container() const {
    return state_->container;
}

void ModelContext::insert(const std::shared_ptr<PersistentModel>& model) {
    state_->insert(model);
}
void ModelContext::deleteModel(const std::shared_ptr<PersistentModel>& model) {
    state_->deleteModel(model);
}

std::vector<std::shared_ptr<PersistentModel>> ModelContext::fetchModels(
    const EntityDescription& entity, const detail::FetchRequest& request) {
    return state_->fetch(entity, request);
}

std::size_t ModelContext::countModels(const EntityDescription& entity,
                                      const detail::FetchRequest& request) {
    return state_->count(entity, request);
}

std::optional<std::size_t> ModelContext::countTextSearch(const EntityDescription& entity,
                                                         std::string_view needle,
                                                         std::size_t limit) {
    return state_->textSearchCount(entity, needle, limit);
}

bool ModelContext::scanModelValues(const EntityDescription& entity, ValueScan& scan,
                                   const std::vector<AttributeKey>& attributes, std::size_t limit,
                                   const std::function<void(std::span<const Value>)>& visit) {
    return state_->scanValues(entity, scan, attributes, limit, visit);
}

bool ModelContext::hasChanges() const {
    return state_->hasChanges();
}
void ModelContext::save() {
    state_->save();
}
void ModelContext::rollback() {
    state_->rollback();
}
void ModelContext::performTransaction(const std::function<void()>& work) {
    state_->performTransaction(work);
}
bool ModelContext::autosaveEnabled() const {
    return state_->autosave;
}
void ModelContext::setAutosaveEnabled(bool enabled) {
    state_->setAutosave(enabled);
}

}  // namespace velto::platform::persistence
