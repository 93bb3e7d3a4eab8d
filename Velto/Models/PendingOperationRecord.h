#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "Velto/Models/PendingOperationType.h"
#include "platform/persistence/PersistentModel.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto {

// What every stored pending operation holds besides the item's own fields: its id, its kind, the
// item it changes, the version the change was made on, when it was queued and its failed
// attempts, and the account it was made under. Record declares Keys (id, operationType,
// expectedVersion, timestamp, retryCount, lastRetryAt, accountId), `itemKey` (the key of the
// item's id) and `payloadKeys` (a tuple of the keys of the optional item fields a change
// carries); the stored columns stay the record's own.
template <class Record>
class PendingOperationRecord : public platform::persistence::PersistentModel {
public:
    using OperationType = PendingOperationType;

    rt::Uuid id() const { return get(Record::Keys::id); }
    OperationType type() const {
        return pendingOperationTypeFrom(get(Record::Keys::operationType));
    }
    void setType(OperationType t) { set(Record::Keys::operationType, std::string(rawValue(t))); }
    rt::Uuid itemId() const { return get(Record::itemKey); }
    std::optional<std::int64_t> expectedVersion() const {
        return get(Record::Keys::expectedVersion);
    }
    void setExpectedVersion(std::optional<std::int64_t> v) {
        set(Record::Keys::expectedVersion, v);
    }
    rt::Date timestamp() const { return get(Record::Keys::timestamp); }
    void setTimestamp(rt::Date v) { set(Record::Keys::timestamp, v); }
    std::int64_t retryCount() const { return get(Record::Keys::retryCount); }
    std::optional<rt::Date> lastRetryAt() const { return get(Record::Keys::lastRetryAt); }
    // The signed-in user the change was made under; none when it was made signed out (or by a
    // version that did not record it): then it goes to whoever signs in.
    std::optional<std::string> accountId() const { return get(Record::Keys::accountId); }
    void setAccountId(std::optional<std::string> v) { set(Record::Keys::accountId, std::move(v)); }
    // Whether it may be sent while `account` is signed in.
    bool belongsTo(const std::optional<std::string>& account) const {
        const auto own = accountId();
        return !own || own == account;
    }

    void incrementRetry(rt::Date now) {
        set(Record::Keys::retryCount, retryCount() + 1);
        set(Record::Keys::lastRetryAt, now);
    }
    void resetRetry() {
        set(Record::Keys::retryCount, std::int64_t{0});
        set(Record::Keys::lastRetryAt, std::nullopt);
    }
    // Due to be sent at `now` (fewer than five failures, back-off passed).
    bool isDue(rt::Date now) const {
        auto last = lastRetryAt();
        return isOperationDue(
            retryCount(),
            last ? std::optional<double>(last->timeIntervalSince1970()) : std::nullopt,
            now.timeIntervalSince1970());
    }

    // Payload handling for the queue's merges: the newer record's fields where it has them,
    // all of its fields, or none.
    void mergePayload(const Record& newer) {
        const auto take = [&](const auto& key) {
            if (auto v = newer.get(key)) set(key, v);
        };
        std::apply([&](const auto&... key) { (take(key), ...); }, Record::payloadKeys);
    }
    void replacePayload(const Record& newer) {
        std::apply([&](const auto&... key) { (set(key, newer.get(key)), ...); },
                   Record::payloadKeys);
    }
    void clearPayload() {
        std::apply([&](const auto&... key) { (set(key, std::nullopt), ...); }, Record::payloadKeys);
    }

protected:
    explicit PendingOperationRecord(const platform::persistence::EntityDescription& entity)
        : PersistentModel(entity) {}

    // The fields a new record starts with: a fresh id, no failed attempt yet.
    void start(OperationType type, const rt::Uuid& itemId,
               std::optional<std::int64_t> expectedVersion, rt::Date now) {
        set(Record::Keys::id, rt::Uuid::random());
        setType(type);
        set(Record::itemKey, itemId);
        set(Record::Keys::expectedVersion, expectedVersion);
        set(Record::Keys::timestamp, now);
        resetRetry();
    }
};

}  // namespace velto
