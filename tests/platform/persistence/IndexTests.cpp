// Declared indexes: created with the table, added to a store written without them, and used by
// the queries that filter or sort by the indexed column.
#include <gtest/gtest.h>

#include "TestModels.h"
#include "TestSupport.h"

using namespace velto;
using namespace velto::platform::persistence;
using namespace velto::platform::persistence::testing;

namespace {

// The history-like record with its query columns indexed.
class IndexedItem final : public PersistentModel {
public:
    using Keys = HistoryItem::Keys;
    // The entity name leads to the table ZTRANSCRIPTIONHISTORYITEM, the one HistoryItem rows are
    // kept in, so a store written through one class can be opened through the other. Three
    // attributes are marked as indexed (id, timestamp and isSynced), which is where the expected
    // count of "3" in the tests comes from.
    static const EntityDescription& entityDescription() {
        using A = AttributeDescription;
        static const auto e = EntityDescription::of<IndexedItem>(
            "TranscriptionHistoryItem",
            {A::of(Keys::id).indexed(), A::of(Keys::text), A::of(Keys::timestamp).indexed(),
             A::of(Keys::modelName), A::of(Keys::duration), A::of(Keys::audioFilePath),
             A::of(Keys::isFavorite), A::of(Keys::tagsData), A::of(Keys::isSynced).indexed(),
             A::of(Keys::lastModified), A::of(Keys::diarizationStatus, "notRequested")});
        return e;
    }
    IndexedItem() : PersistentModel(entityDescription()) {}
};

// The last column of an EXPLAIN QUERY PLAN row is the readable step, such as "SCAN t USING INDEX
// i". Each step ends in a newline, which a check below relies on. The query itself is not run, so
// its literals need not match a row.
std::string plan(RawDatabase& db, const std::string& sql) {
    std::string out;
    for (auto& row : db.query("EXPLAIN QUERY PLAN " + sql)) out += row.back().value_or("") + "\n";
    return out;
}

}  // namespace

TEST(IndexTests, IndexedColumnsServeTheirQueries) {
    TempDir folder;
    auto file = folder / "indexed.store";
    {
        ModelContainer container(Schema::of<IndexedItem>("1.0.0"),
                                 ModelConfiguration::file("Velto", file));
        ModelContext context(container);
        for (int i = 0; i < 50; ++i) {
            auto item = std::make_shared<IndexedItem>();
            item->set(HistoryItem::Keys::id, rt::Uuid::random());
            item->set(HistoryItem::Keys::timestamp, rt::Date::fromTimeIntervalSince1970(i));
            context.insert(item);
        }
        context.save();
        FetchDescriptor<IndexedItem> newest;
        newest.sortBy = {SortDescriptor(HistoryItem::Keys::timestamp, SortOrder::reverse)};
        newest.fetchLimit = 3;
        auto page = context.fetch(newest);
        ASSERT_EQ(page.size(), 3u);
        // Timestamps run from 0 to 49, so the newest page of three starts with 49.
        EXPECT_EQ(page[0]->get(HistoryItem::Keys::timestamp).timeIntervalSince1970(), 49);
    }
    RawDatabase db(file);
    // The name pattern leaves out the indexes SQLite makes for its own use, whose names end in a
    // number.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                        "'ZTRANSCRIPTIONHISTORYITEM' AND name LIKE '%_INDEX'"),
              "3");
    // The filters use IS, which also matches NULL, unlike =; SQLite can serve both from an index.
    struct Case {
        const char* sql;
        const char* index;
    } cases[] = {
        {"SELECT Z_PK FROM ZTRANSCRIPTIONHISTORYITEM ORDER BY ZTIMESTAMP DESC, Z_PK ASC LIMIT 20",
         "ZTIMESTAMP"},
        {"SELECT Z_PK FROM ZTRANSCRIPTIONHISTORYITEM WHERE ZID IS x'00' ORDER BY ZLASTMODIFIED "
         "DESC",
         "ZID"},
        {"SELECT Z_PK FROM ZTRANSCRIPTIONHISTORYITEM WHERE ZISSYNCED IS 0 ORDER BY ZTIMESTAMP",
         "ZISSYNCED"},
    };
    for (auto& c : cases) {
        auto p = plan(db, c.sql);
        EXPECT_NE(p.find("INDEX"), std::string::npos) << c.sql << "\n" << p;
        EXPECT_NE(p.find(c.index), std::string::npos) << c.sql << "\n" << p;
        // The newline is part of the test: a step that ends right after the table name reads the
        // whole table without an index, while "SCAN ... USING INDEX ..." walks the index in order
        // and is accepted.
        EXPECT_EQ(p.find("SCAN ZTRANSCRIPTIONHISTORYITEM\n"), std::string::npos) << c.sql << "\n"
                                                                                 << p;
    }
}

// Both schemas carry version 1.0.0, so the indexes have to appear without a version change to
// announce them.
TEST(IndexTests, OpeningAStoreWrittenWithoutIndexesAddsThem) {
    TempDir folder;
    auto file = folder / "old.store";
    {
        ModelContainer old(Schema::of<HistoryItem>("1.0.0"),
                           ModelConfiguration::file("Velto", file));
        ModelContext context(old);
        context.insert(HistoryItem::make("kept", 1));
        context.save();
    }
    {
        RawDatabase db(file);
        // The starting point must be 0, or the 3 found at the end would not show that the second
        // opening added them.
        EXPECT_EQ(
            db.scalar(
                "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE '%_INDEX'"),
            "0");
    }
    ModelContainer container(Schema::of<IndexedItem>("1.0.0"),
                             ModelConfiguration::file("Velto", file));
    ModelContext context(container);
    // The row written through HistoryItem must still be there and count as an IndexedItem.
    EXPECT_EQ(context.fetchCount<IndexedItem>(), 1u);
    RawDatabase db(file);
    EXPECT_EQ(
        db.scalar(
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE '%_INDEX'"),
        "3");
}
