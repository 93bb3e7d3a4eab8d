/*
 * Builds vocabulary entries and moves them between the pending and synced states. Both make
 * overloads end in the longer one, which creates an empty record and then fills each attribute
 * through the keys that entityDescription() registers. A local change is recorded with
 * markPending, and the server's answer with markSynced, which also takes over the server's version
 * and time.
 */
#include "Velto/Models/VocabularyEntry.h"

namespace velto {

using platform::persistence::AttributeDescription;
using platform::persistence::EntityDescription;

const EntityDescription& VocabularyEntry::entityDescription() {
    using A = AttributeDescription;
    // Built once, on first use, and handed out by reference from then on. The list follows the
    // indexes in Keys, from 0 for id to 7 for updatedAt. The default "pending" agrees with what
    // syncStatus() falls back to.
    static const auto e = EntityDescription::of<VocabularyEntry>(
        "VocabularyEntry",
        {A::of(Keys::id).indexed(), A::of(Keys::input), A::of(Keys::replacement), A::of(Keys::isEnabled),
         A::of(Keys::version), A::of(Keys::syncStatusRaw, std::string("pending")),
         A::of(Keys::createdAt), A::of(Keys::updatedAt)});
    return e;
}

VocabularyEntry::VocabularyEntry() : PersistentModel(entityDescription()) {}

std::shared_ptr<VocabularyEntry> VocabularyEntry::make(std::string input,
                                                       std::optional<std::string> replacement,
                                                       rt::Date now) {
    // One time serves as both createdAt and updatedAt, so a new entry starts with the two equal.
    return make(rt::Uuid::random(), std::move(input), std::move(replacement), true, 0,
                SyncStatus::pending, now, now);
}

std::shared_ptr<VocabularyEntry> VocabularyEntry::make(rt::Uuid id, std::string input,
                                                       std::optional<std::string> replacement,
                                                       bool isEnabled, std::int64_t version,
                                                       SyncStatus status, rt::Date createdAt,
                                                       rt::Date updatedAt) {
    auto e = std::make_shared<VocabularyEntry>();
    e->set(Keys::id, id);
    e->set(Keys::input, input);
    e->set(Keys::replacement, replacement);
    e->set(Keys::isEnabled, isEnabled);
    e->set(Keys::version, version);
    e->setSyncStatus(status);
    e->set(Keys::createdAt, createdAt);
    e->set(Keys::updatedAt, updatedAt);
    return e;
}

SyncStatus VocabularyEntry::syncStatus() const {
    return syncStatusFrom(get(Keys::syncStatusRaw)).value_or(SyncStatus::pending);
}

// The version is left as it was: only markSynced moves it, to the number it is given.
void VocabularyEntry::markPending(rt::Date now) {
    setSyncStatus(SyncStatus::pending);
    set(Keys::updatedAt, now);
}

void VocabularyEntry::markSynced(std::int64_t version, rt::Date updatedAt) {
    setSyncStatus(SyncStatus::synced);
    set(Keys::version, version);
    set(Keys::updatedAt, updatedAt);
}

}  // namespace velto
