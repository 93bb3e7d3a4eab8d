/*
 * Supplies the model classes that the store tests save, fetch and migrate. In each class, typed
 * key constants name the attributes, a static entity description lists them with any defaults, and
 * the constructor passes that description to PersistentModel, whose get and set take the keys. A
 * key's index must equal its position in the description's list, or building the description
 * fails. The four Entry classes share one entity name, so opening one file with them in turn acts
 * as a change of model. The main schema covers the other three classes only.
 */
#pragma once

#include <string>

#include "platform/persistence/ModelContainer.h"
#include "platform/persistence/ModelContext.h"
#include "platform/persistence/PersistentModel.h"

namespace velto::platform::persistence::testing {

// Every attribute kind, required and optional, plus a text with a declared default.
class Sample final : public PersistentModel {
public:
    // The first seven keys are the required kinds, and the next seven repeat the same kinds as
    // optionals. A new attribute goes at the end with the next index and needs an entry in the
    // description's list as well.
    struct Keys {
        static constexpr Attribute<rt::Uuid> id{0, "id"};
        static constexpr Attribute<std::string> title{1, "title"};
        static constexpr Attribute<std::int64_t> count{2, "count"};
        static constexpr Attribute<double> ratio{3, "ratio"};
        static constexpr Attribute<bool> flag{4, "flag"};
        static constexpr Attribute<rt::Date> when{5, "when"};
        static constexpr Attribute<Data> payload{6, "payload"};
        // An optional attribute may be stored as NULL, so it needs no default.
        static constexpr Attribute<std::optional<std::string>> note{7, "note"};
        static constexpr Attribute<std::optional<std::int64_t>> rank{8, "rank"};
        static constexpr Attribute<std::optional<double>> score{9, "score"};
        static constexpr Attribute<std::optional<bool>> pinned{10, "pinned"};
        static constexpr Attribute<std::optional<rt::Date>> due{11, "due"};
        static constexpr Attribute<std::optional<rt::Uuid>> ref{12, "ref"};
        static constexpr Attribute<std::optional<Data>> blob{13, "blob"};
        // The key itself holds no default; "pending" is given where the description is built.
        static constexpr Attribute<std::string> status{14, "status"};
    };
    static const EntityDescription& entityDescription() {
        using A = AttributeDescription;
        // Built once, on the first call, and kept until the program ends, so every Sample can
        // refer to the same description.
        static const auto e = EntityDescription::of<Sample>(
            "Sample",
            {A::of(Keys::id), A::of(Keys::title), A::of(Keys::count), A::of(Keys::ratio),
             A::of(Keys::flag), A::of(Keys::when), A::of(Keys::payload), A::of(Keys::note),
             A::of(Keys::rank), A::of(Keys::score), A::of(Keys::pinned), A::of(Keys::due),
             A::of(Keys::ref), A::of(Keys::blob), A::of(Keys::status, "pending")});
        return e;
    }
    Sample() : PersistentModel(entityDescription()) {}

    // Sets only id, title and count. Tests that depend on another attribute must set it
    // themselves; status then has its declared default.
    static std::shared_ptr<Sample> make(std::string title, std::int64_t count = 0) {
        auto s = std::make_shared<Sample>();
        s->set(Keys::id, rt::Uuid::random());
        s->set(Keys::title, std::move(title));
        s->set(Keys::count, count);
        return s;
    }
    std::string title() const { return get(Keys::title); }
    std::int64_t count() const { return get(Keys::count); }
};

// The history record's shape, as far as the store's users query it.
class HistoryItem final : public PersistentModel {
public:
    struct Keys {
        static constexpr Attribute<rt::Uuid> id{0, "id"};
        // Shares index 1 and the string type with Sample's title, which the test on foreign keys
        // relies on.
        static constexpr Attribute<std::string> text{1, "text"};
        static constexpr Attribute<rt::Date> timestamp{2, "timestamp"};
        static constexpr Attribute<std::string> modelName{3, "modelName"};
        static constexpr Attribute<double> duration{4, "duration"};
        static constexpr Attribute<std::optional<std::string>> audioFilePath{5, "audioFilePath"};
        static constexpr Attribute<bool> isFavorite{6, "isFavorite"};
        static constexpr Attribute<std::optional<Data>> tagsData{7, "tagsData"};
        static constexpr Attribute<bool> isSynced{8, "isSynced"};
        static constexpr Attribute<rt::Date> lastModified{9, "lastModified"};
        static constexpr Attribute<std::string> diarizationStatus{10, "diarizationStatus"};
    };
    static const EntityDescription& entityDescription() {
        using A = AttributeDescription;
        // The entity name differs from the class name and gives the table
        // ZTRANSCRIPTIONHISTORYITEM. The order of the list is the order of the table's columns.
        static const auto e = EntityDescription::of<HistoryItem>(
            "TranscriptionHistoryItem",
            {A::of(Keys::id), A::of(Keys::text), A::of(Keys::timestamp), A::of(Keys::modelName),
             A::of(Keys::duration), A::of(Keys::audioFilePath), A::of(Keys::isFavorite),
             A::of(Keys::tagsData), A::of(Keys::isSynced), A::of(Keys::lastModified),
             A::of(Keys::diarizationStatus, "notRequested")});
        return e;
    }
    HistoryItem() : PersistentModel(entityDescription()) {}

    // The timestamp is in seconds since 1970 and also becomes lastModified, so the two start out
    // equal. The favourite and synced flags, the audio path, the tags and the diarization status
    // are left unset.
    static std::shared_ptr<HistoryItem> make(std::string text, double timestamp,
                                             double duration = 1) {
        auto h = std::make_shared<HistoryItem>();
        h->set(Keys::id, rt::Uuid::random());
        h->set(Keys::text, std::move(text));
        h->set(Keys::timestamp, rt::Date::fromTimeIntervalSince1970(timestamp));
        h->set(Keys::lastModified, rt::Date::fromTimeIntervalSince1970(timestamp));
        h->set(Keys::modelName, "Parakeet V2");
        h->set(Keys::duration, duration);
        return h;
    }
    std::string text() const { return get(Keys::text); }
};

// A mode-like record for multi-key sorting.
class Mode final : public PersistentModel {
public:
    struct Keys {
        static constexpr Attribute<rt::Uuid> id{0, "id"};
        static constexpr Attribute<std::string> name{1, "name"};
        // A number that several records may share, so a sort on it needs a second key to settle
        // ties.
        static constexpr Attribute<std::int64_t> sortOrder{2, "sortOrder"};
        static constexpr Attribute<bool> isEnabled{3, "isEnabled"};
    };
    static const EntityDescription& entityDescription() {
        using A = AttributeDescription;
        // Stored under the entity name CustomMode, so raw SQL finds it in ZCUSTOMMODE.
        static const auto e = EntityDescription::of<Mode>(
            "CustomMode", {A::of(Keys::id), A::of(Keys::name), A::of(Keys::sortOrder),
                           A::of(Keys::isEnabled, true)});
        return e;
    }
    Mode() : PersistentModel(entityDescription()) {}

    // Writes isEnabled in every case, so objects made here do not show the default declared in the
    // description; for that, construct a Mode directly.
    static std::shared_ptr<Mode> make(std::string name, std::int64_t sortOrder,
                                      bool enabled = true) {
        auto m = std::make_shared<Mode>();
        m->set(Keys::id, rt::Uuid::random());
        m->set(Keys::name, std::move(name));
        m->set(Keys::sortOrder, sortOrder);
        m->set(Keys::isEnabled, enabled);
        return m;
    }
    std::string name() const { return get(Keys::name); }
};

// The same entity in two versions of the model: the second adds attributes.
class EntryV1 final : public PersistentModel {
public:
    // These two keys are repeated unchanged in EntryV2 and EntryV3, so what those classes add is
    // the whole difference between the models.
    struct Keys {
        static constexpr Attribute<rt::Uuid> id{0, "id"};
        static constexpr Attribute<std::string> input{1, "input"};
    };
    static const EntityDescription& entityDescription() {
        // The entity name must stay the same in all the Entry classes. With another name a later
        // version would get a table of its own instead of migrating this one.
        static const auto e = EntityDescription::of<EntryV1>(
            "VocabularyEntry",
            {AttributeDescription::of(Keys::id), AttributeDescription::of(Keys::input)});
        return e;
    }
    EntryV1() : PersistentModel(entityDescription()) {}
};

// Can open a store written by EntryV1 that already has rows: each added attribute is either
// optional or has a default to fill them with.
class EntryV2 final : public PersistentModel {
public:
    struct Keys {
        static constexpr Attribute<rt::Uuid> id{0, "id"};
        static constexpr Attribute<std::string> input{1, "input"};
        static constexpr Attribute<std::string> syncStatusRaw{2, "syncStatusRaw"};
        static constexpr Attribute<std::optional<std::string>> replacement{3, "replacement"};
        // Its default is 7 and not 0, so a test can tell the declared default from a column that
        // was merely zeroed.
        static constexpr Attribute<std::int64_t> version{4, "version"};
    };
    static const EntityDescription& entityDescription() {
        using A = AttributeDescription;
        // The new attributes follow the old ones. The two required ones carry defaults, while
        // replacement has none and reads as nullopt in old rows.
        static const auto e = EntityDescription::of<EntryV2>(
            "VocabularyEntry",
            {A::of(Keys::id), A::of(Keys::input), A::of(Keys::syncStatusRaw, "pending"),
             A::of(Keys::replacement), A::of(Keys::version, 7)});
        return e;
    }
    EntryV2() : PersistentModel(entityDescription()) {}
};

// Adds a required attribute without a default: not migratable once rows exist.
class EntryV3 final : public PersistentModel {
public:
    struct Keys {
        static constexpr Attribute<rt::Uuid> id{0, "id"};
        static constexpr Attribute<std::string> input{1, "input"};
        // Required and without a default, so an existing row has no value to take. In a table
        // without rows there is nothing to fill, and the same change is accepted.
        static constexpr Attribute<rt::Date> createdAt{2, "createdAt"};
    };
    static const EntityDescription& entityDescription() {
        using A = AttributeDescription;
        // Giving createdAt a default here would make the change migratable and defeat the test
        // that expects a refusal.
        static const auto e = EntityDescription::of<EntryV3>(
            "VocabularyEntry", {A::of(Keys::id), A::of(Keys::input), A::of(Keys::createdAt)});
        return e;
    }
    EntryV3() : PersistentModel(entityDescription()) {}
};

// Changes the type of "input": incompatible with a store written by EntryV1.
class EntryRetyped final : public PersistentModel {
public:
    struct Keys {
        static constexpr Attribute<rt::Uuid> id{0, "id"};
        // Same index and name as in EntryV1, but an integer instead of text. Only the type
        // differs, so the refusal has to come from comparing types.
        static constexpr Attribute<std::int64_t> input{1, "input"};
    };
    static const EntityDescription& entityDescription() {
        static const auto e = EntityDescription::of<EntryRetyped>(
            "VocabularyEntry",
            {AttributeDescription::of(Keys::id), AttributeDescription::of(Keys::input)});
        return e;
    }
    EntryRetyped() : PersistentModel(entityDescription()) {}
};

// Builds a new schema on each call, so every container gets its own. A model added here also gets
// a table in each store opened with it.
inline Schema testSchema() {
    return Schema::of<Sample, HistoryItem, Mode>("1.0.0");
}

}  // namespace velto::platform::persistence::testing
