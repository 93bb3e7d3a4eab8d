/*
 * Declares a persistent record whose fields live in the base class's attribute storage: the
 * accessors go through get and set with a typed key from Keys, and the class has no data members
 * of its own. The sync status is held as text and converted on each read and write. Editing and
 * sync bookkeeping are separate steps, so a caller that changes a field also has to call
 * markPending for the change to count as unsynced.
 */
#pragma once

#include <optional>
#include <string>

#include "Velto/Models/ModeVocabularyEntry.h"
#include "platform/persistence/PersistentModel.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto {

// One word or phrase of the user's vocabulary, optionally with the text written in its place
// (table ZVOCABULARYENTRY).
class VocabularyEntry final : public platform::persistence::PersistentModel {
public:
    template <class T>
    using Attr = platform::persistence::Attribute<T>;
    // Each key ties a C++ type to an index and an attribute name. The indexes run from 0 without
    // gaps, in the order in which entityDescription() lists the attributes, so a new key needs its
    // entry there too.
    struct Keys {
        static constexpr Attr<rt::Uuid> id{0, "id"};
        static constexpr Attr<std::string> input{1, "input"};
        // Absent means that the entry has no replacement text, which is distinct from an empty
        // replacement.
        static constexpr Attr<std::optional<std::string>> replacement{2, "replacement"};
        static constexpr Attr<bool> isEnabled{3, "isEnabled"};
        static constexpr Attr<std::int64_t> version{4, "version"};
        static constexpr Attr<std::string> syncStatusRaw{5, "syncStatusRaw"};
        static constexpr Attr<rt::Date> createdAt{6, "createdAt"};
        static constexpr Attr<rt::Date> updatedAt{7, "updatedAt"};
    };
    static const platform::persistence::EntityDescription& entityDescription();

    VocabularyEntry();
    // A new local entry: fresh id, enabled, version 0, pending.
    static std::shared_ptr<VocabularyEntry> make(std::string input,
                                                 std::optional<std::string> replacement,
                                                 rt::Date now);
    // Every field given; used for local copies of the server's entries.
    static std::shared_ptr<VocabularyEntry> make(rt::Uuid id, std::string input,
                                                 std::optional<std::string> replacement,
                                                 bool isEnabled, std::int64_t version,
                                                 SyncStatus status, rt::Date createdAt,
                                                 rt::Date updatedAt);

    rt::Uuid id() const { return get(Keys::id); }
    std::string input() const { return get(Keys::input); }
    // Like the other field setters here, this changes neither syncStatusRaw nor updatedAt.
    void setInput(const std::string& v) { set(Keys::input, v); }
    std::optional<std::string> replacement() const { return get(Keys::replacement); }
    void setReplacement(const std::optional<std::string>& v) { set(Keys::replacement, v); }
    bool isEnabled() const { return get(Keys::isEnabled); }
    void setIsEnabled(bool v) { set(Keys::isEnabled, v); }
    std::int64_t version() const { return get(Keys::version); }
    rt::Date createdAt() const { return get(Keys::createdAt); }
    rt::Date updatedAt() const { return get(Keys::updatedAt); }

    // Unrecognised text reads as pending.
    SyncStatus syncStatus() const;
    // Writes the status text only; markPending and markSynced are the calls that also stamp
    // updatedAt.
    void setSyncStatus(SyncStatus s) { set(Keys::syncStatusRaw, std::string(rawValue(s))); }

    void markPending(rt::Date now);
    void markSynced(std::int64_t version, rt::Date updatedAt);
};

}  // namespace velto
