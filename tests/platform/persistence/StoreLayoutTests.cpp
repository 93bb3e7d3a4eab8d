// The store file: schema checks, the on-disk layout raw SQL relies on, open errors, migration.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "TestModels.h"
#include "TestSupport.h"
#include "platform/persistence/PersistenceError.h"
#include "runtime/Json.h"

using namespace velto;
using namespace velto::platform::persistence;
using namespace velto::platform::persistence::testing;

namespace {

// Runs the callable and hands back the kind of the PersistenceError it throws. Another exception
// type passes through and fails the test by itself. If nothing is thrown, the recorded failure
// fails the test even where the returned invalidSchema happens to equal the expected kind.
template <class F>
PersistenceError::Kind thrownKind(F&& f) {
    try {
        f();
    } catch (const PersistenceError& e) {
        return e.kind;
    }
    ADD_FAILURE() << "no PersistenceError was thrown";
    return PersistenceError::Kind::invalidSchema;
}

// Stands in for the object factory an EntityDescription takes. Returning null is enough here,
// because the schema tests build descriptions but no model objects.
std::shared_ptr<PersistentModel> noObject() {
    return nullptr;
}

}  // namespace

TEST(SchemaTests, RejectsMalformedDeclarations) {
    using A = AttributeDescription;
    constexpr Attribute<std::string> a0{0, "name"};
    // Differs from a0 only in case. Column names are upper-cased, so both would claim ZNAME.
    constexpr Attribute<std::string> a1{1, "Name"};
    // Carries index 1 but is listed first, at position 0, in the case that uses it.
    constexpr Attribute<std::string> misplaced{1, "name"};
    constexpr Attribute<std::string> spaced{0, "bad name"};
    // The quote would end a quoted column name and let the rest run as SQL if the name were pasted
    // into a CREATE TABLE unchecked.
    constexpr Attribute<std::string> injected{0, "x\" TEXT); DROP TABLE Z_METADATA; --"};
    struct Case {
        const char* what;
        std::string entity;
        std::vector<AttributeDescription> attributes;
    } cases[] = {
        {"entity name starting with a digit", "1Model", {A::of(a0)}},
        {"entity name with a dash", "my-model", {A::of(a0)}},
        {"empty entity name", "", {A::of(a0)}},
        {"attribute name with a space", "Model", {A::of(spaced)}},
        {"attribute name with SQL in it", "Model", {A::of(injected)}},
        {"key index that is not its position", "Model", {A::of(misplaced)}},
        {"two attributes on one column", "Model", {A::of(a0), A::of(a1)}},
    };
    for (auto& c : cases) {
        // The error has to come from constructing the description alone; no schema or store file
        // is involved at this stage.
        auto kind = thrownKind([&] { EntityDescription(c.entity, c.attributes, noObject); });
        EXPECT_EQ(kind, PersistenceError::Kind::invalidSchema) << c.what;
    }
    // Each description is valid by itself, as both are built outside thrownKind. They clash only
    // inside one schema, where Note and NOTE would share the table ZNOTE.
    EntityDescription one("Note", {A::of(a0)}, noObject), two("NOTE", {A::of(a0)}, noObject);
    EXPECT_EQ(thrownKind([&] {
                  Schema("1.0.0", {&one, &two});
              }),
              PersistenceError::Kind::invalidSchema);
    // The entity is a valid one, so the empty version string is what gets refused.
    EXPECT_EQ(thrownKind([&] { Schema("", {&one}); }), PersistenceError::Kind::invalidSchema);
}

// Both keys have index 1 and type std::string, so a check of index and value type alone would let
// the foreign key through and read or overwrite the title.
TEST(SchemaTests, KeysOfAnotherModelAreRefused) {
    auto sample = Sample::make("x");
    // HistoryItem's key 1 is "text"; Sample's attribute 1 is "title".
    EXPECT_EQ(thrownKind([&] { (void)sample->get(HistoryItem::Keys::text); }),
              PersistenceError::Kind::unknownAttribute);
    EXPECT_EQ(thrownKind([&] { sample->set(HistoryItem::Keys::text, "y"); }),
              PersistenceError::Kind::unknownAttribute);
    // The refused set must leave the old value in place.
    EXPECT_EQ(sample->title(), "x");
}

// Pins the table, column and metadata names that raw SQL depends on. The inner scope ends the
// context and container first, so what is checked afterwards is what reached the file.
TEST(StoreLayoutTests, KeepsTheCoreDataLayout) {
    TempDir folder;
    auto file = folder / "default.store";
    {
        ModelContainer container(testSchema(), ModelConfiguration::file("Velto", file));
        ModelContext context(container);
        // The factory takes seconds since 1970, so adding 5 to the offset of the 2001 reference
        // date should come out as 5 in ZTIMESTAMP.
        auto item = HistoryItem::make("hello", rt::Date::referenceDateOffset + 5);
        context.insert(item);
        context.save();
        // Changing an object that is already saved makes the second save an update of the same
        // row, which raises Z_OPT from 1 to 2.
        item->set(HistoryItem::Keys::isFavorite, true);
        context.save();
    }
    RawDatabase raw(file);
    std::vector<std::string> columns;
    for (auto& row : raw.query("PRAGMA table_info(ZTRANSCRIPTIONHISTORYITEM);"))
        columns.push_back(*row[1]);
    // The three bookkeeping columns come first, then the attributes in key order, each named Z
    // plus the upper-cased attribute name. Reordering or renaming keys in HistoryItem therefore
    // changes this list.
    EXPECT_EQ(columns, (std::vector<std::string>{
                           "Z_PK", "Z_ENT", "Z_OPT", "ZID", "ZTEXT", "ZTIMESTAMP", "ZMODELNAME",
                           "ZDURATION", "ZAUDIOFILEPATH", "ZISFAVORITE", "ZTAGSDATA", "ZISSYNCED",
                           "ZLASTMODIFIED", "ZDIARIZATIONSTATUS"}));
    auto row = raw.query(
        "SELECT Z_PK, Z_ENT, Z_OPT, ZTEXT, ZTIMESTAMP, ZISFAVORITE, ZDIARIZATIONSTATUS, "
        "length(ZID), typeof(ZID) "
        "FROM ZTRANSCRIPTIONHISTORYITEM");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], "1");
    // The entity number is looked up by name instead of being written out, so the test does not
    // depend on how the schema numbers its entities.
    EXPECT_EQ(
        row[0][1],
        raw.scalar("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'TranscriptionHistoryItem'"));
    EXPECT_EQ(row[0][2], "2");  // inserted, then updated once
    EXPECT_EQ(row[0][3], "hello");
    EXPECT_EQ(std::stod(*row[0][4]), 5.0);  // seconds since 2001, as Core Data keeps dates
    EXPECT_EQ(row[0][5], "1");
    // The factory does not set this attribute, so the value comes from the default in the entity
    // description.
    EXPECT_EQ(row[0][6], "notRequested");
    // A UUID is stored as its 16 raw bytes, not as 36 characters of text.
    EXPECT_EQ(row[0][7], "16");
    EXPECT_EQ(row[0][8], "blob");
    // Z_MAX holds the highest key given out for the entity. One insert makes it 1, and the later
    // update does not raise it.
    EXPECT_EQ(
        raw.scalar("SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = 'TranscriptionHistoryItem'"),
        "1");
    // WAL mode is recorded in the database file, so a separate connection sees it too.
    EXPECT_EQ(raw.scalar("PRAGMA journal_mode;"), "wal");

    auto metadata = rt::json::parse(
        *raw.scalar("SELECT CAST(Z_PLIST AS TEXT) FROM Z_METADATA WHERE Z_VERSION = 1"));
    EXPECT_EQ(metadata["schemaVersion"], "1.0.0");
    EXPECT_EQ(metadata["configuration"], "Velto");
    EXPECT_EQ(
        metadata["entities"]["TranscriptionHistoryItem"]["attributes"]["diarizationStatus"]["type"],
        "text");
    // Tables exist for models that never had a row saved. Mode appears as ZCUSTOMMODE because the
    // entity name, not the class name, decides the table.
    for (auto* table : {"ZSAMPLE", "ZCUSTOMMODE"})
        EXPECT_EQ(raw.scalar(std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") +
                             table + "'"),
                  "1")
            << table;
}

TEST(StoreLayoutTests, ReopeningKeepsDataAndKeys) {
    TempDir folder;
    auto file = folder / "nested/folder/Velto.store";  // missing folders are created
    {
        ModelContainer container(testSchema(), ModelConfiguration::file("Velto", file));
        ModelContext context(container);
        for (auto* t : {"a", "b", "c"}) context.insert(Sample::make(t));
        context.save();
        // The rows a, b and c got keys 1, 2 and 3. Deleting c, the highest, is what tells a stored
        // counter apart from taking the largest key in the table plus one, which would give 3
        // again.
        context.deleteModel(context.fetch<Sample>().back());
        context.save();
    }
    // A second container on the same path has to take the key counter from the file, since the
    // first one is gone.
    ModelContainer container(testSchema(), ModelConfiguration::file("Velto", file));
    ModelContext context(container);
    auto again = Sample::make("d");
    context.insert(again);
    context.save();
    EXPECT_EQ(again->primaryKey(), 4);  // keys are never reused, even after a delete
    std::vector<std::string> titles;
    for (auto& s : context.fetch<Sample>()) titles.push_back(s->title());
    EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "d"}));
}

TEST(StoreLayoutTests, OpenFailuresAreClearErrors) {
    TempDir folder;
    {
        // The temporary stream closes at the end of the statement and the raw connection at the
        // end of the scope, so both files are complete and released before a container tries them.
        std::ofstream(folder / "garbage.store")
            << "this is not a database, just some text long enough to matter";
        RawDatabase foreign(folder / "foreign.store");
        foreign.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    }
    // A directory occupies the store's path, so SQLite cannot open it as a file.
    std::filesystem::create_directories(folder / "directory.store");
    struct Case {
        const char* file;
        PersistenceError::Kind kind;
        const char* fragment;
    } cases[] = {
        {"garbage.store", PersistenceError::Kind::openFailed, "file is not a database"},
        {"directory.store", PersistenceError::Kind::openFailed, "unable to open"},
        {"foreign.store", PersistenceError::Kind::incompatibleStore, "not a model store"},
    };
    for (auto& c : cases) {
        try {
            ModelContainer container(testSchema(),
                                     ModelConfiguration::file("Velto", folder / c.file));
            ADD_FAILURE() << c.file << " opened";
        } catch (const PersistenceError& e) {
            EXPECT_EQ(e.kind, c.kind) << c.file;
            // The message has to carry both the reason and the file name, so that a user can tell
            // which store failed and why.
            EXPECT_NE(e.description().find(c.fragment), std::string::npos) << e.description();
            EXPECT_NE(e.description().find(c.file), std::string::npos) << e.description();
        }
    }
    // The garbage file is left as it was.
    std::ifstream in(folder / "garbage.store");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Finding the phrase at position 0 shows that no database header was written over the start of
    // the file.
    EXPECT_EQ(text.rfind("this is not a database", 0), 0u);
}

TEST(MigrationTests, AddedAttributesTakeTheirDefaultsInExistingRows) {
    TempDir folder;
    auto file = folder / "Velto.store";
    {
        // Both models declare version 1.0.0, so the migration has to be triggered by the
        // difference in attributes and not by the version string.
        ModelContainer v1(Schema::of<EntryV1>("1.0.0"), ModelConfiguration::file("Velto", file));
        ModelContext context(v1);
        for (auto* input : {"one", "two", "three"}) {
            auto e = std::make_shared<EntryV1>();
            e->set(EntryV1::Keys::id, rt::Uuid::random());
            e->set(EntryV1::Keys::input, input);
            context.insert(e);
        }
        context.save();
    }
    ModelContainer v2(Schema::of<EntryV2>("1.0.0"), ModelConfiguration::file("Velto", file));
    ModelContext context(v2);
    // Sorted by input the order is one, three, two, which is why entries[0] is "one".
    auto entries =
        context.fetch(FetchDescriptor<EntryV2>{.sortBy = {SortDescriptor(EntryV2::Keys::input)}});
    ASSERT_EQ(entries.size(), 3u);
    for (auto& e : entries) {
        EXPECT_EQ(e->get(EntryV2::Keys::syncStatusRaw), "pending");
        EXPECT_EQ(e->get(EntryV2::Keys::replacement), std::nullopt);
        EXPECT_EQ(e->get(EntryV2::Keys::version), 7);
    }
    EXPECT_EQ(entries[0]->get(EntryV2::Keys::input), "one");

    // Leaves syncStatusRaw and version unset, so a new object must pick up the same defaults as
    // the migrated rows. That makes the count below 4: three old rows and this one.
    auto added = std::make_shared<EntryV2>();
    added->set(EntryV2::Keys::input, "four");
    added->set(EntryV2::Keys::replacement, "4");
    context.insert(added);
    context.save();
    // The migration keeps the key counter: the old rows hold 1 to 3.
    EXPECT_EQ(added->primaryKey(), 4);

    RawDatabase raw(file);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM ZVOCABULARYENTRY WHERE ZSYNCSTATUSRAW = 'pending' "
                         "AND ZVERSION = 7"),
              "4");
    // The three migrated rows have no replacement; the added one has "4".
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM ZVOCABULARYENTRY WHERE ZREPLACEMENT IS NULL"), "3");
    // The stored description must be brought up to date along with the table, or the next open
    // would compare against the old attributes.
    auto metadata = rt::json::parse(*raw.scalar("SELECT CAST(Z_PLIST AS TEXT) FROM Z_METADATA"));
    EXPECT_EQ(metadata["entities"]["VocabularyEntry"]["attributes"]["version"]["type"], "integer");
}

TEST(MigrationTests, RefusesChangesItCannotMigrate) {
    TempDir folder;
    auto file = folder / "Velto.store";
    {
        ModelContainer v1(Schema::of<EntryV1>("1.0.0"), ModelConfiguration::file("Velto", file));
        ModelContext context(v1);
        auto e = std::make_shared<EntryV1>();
        e->set(EntryV1::Keys::input, "kept");
        context.insert(e);
        context.save();
    }
    // A required attribute without a default has no value for the stored row; a changed type
    // does not match the stored column.
    EXPECT_EQ(thrownKind([&] {
                  ModelContainer(Schema::of<EntryV3>("1.0.0"),
                                 ModelConfiguration::file("Velto", file));
              }),
              PersistenceError::Kind::incompatibleStore);
    EXPECT_EQ(thrownKind([&] {
                  ModelContainer(Schema::of<EntryRetyped>("1.0.0"),
                                 ModelConfiguration::file("Velto", file));
              }),
              PersistenceError::Kind::incompatibleStore);

    // Nothing of the failed attempts reached the file.
    ModelContainer v1(Schema::of<EntryV1>("1.0.0"), ModelConfiguration::file("Velto", file));
    ModelContext context(v1);
    auto rows = context.fetch<EntryV1>();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->get(EntryV1::Keys::input), "kept");
    RawDatabase raw(file);
    // Counts the column in the table itself, to show that no ZCREATEDAT was left behind by the
    // refused EntryV3.
    EXPECT_EQ(
        raw.scalar(
            "SELECT COUNT(*) FROM pragma_table_info('ZVOCABULARYENTRY') WHERE name = 'ZCREATEDAT'"),
        "0");

    // With no rows stored, the required attribute can be added.
    TempDir empty;
    {
        // The unnamed container is destroyed at the end of the statement, so the store is closed
        // again before the next open.
        ModelContainer(Schema::of<EntryV1>("1.0.0"),
                       ModelConfiguration::file("Velto", empty / "s.store"));
    }
    EXPECT_NO_THROW(ModelContainer(Schema::of<EntryV3>("1.0.0"),
                                   ModelConfiguration::file("Velto", empty / "s.store")));
}

TEST(MigrationTests, NewModelsGetTablesInAnExistingStore) {
    TempDir folder;
    auto file = folder / "Velto.store";
    { ModelContainer(Schema::of<Sample>("1.0.0"), ModelConfiguration::file("Velto", file)); }
    // The store so far knows only Sample; opening it with the full schema has to add the tables
    // for HistoryItem and Mode.
    ModelContainer container(testSchema(), ModelConfiguration::file("Velto", file));
    ModelContext context(container);
    context.insert(Mode::make("m", 0));
    EXPECT_NO_THROW(context.save());
    EXPECT_EQ(context.fetchCount<Mode>(), 1u);
}

namespace {

// Returns the permission bits without the file type. lstat does not follow a symbolic link, and a
// path that cannot be read gives 0, which matches none of the modes expected below.
unsigned modeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the umask for the life of the scope.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous); }
    mode_t previous;
};

}  // namespace

TEST(StoreFileTests, TheStoreItsJournalsAndTheFoldersMadeForItAreTheUsersAlone) {
    // With this mask a plain create gives 0644 for files and 0755 for folders, so the 0600 and
    // 0700 below can only come from the store's own doing.
    ScopedUmask mask(022);
    TempDir folder;
    // Sets a known mode, so the last check can tell whether the store touched a folder it did not
    // make.
    std::filesystem::permissions(folder.path(), std::filesystem::perms(0755));
    struct Case {
        const char* name;
        bool leftOpenBefore;  // an earlier version left the store and its journals 0644
    };
    for (const Case c : {Case{"new/deeper/Velto.store", false}, Case{"old.store", true}}) {
        SCOPED_TRACE(c.name);
        const auto file = folder / c.name;
        if (c.leftOpenBefore) {
            { ModelContainer earlier(testSchema(), ModelConfiguration::file("Velto", file)); }
            for (const char* suffix : {"", "-wal", "-shm"}) {
                // Closing the last connection normally removes the journals. Opening in append
                // mode creates a missing file and keeps the content of an existing one, so all
                // three exist for chmod.
                std::ofstream(file.string() + suffix, std::ios::app).flush();
                ::chmod((file.string() + suffix).c_str(), 0644);
            }
        }
        ModelContainer container(testSchema(), ModelConfiguration::file("Velto", file));
        ModelContext context(container);
        context.insert(Sample::make("dictated text"));
        context.save();
        // Checked while the container is still open, because the journals may vanish once it
        // closes.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            ASSERT_TRUE(std::filesystem::exists(file.string() + suffix)) << suffix;
            EXPECT_EQ(modeOf(file.string() + suffix), 0600u) << suffix;
        }
    }
    // Both missing levels of the first case's path must be closed to others, not just the
    // innermost folder.
    EXPECT_EQ(modeOf(folder / "new"), 0700u);
    EXPECT_EQ(modeOf(folder / "new/deeper"), 0700u);
    EXPECT_EQ(modeOf(folder.path()), 0755u);  // a folder that was there is not the store's to close
}
