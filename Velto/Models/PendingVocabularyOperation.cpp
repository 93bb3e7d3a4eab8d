/*
 * Builds queued changes to vocabulary entries and describes how they are stored. The create,
 * update and delete_ factories differ in which values they require, and all pass through make,
 * where the base's start fills the bookkeeping fields before the item's own fields are written.
 * None of them sets the account; the caller does that with setAccountId.
 */
#include "Velto/Models/PendingVocabularyOperation.h"

namespace velto {

using platform::persistence::AttributeDescription;
using platform::persistence::EntityDescription;

const EntityDescription& PendingVocabularyOperation::entityDescription() {
    using A = AttributeDescription;
    // The list follows the order of the numbers in Keys, so a field is added in both places.
    static const auto e = EntityDescription::of<PendingVocabularyOperation>(
        "PendingVocabularyOperation",
        {A::of(Keys::id), A::of(Keys::operationType), A::of(Keys::entryId), A::of(Keys::input),
         A::of(Keys::replacement), A::of(Keys::isEnabled), A::of(Keys::expectedVersion),
         A::of(Keys::timestamp), A::of(Keys::retryCount), A::of(Keys::lastRetryAt),
         A::of(Keys::accountId)});
    return e;
}

PendingVocabularyOperation::PendingVocabularyOperation()
    : PendingOperationRecord(entityDescription()) {}

std::shared_ptr<PendingVocabularyOperation> PendingVocabularyOperation::make(
    OperationType type, rt::Uuid entryId, std::optional<std::string> input,
    std::optional<std::string> replacement, std::optional<bool> isEnabled,
    std::optional<std::int64_t> expectedVersion, rt::Date now) {
    auto op = std::make_shared<PendingVocabularyOperation>();
    // Sets a fresh id, the kind, the entry's id, the expected version, the time and a zero retry
    // count.
    op->start(type, entryId, expectedVersion, now);
    op->set(Keys::input, input);
    op->set(Keys::replacement, replacement);
    op->set(Keys::isEnabled, isEnabled);
    return op;
}

std::shared_ptr<PendingVocabularyOperation> PendingVocabularyOperation::create(
    rt::Uuid entryId, std::string input, std::optional<std::string> replacement, bool isEnabled,
    rt::Date now) {
    // A new entry has no earlier version to be checked against, so expectedVersion stays absent.
    // The input and enabled flag are always carried; the replacement may be absent.
    return make(OperationType::create, entryId, std::move(input), std::move(replacement), isEnabled,
                std::nullopt, now);
}

std::shared_ptr<PendingVocabularyOperation> PendingVocabularyOperation::update(
    rt::Uuid entryId, std::string input, std::optional<std::string> replacement, bool isEnabled,
    std::int64_t expectedVersion, rt::Date now) {
    // The version is a plain number in the signature, so an update made this way always says which
    // version it was based on.
    return make(OperationType::update, entryId, std::move(input), std::move(replacement), isEnabled,
                expectedVersion, now);
}

std::shared_ptr<PendingVocabularyOperation> PendingVocabularyOperation::delete_(rt::Uuid entryId,
                                                                                rt::Date now) {
    // Carries just the entry's id: no item fields and no expected version.
    return make(OperationType::delete_, entryId, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, now);
}

}  // namespace velto
