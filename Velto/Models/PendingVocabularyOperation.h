#pragma once

#include <optional>
#include <string>

#include "Velto/Models/PendingOperationType.h"
#include "platform/persistence/PersistentModel.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto {

// A change to a vocabulary entry that the server has not accepted yet (table
// ZPENDINGVOCABULARYOPERATION). An absent optional means the operation does not carry it.
class PendingVocabularyOperation final : public platform::persistence::PersistentModel {
public:
    template <class T>
    using Attr = platform::persistence::Attribute<T>;
    using OperationType = PendingOperationType;
    struct Keys {
        static constexpr Attr<rt::Uuid> id{0, "id"};
        static constexpr Attr<std::string> operationType{1, "operationType"};
        static constexpr Attr<rt::Uuid> entryId{2, "entryId"};
        static constexpr Attr<std::optional<std::string>> input{3, "input"};
        static constexpr Attr<std::optional<std::string>> replacement{4, "replacement"};
        static constexpr Attr<std::optional<bool>> isEnabled{5, "isEnabled"};
        static constexpr Attr<std::optional<std::int64_t>> expectedVersion{6, "expectedVersion"};
        static constexpr Attr<rt::Date> timestamp{7, "timestamp"};
        static constexpr Attr<std::int64_t> retryCount{8, "retryCount"};
        static constexpr Attr<std::optional<rt::Date>> lastRetryAt{9, "lastRetryAt"};
    };
    static const platform::persistence::EntityDescription& entityDescription();

    PendingVocabularyOperation();
    static std::shared_ptr<PendingVocabularyOperation> make(
        OperationType type, rt::Uuid entryId, std::optional<std::string> input,
        std::optional<std::string> replacement, std::optional<bool> isEnabled,
        std::optional<std::int64_t> expectedVersion, rt::Date now);
    static std::shared_ptr<PendingVocabularyOperation> create(
        rt::Uuid entryId, std::string input, std::optional<std::string> replacement, bool isEnabled,
        rt::Date now);
    static std::shared_ptr<PendingVocabularyOperation> update(
        rt::Uuid entryId, std::string input, std::optional<std::string> replacement, bool isEnabled,
        std::int64_t expectedVersion, rt::Date now);
    static std::shared_ptr<PendingVocabularyOperation> delete_(rt::Uuid entryId, rt::Date now);

    rt::Uuid id() const { return get(Keys::id); }
    OperationType type() const { return pendingOperationTypeFrom(get(Keys::operationType)); }
    std::string operationTypeRaw() const { return get(Keys::operationType); }
    void setType(OperationType t) { set(Keys::operationType, std::string(rawValue(t))); }
    rt::Uuid entryId() const { return get(Keys::entryId); }
    rt::Uuid itemId() const { return entryId(); }
    std::optional<std::string> input() const { return get(Keys::input); }
    std::optional<std::string> replacement() const { return get(Keys::replacement); }
    std::optional<bool> isEnabled() const { return get(Keys::isEnabled); }
    std::optional<std::int64_t> expectedVersion() const { return get(Keys::expectedVersion); }
    void setExpectedVersion(std::optional<std::int64_t> v) { set(Keys::expectedVersion, v); }
    rt::Date timestamp() const { return get(Keys::timestamp); }
    void setTimestamp(rt::Date v) { set(Keys::timestamp, v); }
    std::int64_t retryCount() const { return get(Keys::retryCount); }
    std::optional<rt::Date> lastRetryAt() const { return get(Keys::lastRetryAt); }

    void incrementRetry(rt::Date now);
    void resetRetry();
    // Due to be sent at `now` (fewer than five failures, back-off passed).
    bool isDue(rt::Date now) const;

    // Payload handling for the queue's merges.
    void mergePayload(const PendingVocabularyOperation& newer);
    void replacePayload(const PendingVocabularyOperation& newer);
    void clearPayload();
};

}  // namespace velto
