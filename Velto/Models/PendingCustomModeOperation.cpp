#include "Velto/Models/PendingCustomModeOperation.h"

namespace velto {

using platform::persistence::AttributeDescription;
using platform::persistence::EntityDescription;

const EntityDescription& PendingCustomModeOperation::entityDescription() {
    using A = AttributeDescription;
    static const auto e = EntityDescription::of<PendingCustomModeOperation>(
        "PendingCustomModeOperation",
        {A::of(Keys::id), A::of(Keys::operationType), A::of(Keys::modeId), A::of(Keys::name),
         A::of(Keys::instructions), A::of(Keys::iconName), A::of(Keys::language),
         A::of(Keys::translateTo), A::of(Keys::vocabularyJSON), A::of(Keys::isEnabled),
         A::of(Keys::sortOrder), A::of(Keys::expectedVersion), A::of(Keys::timestamp),
         A::of(Keys::retryCount), A::of(Keys::lastRetryAt)});
    return e;
}

PendingCustomModeOperation::PendingCustomModeOperation() : PersistentModel(entityDescription()) {}

std::shared_ptr<PendingCustomModeOperation> PendingCustomModeOperation::make(
    OperationType type, rt::Uuid modeId, const Payload& p,
    std::optional<std::int64_t> expectedVersion, rt::Date now) {
    auto op = std::make_shared<PendingCustomModeOperation>();
    op->set(Keys::id, rt::Uuid::random());
    op->setType(type);
    op->set(Keys::modeId, modeId);
    op->set(Keys::name, p.name);
    op->set(Keys::instructions, p.instructions);
    op->set(Keys::iconName, p.iconName);
    op->set(Keys::language, p.language);
    op->set(Keys::translateTo, p.translateTo);
    op->set(Keys::vocabularyJSON,
            p.vocabulary ? std::optional<std::string>(encodeModeVocabulary(*p.vocabulary))
                         : std::nullopt);
    op->set(Keys::isEnabled, p.isEnabled);
    op->set(Keys::sortOrder, p.sortOrder);
    op->set(Keys::expectedVersion, expectedVersion);
    op->set(Keys::timestamp, now);
    op->set(Keys::retryCount, std::int64_t{0});
    op->set(Keys::lastRetryAt, std::nullopt);
    return op;
}

std::shared_ptr<PendingCustomModeOperation> PendingCustomModeOperation::delete_(rt::Uuid modeId,
                                                                                rt::Date now) {
    return make(OperationType::delete_, modeId, {}, std::nullopt, now);
}

std::optional<std::vector<ModeVocabularyEntry>> PendingCustomModeOperation::vocabulary() const {
    auto text = vocabularyJSON();
    if (!text) return std::nullopt;
    return decodeModeVocabulary(*text);
}

void PendingCustomModeOperation::incrementRetry(rt::Date now) {
    set(Keys::retryCount, retryCount() + 1);
    set(Keys::lastRetryAt, now);
}

void PendingCustomModeOperation::resetRetry() {
    set(Keys::retryCount, std::int64_t{0});
    set(Keys::lastRetryAt, std::nullopt);
}

bool PendingCustomModeOperation::isDue(rt::Date now) const {
    auto last = lastRetryAt();
    return isOperationDue(
        retryCount(), last ? std::optional<double>(last->timeIntervalSince1970()) : std::nullopt,
        now.timeIntervalSince1970());
}

namespace {
template <class T, class Op>
void takeIfPresent(Op& op, const platform::persistence::Attribute<std::optional<T>>& key,
                   const std::optional<T>& v) {
    if (v) op.set(key, v);
}
}  // namespace

void PendingCustomModeOperation::mergePayload(const PendingCustomModeOperation& n) {
    takeIfPresent(*this, Keys::name, n.name());
    takeIfPresent(*this, Keys::instructions, n.instructions());
    takeIfPresent(*this, Keys::iconName, n.iconName());
    takeIfPresent(*this, Keys::language, n.language());
    takeIfPresent(*this, Keys::translateTo, n.translateTo());
    takeIfPresent(*this, Keys::vocabularyJSON, n.vocabularyJSON());
    takeIfPresent(*this, Keys::isEnabled, n.isEnabled());
    takeIfPresent(*this, Keys::sortOrder, n.sortOrder());
}

void PendingCustomModeOperation::replacePayload(const PendingCustomModeOperation& n) {
    set(Keys::name, n.name());
    set(Keys::instructions, n.instructions());
    set(Keys::iconName, n.iconName());
    set(Keys::language, n.language());
    set(Keys::translateTo, n.translateTo());
    set(Keys::vocabularyJSON, n.vocabularyJSON());
    set(Keys::isEnabled, n.isEnabled());
    set(Keys::sortOrder, n.sortOrder());
}

void PendingCustomModeOperation::clearPayload() {
    set(Keys::name, std::nullopt);
    set(Keys::instructions, std::nullopt);
    set(Keys::iconName, std::nullopt);
    set(Keys::language, std::nullopt);
    set(Keys::translateTo, std::nullopt);
    set(Keys::vocabularyJSON, std::nullopt);
    set(Keys::isEnabled, std::nullopt);
    set(Keys::sortOrder, std::nullopt);
}

}  // namespace velto
