// Full-text search of searchable attributes: the index gives exactly the rows the case-fold rule
// gives (text and data attributes, letters outside ASCII, short needles), follows inserts,
// edits and deletions, is built for a store written without it, and answers counts.
#include <gtest/gtest.h>

#include <set>

#include "TestModels.h"
#include "TestSupport.h"
#include "platform/persistence/PersistenceError.h"
#include "platform/persistence/TextComparison.h"

using namespace velto;
using namespace velto::platform::persistence;
using namespace velto::platform::persistence::testing;

namespace {

using Keys = HistoryItem::Keys;

// The history-like record with its text, model name and tags searchable.
class SearchableItem final : public PersistentModel {
public:
    static const EntityDescription& entityDescription() {
        using A = AttributeDescription;
        // The entity name and the keys match the table HistoryItem writes, so one store file can
        // be opened with either model; the test that reopens a store written without the index
        // depends on this. The text, modelName and tagsData attributes are the searchable ones,
        // and expected() must compare the same three.
        static const auto e = EntityDescription::of<SearchableItem>(
            "TranscriptionHistoryItem",
            {A::of(Keys::id), A::of(Keys::text).searchable(), A::of(Keys::timestamp).indexed(),
             A::of(Keys::modelName).searchable(), A::of(Keys::duration), A::of(Keys::audioFilePath),
             A::of(Keys::isFavorite), A::of(Keys::tagsData).searchable(), A::of(Keys::isSynced),
             A::of(Keys::lastModified), A::of(Keys::diarizationStatus, "notRequested")});
        return e;
    }
    SearchableItem() : PersistentModel(entityDescription()) {}
};

// A template because the tests build both HistoryItem and SearchableItem rows from the same keys.
// The model name is searchable too, so a needle found in the default "Parakeet", such as "e",
// matches rows whatever their text. The object belongs to no context until the caller inserts it.
template <class M>
std::shared_ptr<M> item(const std::string& text, const std::string& model = "Parakeet",
                        std::optional<std::string> tags = std::nullopt) {
    auto m = std::make_shared<M>();
    m->set(Keys::id, rt::Uuid::random());
    m->set(Keys::text, text);
    m->set(Keys::modelName, model);
    if (tags) m->set(Keys::tagsData, Data(tags->begin(), tags->end()));
    return m;
}

// Rows are named by their text and gathered in a set, so fetch order does not matter, but two rows
// with equal text would count as one; the tests therefore need distinct texts.
std::set<std::string> found(ModelContext& context, const std::string& needle) {
    std::set<std::string> out;
    for (auto& m :
         context.fetch(FetchDescriptor<SearchableItem>{.predicate = Predicate::textSearch(needle)}))
        out.insert(m->get(Keys::text));
    return out;
}

// What the fold rule gives, row by row.
std::set<std::string> expected(const std::vector<std::shared_ptr<SearchableItem>>& rows,
                               const std::string& needle) {
    std::set<std::string> out;
    for (auto& r : rows) {
        auto tags = r->get(Keys::tagsData);
        std::string tagText = tags ? std::string(tags->begin(), tags->end()) : std::string();
        // A row counts when one attribute alone holds the whole needle; the three are not joined,
        // so a needle can't match across the end of one and the start of the next. Absent tags are
        // skipped instead of being searched as an empty string.
        if (textContains(r->get(Keys::text), needle, TextMatch::caseInsensitive) ||
            textContains(r->get(Keys::modelName), needle, TextMatch::caseInsensitive) ||
            (tags && textContains(tagText, needle, TextMatch::caseInsensitive)))
            out.insert(r->get(Keys::text));
    }
    return out;
}

}  // namespace

TEST(TextSearchTests, TheIndexGivesExactlyTheRowsOfTheFoldRule) {
    TempDir folder;
    ModelContainer container(Schema::of<SearchableItem>("1.0.0"),
                             ModelConfiguration::file("Velto", folder / "h.store"));
    ModelContext context(container);
    std::vector<std::shared_ptr<SearchableItem>> rows = {
        item<SearchableItem>("Quarterly BUDGET review"),
        item<SearchableItem>("the budgetary note"),
        item<SearchableItem>("Straße und Fluss"),
        item<SearchableItem>("ΟΔΟΣ ΠΡΟΣ"),
        item<SearchableItem>("200 \u212Aelvin"),  // the Kelvin sign folds to "k"
        item<SearchableItem>("İstanbul trip"),
        item<SearchableItem>("plain", "Nova Three"),
        item<SearchableItem>("tagged", "Parakeet", R"(["Meeting","say \"hi\""])"),
        item<SearchableItem>("quote \"inside\" text"),
        item<SearchableItem>("ab"),
    };
    for (auto& r : rows) context.insert(r);
    context.save();

    // The needles cover substrings inside a word ("get" in "budgetary"), needles of one and two
    // letters, a letter that folds to two ("ß" to "ss"), quotes, which must count as plain
    // characters, a phrase of which just one word occurs ("note about nothing"), a word found
    // nowhere and the empty needle.
    for (std::string needle : {"budget",
                               "BUDGET REVIEW",
                               "strasse",
                               "STRASSE",
                               "odos",
                               "οδος",
                               "προς",
                               "kelvin",
                               "KELVIN",
                               "istanbul",
                               "nova three",
                               "meeting",
                               "\"hi\"",
                               "\"inside\"",
                               "ab",
                               "b",
                               "zebra",
                               "e",
                               "ß",
                               "",
                               "note about nothing",
                               "get"}) {
        EXPECT_EQ(found(context, needle), expected(rows, needle)) << needle;
    }
    // Fixed answers for two needles: the loop above would also pass if found() and expected() were
    // wrong in the same way, for instance both empty.
    EXPECT_EQ(found(context, "kelvin"), std::set<std::string>{"200 \u212Aelvin"});
    EXPECT_EQ(found(context, "strasse"), std::set<std::string>{"Straße und Fluss"});
}

TEST(TextSearchTests, TheIndexFollowsEditsAndUnsavedChangesCountFromMemory) {
    TempDir folder;
    ModelContainer container(Schema::of<SearchableItem>("1.0.0"),
                             ModelConfiguration::file("Velto", folder / "h.store"));
    ModelContext context(container);
    auto a = item<SearchableItem>("alpha report");
    auto b = item<SearchableItem>("beta report");
    context.insert(a);
    context.insert(b);
    context.save();

    // The saved rows still read "alpha report" and "beta report" here. The fetch must drop a,
    // whose changed text lacks the needle, and keep b, so the pending values in memory have to
    // overrule what was saved.
    a->set(Keys::text, "gamma notes");
    b->set(Keys::modelName, "Report Model");
    EXPECT_EQ(found(context, "report"), std::set<std::string>{"beta report"});  // unsaved
    context.save();
    EXPECT_EQ(found(context, "report"), std::set<std::string>{"beta report"});
    EXPECT_EQ(found(context, "gamma"), std::set<std::string>{"gamma notes"});
    EXPECT_EQ(found(context, "report model"), std::set<std::string>{"beta report"});

    auto c = item<SearchableItem>("delta report");
    context.insert(c);
    EXPECT_EQ(found(context, "report").size(), 2u);
    context.save();
    context.deleteModel(b);
    context.save();
    EXPECT_EQ(found(context, "report"), std::set<std::string>{"delta report"});

    // Another connection sees the same index.
    ModelContext other(container);
    EXPECT_EQ(found(other, "report"), std::set<std::string>{"delta report"});
    // The second argument is an upper limit; the single match lies below it, so the count is
    // exact. The two-letter needle on the next line gets no count at all, and callers must be
    // ready for that empty answer.
    EXPECT_EQ(other.textSearchCount<SearchableItem>("report", 10), 1u);
    EXPECT_EQ(other.textSearchCount<SearchableItem>("re", 10), std::nullopt);
}

// A transaction drops the index's triggers and rewrites the entries of the rows it wrote at its
// end: inserted, edited (searchable or not), deleted, and rows written twice within it.
TEST(TextSearchTests, ATransactionLeavesTheIndexAsExactAsRowByRowUpkeep) {
    TempDir folder;
    ModelContainer container(Schema::of<SearchableItem>("1.0.0"),
                             ModelConfiguration::file("Velto", folder / "h.store"));
    ModelContext context(container);
    std::vector<std::shared_ptr<SearchableItem>> rows;
    for (int i = 0; i < 40; ++i) {
        rows.push_back(item<SearchableItem>("entry " + std::to_string(i) + " old words"));
        context.insert(rows.back());
    }
    context.save();
    std::set<SearchableItem*> deleted;
    // Worked out anew at each call, because the transaction both fills deleted and appends to
    // rows.
    auto kept = [&] {
        std::vector<std::shared_ptr<SearchableItem>> out;
        for (auto& r : rows)
            if (!deleted.contains(r.get())) out.push_back(r);
        return out;
    };
    // expected() reads the objects in memory while the fresh reader sees the store, so this may be
    // called only once the changes to rows have been saved.
    auto check = [&](const char* when) {
        ModelContext reader(container);  // the index alone, no unsaved objects
        for (std::string needle : {"old words", "new words", "nova", "entry 1", "later", "entry 3"})
            EXPECT_EQ(found(reader, needle), expected(kept(), needle)) << when << ": " << needle;
    };

    context.performTransaction([&] {
        // Rows 0, 4, 8 and so on up to 36 get a new text; rows 1, 2 and 3 lie between them, so
        // each receives one other kind of change. With row 3 gone, "entry 3" must still find
        // entries 30 to 39.
        for (int i = 0; i < 40; i += 4)
            rows[i]->set(Keys::text, "entry " + std::to_string(i) + " new words");
        rows[1]->set(Keys::modelName, "Nova");
        rows[2]->set(Keys::duration, 3.0);  // not searchable
        context.deleteModel(rows[3]);
        deleted.insert(rows[3].get());
        auto added = item<SearchableItem>("added new words");
        auto dropped = item<SearchableItem>("dropped new words");
        context.insert(added);
        context.insert(dropped);
        // Saving midway writes this first round before the second one below, so row 4 is edited
        // twice, added is inserted and then edited, and dropped is inserted and then deleted,
        // within one transaction.
        context.save();
        // Written again in a later save of the same transaction.
        rows[4]->set(Keys::text, "entry 4 later");
        added->set(Keys::text, "added later");
        context.deleteModel(dropped);
        context.save();
        rows.push_back(added);
    });
    check("after the transaction");

    // The triggers are back: a plain save keeps the index in step again.
    rows[5]->set(Keys::text, "entry 5 later");
    context.save();
    check("after a plain save");

    // A transaction that throws leaves the store and its index as they were.
    EXPECT_THROW(context.performTransaction([&] {
        // extra is saved before the throw and never joins rows, so the needle "later" exposes it
        // if the rollback leaves it behind.
        auto extra = item<SearchableItem>("extra later");
        context.insert(extra);
        context.save();
        throw std::runtime_error("stop");
    }),
                 std::runtime_error);
    check("after a transaction that threw");
    // The same context saves again; extra must not come back with this save.
    rows[6]->set(Keys::text, "entry 6 later");
    context.save();
    check("after a later save");
}

TEST(TextSearchTests, AStoreWrittenWithoutTheIndexGetsItAtOpening) {
    TempDir folder;
    auto file = folder / "h.store";
    {
        ModelContainer plain(Schema::of<HistoryItem>("1.0.0"),
                             ModelConfiguration::file("Velto", file));
        ModelContext context(plain);
        for (int i = 0; i < 30; ++i)
            context.insert(
                item<HistoryItem>("entry " + std::to_string(i) + (i % 10 == 0 ? " budget" : "")));
        context.save();
    }
    ModelContainer container(Schema::of<SearchableItem>("1.0.0"),
                             ModelConfiguration::file("Velto", file));
    ModelContext context(container);
    EXPECT_EQ(found(context, "budget"),
              (std::set<std::string>{"entry 0 budget", "entry 10 budget", "entry 20 budget"}));
    // All 30 texts contain "entry": a limit of 5 caps the count at 5, and a limit of 100 gives the
    // true number.
    EXPECT_EQ(context.textSearchCount<SearchableItem>("entry", 5), 5u);
    EXPECT_EQ(context.textSearchCount<SearchableItem>("entry", 100), 30u);

    // An outside tool without the fold function still repairs columns the index does not hold.
    RawDatabase raw(file);
    raw.exec("UPDATE ZTRANSCRIPTIONHISTORYITEM SET ZDIARIZATIONSTATUS = 'notRequested'");
    // A raw delete bypasses the context, which has already fetched this row, and the next search
    // must leave it out all the same.
    raw.exec("DELETE FROM ZTRANSCRIPTIONHISTORYITEM WHERE ZTEXT = 'entry 10 budget'");
    EXPECT_EQ(found(context, "budget"),
              (std::set<std::string>{"entry 0 budget", "entry 20 budget"}));
}

TEST(TextSearchTests, OnlyTextAndDataAttributesAreSearchableAndAModelNeedsOne) {
    using A = AttributeDescription;
    EXPECT_THROW(EntityDescription::of<Sample>("Bad", {A::of(Sample::Keys::id).searchable()}),
                 PersistenceError);
    TempDir folder;
    ModelContainer container(Schema::of<Sample>("1.0.0"),
                             ModelConfiguration::file("Velto", folder / "s.store"));
    ModelContext context(container);
    // Searching a model without a searchable attribute is an error, not an empty result.
    EXPECT_THROW(context.fetch(FetchDescriptor<Sample>{.predicate = Predicate::textSearch("x")}),
                 PersistenceError);
}
