#include "Velto/Models/PendingVocabularyOperation.h"

namespace velto {

using platform::persistence::AttributeDescription;
using platform::persistence::EntityDescription;

const EntityDescription& PendingVocabularyOperation::entityDescription() {
    using A = AttributeDescription;
    static const auto e = EntityDescription::of<PendingVocabularyOperation>(
        "PendingVocabularyOperation",
        {A::of(Keys::id), A::of(Keys::operationType), A::of(Keys::entryId), A::of(Keys::input),
         A::of(Keys::replacement), A::of(Keys::isEnabled), A::of(Keys::expectedVersion),
         A::of(Keys::timestamp), A::of(Keys::retryCount), A::of(Keys::lastRetryAt)});
    return e;
}

PendingVocabularyOperation::PendingVocabularyOperation() : PersistentModel(entityDescription()) {}

std::shared_ptr<PendingVocabularyOperation> PendingVocabularyOperation::make(
    OperationType type, rt::Uuid entryId, std::optional<std::string> input,
    std::optional<std::string> replacement, std::optional<bool> isEnabled,
    std::optional<std::int64_t> expectedVersion, rt::Date now) {
    auto op = std::make_shared<PendingVocabularyOperation>();
    op->set(Keys::id, rt::Uuid::random());
    op->setType(type);
    op->set(Keys::entryId, entryId);
    op->set(Keys::input, input);
    op->set(Keys::replacement, replacement);
    op->set(Keys::isEnabled, isEnabled);
    op->set(Keys::expectedVersion, expectedVersion);
    op->set(Keys::timestamp, now);
    op->set(Keys::retryCount, std::int64_t{0});
    op->set(Keys::lastRetryAt, std::nullopt);
    return op;
}

std::shared_ptr<PendingVocabularyOperation> PendingVocabularyOperation::create(
    rt::Uuid entryId, std::string input, std::optional<std::string> replacement, bool isEnabled,
    rt::Date now) {
    return make(OperationType::create, entryId, std::move(input), std::move(replacement), isEnabled,
                std::nullopt, now);
}

std::shared_ptr<PendingVocabularyOperation> PendingVocabularyOperation::update(
    rt::Uuid entryId, std::string input, std::optional<std::string> replacement, bool isEnabled,
    std::int64_t expectedVersion, rt::Date now) {
    return make(OperationType::update, entryId, std::move(input), std::move(replacement), isEnabled,
                expectedVersion, now);
}

std::shared_ptr<PendingVocabularyOperation> PendingVocabularyOperation::delete_(rt::Uuid entryId,
                                                                                rt::Date now) {
    return make(OperationType::delete_, entryId, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt, now);
}

void PendingVocabularyOperation::incrementRetry(rt::Date now) {
    set(Keys::retryCount, retryCount() + 1);
    set(Keys::lastRetryAt, now);
}

void PendingVocabularyOperation::resetRetry() {
    set(Keys::retryCount, std::int64_t{0});
    set(Keys::lastRetryAt, std::nullopt);
}

bool PendingVocabularyOperation::isDue(rt::Date now) const {
    auto last = lastRetryAt();
    return isOperationDue(
        retryCount(), last ? std::optional<double>(last->timeIntervalSince1970()) : std::nullopt,
        now.timeIntervalSince1970());
}

void PendingVocabularyOperation::mergePayload(const PendingVocabularyOperation& n) {
    if (auto v = n.input()) set(Keys::input, v);
    if (auto v = n.replacement()) set(Keys::replacement, v);
    if (auto v = n.isEnabled()) set(Keys::isEnabled, v);
}

void PendingVocabularyOperation::replacePayload(const PendingVocabularyOperation& n) {
    set(Keys::input, n.input());
    set(Keys::replacement, n.replacement());
    set(Keys::isEnabled, n.isEnabled());
}

void PendingVocabularyOperation::clearPayload() {
    set(Keys::input, std::nullopt);
    set(Keys::replacement, std::nullopt);
    set(Keys::isEnabled, std::nullopt);
}

}  // namespace velto
