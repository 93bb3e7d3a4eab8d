/*
 * Defines how a custom mode is stored, created and marked for syncing. Both make() overloads end
 * in the one taking Fields, which sets every attribute of the entity. The vocabulary and sync
 * status are kept in encoded form, and their readers fall back to a default when the stored value
 * cannot be decoded.
 */
#include "Velto/Models/CustomMode.h"

namespace velto {

using platform::persistence::AttributeDescription;
using platform::persistence::EntityDescription;

const EntityDescription& CustomMode::entityDescription() {
    using A = AttributeDescription;
    // Built once, on first use, and kept for the life of the process, so the returned reference
    // stays valid. A new attribute needs an entry here as well as a line in make(const Fields&).
    static const auto e = EntityDescription::of<CustomMode>(
        "CustomMode", {A::of(Keys::id).indexed(), A::of(Keys::name), A::of(Keys::instructions),
                       A::of(Keys::iconName), A::of(Keys::language), A::of(Keys::translateTo),
                       A::of(Keys::vocabularyJSON), A::of(Keys::isEnabled), A::of(Keys::sortOrder),
                       A::of(Keys::version), A::of(Keys::syncStatusRaw, std::string("pending")),
                       A::of(Keys::createdAt), A::of(Keys::updatedAt)});
    return e;
}

CustomMode::CustomMode() : PersistentModel(entityDescription()) {}

std::shared_ptr<CustomMode> CustomMode::make(std::string name, std::string instructions,
                                             std::string iconName,
                                             std::optional<std::string> language,
                                             std::optional<std::string> translateTo,
                                             const std::vector<ModeVocabularyEntry>& vocabulary,
                                             rt::Date now) {
    // The enabled flag, sort order and version are not set here and keep the defaults of Fields.
    Fields f;
    f.id = rt::Uuid::random();
    f.name = std::move(name);
    f.instructions = std::move(instructions);
    f.iconName = std::move(iconName);
    f.language = std::move(language);
    f.translateTo = std::move(translateTo);
    f.vocabulary = vocabulary;
    f.syncStatus = SyncStatus::pending;
    f.createdAt = now;
    f.updatedAt = now;
    return make(f);
}

std::shared_ptr<CustomMode> CustomMode::make(const Fields& f) {
    // The object is only filled in here; adding it to a store is left to the caller.
    auto m = std::make_shared<CustomMode>();
    m->set(Keys::id, f.id);
    m->set(Keys::name, f.name);
    m->set(Keys::instructions, f.instructions);
    m->set(Keys::iconName, f.iconName);
    m->set(Keys::language, f.language);
    m->set(Keys::translateTo, f.translateTo);
    m->setVocabulary(f.vocabulary);
    m->set(Keys::isEnabled, f.isEnabled);
    m->set(Keys::sortOrder, f.sortOrder);
    m->set(Keys::version, f.version);
    m->setSyncStatus(f.syncStatus);
    m->set(Keys::createdAt, f.createdAt);
    m->set(Keys::updatedAt, f.updatedAt);
    return m;
}

// An unknown stored text reads as pending, which is also the attribute's default.
SyncStatus CustomMode::syncStatus() const {
    return syncStatusFrom(get(Keys::syncStatusRaw)).value_or(SyncStatus::pending);
}

// Text that does not decode gives an empty list, so a caller cannot tell it from a mode without
// vocabulary.
std::vector<ModeVocabularyEntry> CustomMode::vocabulary() const {
    return decodeModeVocabulary(vocabularyJSON()).value_or(std::vector<ModeVocabularyEntry>{});
}

// The version stays as it was; only markSynced() moves it on.
void CustomMode::markPending(rt::Date now) {
    setSyncStatus(SyncStatus::pending);
    set(Keys::updatedAt, now);
}

// Takes the caller's time in place of the local one: a pending mode at version 3, marked with 4
// and time t, ends up synced at version 4 with updatedAt t.
void CustomMode::markSynced(std::int64_t version, rt::Date updatedAt) {
    setSyncStatus(SyncStatus::synced);
    set(Keys::version, version);
    set(Keys::updatedAt, updatedAt);
}

}  // namespace velto
