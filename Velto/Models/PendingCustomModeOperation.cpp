/*
 * Builds queued changes to custom modes and describes how they are stored. Both factories end in
 * make, which lets the base fill the bookkeeping fields through start and then copies the payload,
 * absent fields included. The account is not set here; that is a separate setAccountId call, and a
 * record without one belongs to whoever is signed in.
 */
#include "Velto/Models/PendingCustomModeOperation.h"

namespace velto {

using platform::persistence::AttributeDescription;
using platform::persistence::EntityDescription;

const EntityDescription& PendingCustomModeOperation::entityDescription() {
    using A = AttributeDescription;
    // The list runs in the order of the numbers in Keys; a new field needs an entry in both.
    static const auto e = EntityDescription::of<PendingCustomModeOperation>(
        "PendingCustomModeOperation",
        {A::of(Keys::id), A::of(Keys::operationType), A::of(Keys::modeId), A::of(Keys::name),
         A::of(Keys::instructions), A::of(Keys::iconName), A::of(Keys::language),
         A::of(Keys::translateTo), A::of(Keys::vocabularyJSON), A::of(Keys::isEnabled),
         A::of(Keys::sortOrder), A::of(Keys::expectedVersion), A::of(Keys::timestamp),
         A::of(Keys::retryCount), A::of(Keys::lastRetryAt), A::of(Keys::accountId)});
    return e;
}

PendingCustomModeOperation::PendingCustomModeOperation()
    : PendingOperationRecord(entityDescription()) {}

std::shared_ptr<PendingCustomModeOperation> PendingCustomModeOperation::make(
    OperationType type, rt::Uuid modeId, const Payload& p,
    std::optional<std::int64_t> expectedVersion, rt::Date now) {
    auto op = std::make_shared<PendingCustomModeOperation>();
    op->start(type, modeId, expectedVersion, now);
    op->set(Keys::name, p.name);
    op->set(Keys::instructions, p.instructions);
    op->set(Keys::iconName, p.iconName);
    op->set(Keys::language, p.language);
    op->set(Keys::translateTo, p.translateTo);
    // An absent list stays absent, but an empty one becomes "[]". In a later merge the first keeps
    // the older operation's pairs and the second replaces them with none.
    op->set(Keys::vocabularyJSON,
            p.vocabulary ? std::optional<std::string>(encodeModeVocabulary(*p.vocabulary))
                         : std::nullopt);
    op->set(Keys::isEnabled, p.isEnabled);
    op->set(Keys::sortOrder, p.sortOrder);
    return op;
}

std::shared_ptr<PendingCustomModeOperation> PendingCustomModeOperation::delete_(rt::Uuid modeId,
                                                                                rt::Date now) {
    // The empty payload means no item field is carried, and no expected version is given.
    return make(OperationType::delete_, modeId, {}, std::nullopt, now);
}

std::optional<std::vector<ModeVocabularyEntry>> PendingCustomModeOperation::vocabulary() const {
    auto text = vocabularyJSON();
    // Absent and unreadable text both give nothing here; vocabularyJSON() tells them apart.
    if (!text) return std::nullopt;
    return decodeModeVocabulary(*text);
}

}  // namespace velto
