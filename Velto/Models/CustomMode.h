/*
 * Holds a custom mode as a stored record: Keys names the fields, and the accessors read or write
 * one of them through get and set of the persistence base. Two values are kept as text, the sync
 * status and the replacement pairs, and are converted on the way in and out. The plain setters
 * write their own field and nothing else, so editing a mode and marking it for the sync service
 * are separate calls: markPending goes with a local change, markSynced with the version and time
 * to record.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Velto/Models/ModeVocabularyEntry.h"
#include "platform/persistence/PersistentModel.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto {

// A named set of AI-editing instructions with an icon, optional language overrides and its own
// replacement pairs (table ZCUSTOMMODE). Local source of truth; the sync service records the
// server's version on it.
class CustomMode final : public platform::persistence::PersistentModel {
public:
    template <class T>
    using Attr = platform::persistence::Attribute<T>;
    // Ties each field's number and name to its C++ type. The numbers run from 0 to 12 without gaps
    // or repeats, so a new field needs a number of its own. Of the fields, language and
    // translateTo may be absent.
    struct Keys {
        static constexpr Attr<rt::Uuid> id{0, "id"};
        static constexpr Attr<std::string> name{1, "name"};
        static constexpr Attr<std::string> instructions{2, "instructions"};
        static constexpr Attr<std::string> iconName{3, "iconName"};
        static constexpr Attr<std::optional<std::string>> language{4, "language"};
        static constexpr Attr<std::optional<std::string>> translateTo{5, "translateTo"};
        static constexpr Attr<std::string> vocabularyJSON{6, "vocabularyJSON"};
        static constexpr Attr<bool> isEnabled{7, "isEnabled"};
        static constexpr Attr<std::int64_t> sortOrder{8, "sortOrder"};
        static constexpr Attr<std::int64_t> version{9, "version"};
        static constexpr Attr<std::string> syncStatusRaw{10, "syncStatusRaw"};
        static constexpr Attr<rt::Date> createdAt{11, "createdAt"};
        static constexpr Attr<rt::Date> updatedAt{12, "updatedAt"};
    };
    static const platform::persistence::EntityDescription& entityDescription();

    // An empty record (as loaded from the store).
    CustomMode();
    // A new local mode: fresh id, enabled, first in order, version 0, pending.
    static std::shared_ptr<CustomMode> make(std::string name, std::string instructions,
                                            std::string iconName,
                                            std::optional<std::string> language,
                                            std::optional<std::string> translateTo,
                                            const std::vector<ModeVocabularyEntry>& vocabulary,
                                            rt::Date now);
    // The defaults suit a copy that matches the server: enabled and already synced, so needsSync()
    // is false unless the caller gives another state. The id and the two dates have no default
    // here and are for the caller to fill.
    struct Fields {
        rt::Uuid id;
        std::string name;
        std::string instructions;
        std::string iconName;
        std::optional<std::string> language;
        std::optional<std::string> translateTo;
        std::vector<ModeVocabularyEntry> vocabulary;
        bool isEnabled = true;
        std::int64_t sortOrder = 0;
        std::int64_t version = 0;
        SyncStatus syncStatus = SyncStatus::synced;
        rt::Date createdAt;
        rt::Date updatedAt;
    };
    // Every field given; used for local copies of the server's modes.
    static std::shared_ptr<CustomMode> make(const Fields& fields);

    rt::Uuid id() const { return get(Keys::id); }
    std::string name() const { return get(Keys::name); }
    void setName(const std::string& v) { set(Keys::name, v); }
    std::string instructions() const { return get(Keys::instructions); }
    void setInstructions(const std::string& v) { set(Keys::instructions, v); }
    std::string iconName() const { return get(Keys::iconName); }
    void setIconName(const std::string& v) { set(Keys::iconName, v); }
    std::optional<std::string> language() const { return get(Keys::language); }
    void setLanguage(const std::optional<std::string>& v) { set(Keys::language, v); }
    std::optional<std::string> translateTo() const { return get(Keys::translateTo); }
    void setTranslateTo(const std::optional<std::string>& v) { set(Keys::translateTo, v); }
    std::string vocabularyJSON() const { return get(Keys::vocabularyJSON); }
    bool isEnabled() const { return get(Keys::isEnabled); }
    void setIsEnabled(bool v) { set(Keys::isEnabled, v); }
    std::int64_t sortOrder() const { return get(Keys::sortOrder); }
    void setSortOrder(std::int64_t v) { set(Keys::sortOrder, v); }
    // Has no setter beside it; markSynced takes the version together with updatedAt, so the two
    // move as a pair.
    std::int64_t version() const { return get(Keys::version); }
    rt::Date createdAt() const { return get(Keys::createdAt); }
    rt::Date updatedAt() const { return get(Keys::updatedAt); }

    // Unrecognised text reads as pending.
    SyncStatus syncStatus() const;
    // rawValue gives a string view while the key is typed std::string, hence the explicit copy.
    void setSyncStatus(SyncStatus s) { set(Keys::syncStatusRaw, std::string(rawValue(s))); }
    // True for error as well as pending, so a mode whose sync failed still counts as unsent.
    // Unrecognised stored text reads as pending and counts too.
    bool needsSync() const { return syncStatus() != SyncStatus::synced; }

    // Damaged text reads as no pairs.
    std::vector<ModeVocabularyEntry> vocabulary() const;
    // Replaces the whole list. An empty list is stored as "[]", and so is one that cannot be
    // encoded.
    void setVocabulary(const std::vector<ModeVocabularyEntry>& v) {
        set(Keys::vocabularyJSON, encodeModeVocabulary(v));
    }

    void markPending(rt::Date now);
    void markSynced(std::int64_t version, rt::Date updatedAt);
};

}  // namespace velto
