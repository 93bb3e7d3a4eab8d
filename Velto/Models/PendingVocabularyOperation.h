/*
 * Declares the stored form of a queued vocabulary change, built on the same base as the custom
 * mode operations. The base finds the bookkeeping fields, the changed entry and the mergeable
 * fields through Keys, itemKey and payloadKeys. The named factories cover the three kinds of
 * change, while make accepts any combination of values.
 */
#pragma once

#include <optional>
#include <string>

#include "Velto/Models/PendingOperationRecord.h"

namespace velto {

// A change to a vocabulary entry that the server has not accepted yet (table
// ZPENDINGVOCABULARYOPERATION). An absent optional means the operation does not carry it.
class PendingVocabularyOperation final : public PendingOperationRecord<PendingVocabularyOperation> {
public:
    template <class T>
    using Attr = platform::persistence::Attribute<T>;
    // Names and types of the bookkeeping keys are what the base expects. The three payload keys,
    // input, replacement and isEnabled, must stay optional so that they can be cleared and tested
    // for presence.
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
        static constexpr Attr<std::optional<std::string>> accountId{10, "accountId"};
    };
    // Lets the base set and read the entry's id without knowing the field's name; itemId() and
    // entryId() give the same value.
    static constexpr const Attr<rt::Uuid>& itemKey = Keys::entryId;
    // Merging two queued changes goes through these keys alone: an update carrying just isEnabled
    // changes that one and keeps the older input and replacement.
    static constexpr auto payloadKeys = std::tuple{Keys::input, Keys::replacement, Keys::isEnabled};
    static const platform::persistence::EntityDescription& entityDescription();

    PendingVocabularyOperation();
    // Does not check that the values fit the kind; the factories below do so through their
    // signatures.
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

    // The stored text as it is, whereas type() turns unknown text into create.
    std::string operationTypeRaw() const { return get(Keys::operationType); }
    rt::Uuid entryId() const { return get(Keys::entryId); }
    std::optional<std::string> input() const { return get(Keys::input); }
    std::optional<std::string> replacement() const { return get(Keys::replacement); }
    std::optional<bool> isEnabled() const { return get(Keys::isEnabled); }
};

}  // namespace velto
