// Model contexts: round trips, the identity map, rollback, autosave, and several contexts and
// containers on one file.
#include <gtest/gtest.h>

#include "TestModels.h"
#include "TestSupport.h"
#include "platform/persistence/PersistenceError.h"
#include "runtime/Logger.h"
#include "runtime/MainExecutor.h"

using namespace velto;
using namespace velto::platform::persistence;
using namespace velto::platform::persistence::testing;

namespace {

// Every test gets its own folder, so no test sees another's store. Contexts and containers are
// locals of the test body and are destroyed before the fixture, so the folder outlives them.
class ContextTest : public ::testing::Test {
protected:
    // Each call builds a new container over the named file. Two calls with the default name
    // therefore give two containers on one store, which the tests use both to reopen a file and to
    // share it.
    ModelContainer open(const std::string& name = "default.store") const {
        return ModelContainer(testSchema(), ModelConfiguration::file("Velto", folder / name));
    }
    TempDir folder;
};

// Runs the callable once and hands back the kind of the error it threw, so a test can compare it
// in one line. Only PersistenceError is caught; an exception of another type passes through to the
// test framework.
template <class F>
PersistenceError::Kind thrownKind(F&& f) {
    try {
        f();
    } catch (const PersistenceError& e) {
        return e.kind;
    }
    // The failure is recorded here because the kind returned below is only a filler: a caller
    // expecting invalidSchema would otherwise pass without any throw.
    ADD_FAILURE() << "no PersistenceError was thrown";
    return PersistenceError::Kind::invalidSchema;
}

// Compares attribute by attribute with non-fatal checks, so one run reports every mismatch, and
// the label tells which of several samples it belongs to. An attribute added to Sample is not
// covered until it gets a line here.
void expectSameSample(const Sample& a, const Sample& b, const std::string& label) {
    using K = Sample::Keys;
    EXPECT_EQ(a.get(K::id), b.get(K::id)) << label;
    EXPECT_EQ(a.get(K::title), b.get(K::title)) << label;
    EXPECT_EQ(a.get(K::count), b.get(K::count)) << label;
    // Exact equality, not a tolerance: a stored double has to come back as the same value.
    EXPECT_EQ(a.get(K::ratio), b.get(K::ratio)) << label;
    EXPECT_EQ(a.get(K::flag), b.get(K::flag)) << label;
    EXPECT_EQ(a.get(K::when), b.get(K::when)) << label;
    EXPECT_EQ(a.get(K::payload), b.get(K::payload)) << label;
    EXPECT_EQ(a.get(K::note), b.get(K::note)) << label;
    EXPECT_EQ(a.get(K::rank), b.get(K::rank)) << label;
    EXPECT_EQ(a.get(K::score), b.get(K::score)) << label;
    EXPECT_EQ(a.get(K::pinned), b.get(K::pinned)) << label;
    EXPECT_EQ(a.get(K::due), b.get(K::due)) << label;
    EXPECT_EQ(a.get(K::ref), b.get(K::ref)) << label;
    EXPECT_EQ(a.get(K::blob), b.get(K::blob)) << label;
    EXPECT_EQ(a.get(K::status), b.get(K::status)) << label;
}

// Keeps the order of the fetch, so comparing the result checks sorting as well as content.
std::vector<std::string> titles(const std::vector<std::shared_ptr<Sample>>& samples) {
    std::vector<std::string> out;
    for (auto& s : samples) out.push_back(s->title());
    return out;
}

// Gives tests a fixed order, so that rows[0] is the sample with the lowest title whatever the
// order of insertion.
FetchDescriptor<Sample> byTitle() {
    return {.sortBy = {SortDescriptor(Sample::Keys::title)}};
}

}  // namespace

TEST_F(ContextTest, EveryAttributeKindRoundTrips) {
    using K = Sample::Keys;
    // The title mixes multi-byte characters, control characters and both kinds of quote. The
    // largest 64-bit integer shows any detour through a double, which would round 2^63 - 1 up to
    // 2^63.
    auto full =
        Sample::make("Grüße 👋\n\t\"quoted\" 'single'", std::numeric_limits<std::int64_t>::max());
    full->set(K::ratio, -1.5e-300);
    full->set(K::flag, true);
    full->set(K::when, rt::Date::fromTimeIntervalSince1970(1715065689.123));
    // Zero bytes at the start and in the middle: code treating the bytes as a terminated string
    // would keep nothing of this value.
    full->set(K::payload, Data{0, 1, 255, 0, 42});
    full->set(K::note, std::string());  // present but empty: not the same as absent
    full->set(K::rank, std::numeric_limits<std::int64_t>::min());
    // Zero here and false below are real values and must not come back as absent.
    full->set(K::score, 0.0);
    full->set(K::pinned, false);
    // A date before 1970 with a fraction: -86400.5 is half a second before the start of 31
    // December 1969, so both the sign and the fraction have to survive.
    full->set(K::due, rt::Date::fromTimeIntervalSince1970(-86400.5));
    full->set(K::ref, rt::Uuid::random());
    full->set(K::blob, Data{});  // present but empty
    full->set(K::status, "synced");
    auto bare = std::make_shared<Sample>();  // every value empty or absent, the declared default

    {
        // The block ends the first container and context before the file is reopened, so the rows
        // compared below are read from the store and are not the objects inserted here.
        auto container = open();
        ModelContext context(container);
        context.insert(full);
        context.insert(bare);
        context.save();
    }
    auto container = open();  // a second container reads what the first wrote
    ModelContext context(container);
    auto rows = context.fetch<Sample>();
    // Fatal, because the lines below index both rows. The fetch has no sort, so the comparisons
    // also rely on rows coming back in insertion order.
    ASSERT_EQ(rows.size(), 2u);
    expectSameSample(*rows[0], *full, "full");
    expectSameSample(*rows[1], *bare, "bare");
    // Checked against literals too: had set() itself turned an empty string into an absent one,
    // full and the row would still agree and the comparison above would pass.
    EXPECT_EQ(rows[0]->get(K::note), std::optional<std::string>(""));
    EXPECT_EQ(rows[0]->get(K::blob), std::optional<Data>(Data{}));
    EXPECT_EQ(rows[1]->get(K::note), std::nullopt);
    EXPECT_EQ(rows[1]->get(K::blob), std::nullopt);
    EXPECT_EQ(rows[1]->get(K::status), "pending");
    EXPECT_TRUE(rows[1]->get(K::id).isNil());
}

TEST_F(ContextTest, TextWithQuotesAndSqlIsStoredAndFoundAsText) {
    const std::vector<std::string> texts = {
        "O'Brien said \"hi\"; DROP TABLE ZSAMPLE; --",
        "Robert'); DELETE FROM Z_METADATA; --",
        "100% of _all_ \\ LIKE '%' OR 1=1",
    };
    auto container = open();
    ModelContext context(container);
    for (auto& t : texts) context.insert(Sample::make(t));
    context.save();

    // A second context holds none of the inserted objects, so the titles it returns come from the
    // store.
    ModelContext reader(container);
    for (auto& t : texts) {
        auto found = reader.fetch(
            FetchDescriptor<Sample>{.predicate = Predicate::equal(Sample::Keys::title, t)});
        ASSERT_EQ(found.size(), 1u) << t;
        EXPECT_EQ(found[0]->title(), t);
    }
    // The lower-case search has to find "DROP TABLE", so contains ignores case here.
    auto search = reader.fetch(FetchDescriptor<Sample>{
        .predicate = Predicate::contains(Sample::Keys::title, "drop table")});
    EXPECT_EQ(titles(search), (std::vector<std::string>{texts[0]}));
    // This piece stands literally in the third text only. Spliced into the query as SQL, its OR
    // 1=1 could match all three rows instead of one.
    EXPECT_EQ(reader.fetchCount(FetchDescriptor<Sample>{
                  .predicate = Predicate::contains(Sample::Keys::title, "' OR 1=1")}),
              1u);
    // As a wildcard, the percent sign would match all three titles; as plain text it occurs in the
    // third alone.
    EXPECT_EQ(reader.fetchCount(FetchDescriptor<Sample>{
                  .predicate = Predicate::contains(Sample::Keys::title, "%")}),
              1u);
    EXPECT_EQ(reader.fetchCount<Sample>(), 3u);
    // Looks past the library at the file itself: the metadata row is still there, so the DELETE
    // inside the second text was stored and not run.
    RawDatabase raw(folder / "default.store");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM Z_METADATA"), "1");
}

TEST_F(ContextTest, OneRowIsOneObjectPerContext) {
    auto container = open();
    ModelContext a(container), b(container);
    a.insert(Sample::make("x"));
    a.save();
    auto first = a.fetch<Sample>();
    auto second =
        a.fetch(FetchDescriptor<Sample>{.predicate = Predicate::equal(Sample::Keys::title, "x")});
    ASSERT_EQ(first.size(), 1u);
    // Compares addresses: a fetch with a predicate must return the object already held for that
    // row, not an equal copy.
    EXPECT_EQ(first[0].get(), second[0].get());
    auto other = b.fetch<Sample>();
    EXPECT_NE(other[0].get(), first[0].get());

    // A pending change survives a refetch of the same object.
    first[0]->set(Sample::Keys::title, "changed");
    EXPECT_EQ(a.fetch<Sample>()[0]->title(), "changed");
    EXPECT_EQ(b.fetch<Sample>()[0]->title(), "x");
}

TEST_F(ContextTest, RollbackDiscardsInsertsDeletesAndChanges) {
    auto container = open();
    ModelContext context(container);
    // The three saved rows are the state that rollback has to return to; everything after the save
    // is pending.
    for (auto* t : {"a", "b", "c"}) context.insert(Sample::make(t));
    context.save();
    auto rows = context.fetch(byTitle());
    auto added = Sample::make("d");
    context.insert(added);
    rows[0]->set(Sample::Keys::title, "a2");
    rows[0]->set(Sample::Keys::count, 9);
    context.deleteModel(rows[1]);
    EXPECT_TRUE(context.hasChanges());
    EXPECT_TRUE(rows[1]->isDeleted());
    // Before the rollback a fetch already shows all pending work: "a" under its new title, "b"
    // gone and "d" present.
    EXPECT_EQ(titles(context.fetch(byTitle())), (std::vector<std::string>{"a2", "c", "d"}));

    context.rollback();
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(rows[0]->title(), "a");
    // Two attributes were changed on this row, and both must return to their saved values, not
    // just the title.
    EXPECT_EQ(rows[0]->count(), 0);
    EXPECT_FALSE(rows[0]->hasChanges());
    EXPECT_FALSE(rows[1]->isDeleted());
    // The object itself lives on through the test's pointer, but it no longer belongs to the
    // context's pending inserts.
    EXPECT_FALSE(added->isInserted());
    EXPECT_EQ(titles(context.fetch(byTitle())), (std::vector<std::string>{"a", "b", "c"}));
    context.save();  // nothing left to write
    // Reads through a separate container, so this proves what the file holds and not what the
    // first context remembers.
    ModelContext reader(open());
    EXPECT_EQ(titles(reader.fetch(byTitle())), (std::vector<std::string>{"a", "b", "c"}));

    // A rolled-back insert can be inserted again.
    context.insert(added);
    context.save();
    // The reader was opened before this save and still counts the new row: three old ones plus
    // "d".
    EXPECT_EQ(reader.fetchCount<Sample>(), 4u);
}

TEST_F(ContextTest, FetchesSeeTheContextsPendingChanges) {
    using K = HistoryItem::Keys;
    auto container = open();
    ModelContext context(container);
    auto h1 = HistoryItem::make("one", 100), h2 = HistoryItem::make("two", 200),
         h3 = HistoryItem::make("three", 300);
    h2->set(K::isFavorite, true);
    h3->set(K::isFavorite, true);
    for (auto& h : {h1, h2, h3}) context.insert(h);
    context.save();

    // Each object now differs from its row in one way: h1 starts to match the predicate, h3 stops,
    // h2 is deleted and h4 has no row yet. Matching on the file alone would return h2 and h3,
    // exactly the wrong two.
    h1->set(K::isFavorite, true);
    h3->set(K::isFavorite, false);
    context.deleteModel(h2);
    auto h4 = HistoryItem::make("four", 150);
    h4->set(K::isFavorite, true);
    context.insert(h4);

    FetchDescriptor<HistoryItem> favorites{
        .predicate = Predicate::equal(K::isFavorite, true),
        .sortBy = {SortDescriptor(K::timestamp, SortOrder::reverse)}};
    auto found = context.fetch(favorites);
    ASSERT_EQ(found.size(), 2u);
    // Newest first: h4 at 150 comes before h1 at 100, so an unsaved insert is sorted among stored
    // rows and not appended.
    EXPECT_EQ(found[0].get(), h4.get());
    EXPECT_EQ(found[1].get(), h1.get());
    EXPECT_EQ(context.fetchCount(favorites), 2u);
    // Offset and limit must apply after pending changes are merged: skipping one of h4, h1 leaves
    // h1. Applied to the stored matches h3, h2 they would pick the deleted h2.
    favorites.fetchOffset = 1;
    favorites.fetchLimit = 1;
    found = context.fetch(favorites);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].get(), h1.get());
    // The count honours offset and limit as well: two matches less one skipped gives 1.
    EXPECT_EQ(context.fetchCount(favorites), 1u);

    // Another context still sees only what was saved.
    ModelContext other(container);
    // The number equals the earlier count, but these are h2 and h3 as saved.
    EXPECT_EQ(other.fetchCount(
                  FetchDescriptor<HistoryItem>{.predicate = Predicate::equal(K::isFavorite, true)}),
              2u);
}

// A pass of scanValues: the named values of every object once, in batches, with the context's
// unsaved changes, deletions and inserts as a fetch would show them, and rows saved by others
// during the pass once they lie after its place.
TEST_F(ContextTest, AScanVisitsEveryObjectsValuesOnceInBatches) {
    using K = Sample::Keys;
    auto container = open();
    ModelContext context(container), other(container);
    std::vector<std::shared_ptr<Sample>> rows;
    for (int i = 0; i < 5; ++i) {
        rows.push_back(Sample::make("s" + std::to_string(i), i));
        context.insert(rows.back());
    }
    context.save();
    // A required column a tool left NULL reads as the attribute's default.
    RawDatabase(folder / "default.store")
        .exec("UPDATE ZSAMPLE SET ZSTATUS = NULL WHERE ZTITLE = 's0'");

    // One unsaved change of each sort: an edited row, a deleted row and an insert without a row.
    rows[1]->set(K::title, "s1 unsaved");
    context.deleteModel(rows[2]);
    context.insert(Sample::make("pending insert", 9));

    std::vector<std::string> seen;
    // Values arrive in the order of the key list. They are copied into a string at once, so
    // nothing keeps the span after the call.
    auto visit = [&](std::span<const Value> v) {
        ASSERT_EQ(v.size(), 3u);
        seen.push_back(std::get<std::string>(v[0]) + "/" +
                       std::to_string(std::get<std::int64_t>(v[1])) + "/" +
                       std::get<std::string>(v[2]));
    };
    // Carries the place of the pass from one call to the next, so every call of one pass must be
    // given the same object.
    ValueScan scan;
    std::vector<bool> more;
    more.push_back(context.scanValues<Sample>(scan, {K::title, K::count, K::status}, 2, visit));
    // Saved by another context while the pass is under way: after its place, so it is met.
    other.insert(Sample::make("saved meanwhile", 7));
    other.save();
    // Repeats until a call answers false. The expected answers show four calls for six objects
    // with a batch size of 2.
    while (more.back())
        more.push_back(context.scanValues<Sample>(scan, {K::title, K::count, K::status}, 2, visit));
    EXPECT_EQ(more, (std::vector<bool>{true, true, true, false}));
    // s0 reads "pending" for its NULL status, s1 shows its unsaved title and s2 is missing. The
    // unsaved insert comes last, even after the row saved during the pass.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "s0/0/pending", "s1 unsaved/1/pending", "s3/3/pending", "s4/4/pending",
                        "saved meanwhile/7/pending", "pending insert/9/pending"}));
    EXPECT_FALSE(context.scanValues<Sample>(scan, {K::title}, 2, visit));  // finished stays so
    EXPECT_EQ(seen.size(), 6u);

    // A fresh scan is needed, since the finished one above just returns false; the error must come
    // from the key of another model.
    ValueScan foreign;
    EXPECT_EQ(thrownKind([&] {
                  context.scanValues<Sample>(foreign, {HistoryItem::Keys::text}, 2, visit);
              }),
              PersistenceError::Kind::unknownAttribute);
}

TEST_F(ContextTest, ContextsOnOneFileSeeEachOthersSaves) {
    using K = Sample::Keys;
    auto container = open();
    ModelContext a(container), b(container);
    a.insert(Sample::make("shared"));
    a.save();
    auto inB = b.fetch<Sample>();
    ASSERT_EQ(inB.size(), 1u);

    auto inA = a.fetch<Sample>()[0];
    inA->set(K::title, "renamed by a");
    a.save();
    EXPECT_EQ(inB[0]->title(), "shared");  // held objects change only when fetched again
    // The refetch updates the object b already holds instead of making a new one, so older
    // pointers to it see the new title too.
    EXPECT_EQ(b.fetch<Sample>()[0].get(), inB[0].get());
    EXPECT_EQ(inB[0]->title(), "renamed by a");

    // Each context writes only what it changed, so both changes to one row survive.
    inA->set(K::note, "from a");
    // b has not refetched since a set the note. If b wrote its whole row, it would put the old,
    // absent note back over "from a".
    inB[0]->set(K::count, 5);
    a.save();
    b.save();
    ModelContext c(container);
    auto row = c.fetch<Sample>()[0];
    EXPECT_EQ(row->get(K::note), std::optional<std::string>("from a"));
    EXPECT_EQ(row->count(), 5);
    EXPECT_EQ(row->title(), "renamed by a");

    a.deleteModel(inA);
    a.save();
    // b still holds an object for this row, yet its fetch must follow the store and leave the row
    // out.
    EXPECT_TRUE(b.fetch<Sample>().empty());
}

TEST_F(ContextTest, ContainersOnOneFileSeeEachOthersSaves) {
    auto first = open(), second = open();
    ModelContext writer(first), reader(second);
    writer.insert(Mode::make("Email", 0));
    writer.save();
    auto modes = reader.fetch<Mode>();
    ASSERT_EQ(modes.size(), 1u);
    // The change now travels the other way, from the second container back to the first.
    modes[0]->set(Mode::Keys::name, "Mail");
    reader.save();
    // The writer still holds the object it inserted as "Email", so this fetch has to refresh it
    // from the file.
    EXPECT_EQ(writer.fetch<Mode>()[0]->name(), "Mail");
    EXPECT_EQ(writer.fetchCount(
                  FetchDescriptor<Mode>{.predicate = Predicate::equal(Mode::Keys::name, "Mail")}),
              1u);
}

TEST_F(ContextTest, AutosaveWritesOnceAtTheEndOfTheTurn) {
    using K = Sample::Keys;
    rt::ManualMainExecutor executor;
    // Makes the manual executor the main one for this scope, so queued work runs only when the
    // test calls drain(). The context below is given no executor of its own and picks this one up.
    rt::ScopedMainExecutor scope(executor);
    auto container = open();
    int saves = 0;
    auto subscription = container.observeSaves([&] { ++saves; });
    ModelContext context(container);
    context.setAutosaveEnabled(true);
    ModelContext reader(container);

    context.insert(Sample::make("a"));
    auto b = Sample::make("b");
    context.insert(b);
    b->set(K::count, 2);
    EXPECT_EQ(reader.fetchCount<Sample>(), 0u);  // not before the turn ends
    executor.drain();
    // Two inserts and a change in one turn are gathered into a single save.
    EXPECT_EQ(saves, 1);
    EXPECT_FALSE(context.hasChanges());
    EXPECT_EQ(reader.fetchCount<Sample>(), 2u);

    // A change to a fetched object in a later turn is saved too.
    auto row = context.fetch(byTitle())[0];
    row->set(K::count, 9);
    executor.drain();
    EXPECT_EQ(saves, 2);
    EXPECT_EQ(reader.fetch(byTitle())[0]->count(), 9);

    // Without autosave nothing is posted.
    context.setAutosaveEnabled(false);
    // With autosave off, the change stays pending in the context and the executor's queue stays
    // empty.
    row->set(K::count, 10);
    EXPECT_TRUE(executor.empty());
    EXPECT_TRUE(context.hasChanges());
}

TEST_F(ContextTest, AutosaveUsesTheExecutorItWasGiven) {
    rt::ManualMainExecutor own;
    auto container = open();
    // No scoped main executor is installed in this test, so the autosave can only be found in this
    // queue if the context uses the pointer it was given.
    ModelContext context(container, &own);
    context.setAutosaveEnabled(true);
    context.insert(Sample::make("a"));
    EXPECT_FALSE(own.empty());
    own.drain();
    EXPECT_FALSE(context.hasChanges());
}

TEST_F(ContextTest, AFailedAutosaveIsLoggedAndKeepsTheChanges) {
    rt::ManualMainExecutor executor;
    auto configuration = ModelConfiguration::file("Velto", folder / "default.store");
    // Has to be set before the container is built from the configuration.
    configuration.allowsSave = false;
    ModelContainer container(testSchema(), configuration);
    ModelContext context(container, &executor);
    context.setAutosaveEnabled(true);
    std::vector<std::string> errors;
    // Collects error records only, so messages of other levels do not disturb the count below.
    rt::ScopedLogSink sink([&](const rt::Logger::Record& r) {
        if (r.level == rt::LogLevel::error) errors.push_back(r.message);
    });
    context.insert(Sample::make("a"));
    // The failure must stay inside the autosave: an exception leaving drain() would end the test
    // here.
    executor.drain();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Autosave failed: The store does not allow saving"), std::string::npos)
        << errors[0];
    // The insert remains pending, so a failed autosave loses nothing the context held.
    EXPECT_TRUE(context.hasChanges());
    // An explicit save meets the same refusal but throws it to the caller instead of logging it.
    EXPECT_EQ(thrownKind([&] { context.save(); }), PersistenceError::Kind::readOnlyStore);
}

TEST_F(ContextTest, MisuseIsReportedAsErrors) {
    auto container = open();
    ModelContext a(container), b(container);
    a.insert(Sample::make("x"));
    a.save();
    // This object belongs to context a, which is why b must refuse both to insert and to delete
    // it.
    auto row = a.fetch<Sample>()[0];
    EXPECT_EQ(thrownKind([&] { b.insert(row); }), PersistenceError::Kind::modelInOtherContext);
    EXPECT_EQ(thrownKind([&] { b.deleteModel(row); }), PersistenceError::Kind::modelInOtherContext);
    EXPECT_EQ(
        thrownKind([&] {
            // A sort key of another model is rejected just like a predicate on one, which the next
            // check covers.
            a.fetch(FetchDescriptor<HistoryItem>{.sortBy = {SortDescriptor(Sample::Keys::title)}});
        }),
        PersistenceError::Kind::unknownAttribute);
    EXPECT_EQ(thrownKind([&] {
                  a.fetch(FetchDescriptor<HistoryItem>{
                      .predicate = Predicate::equal(Sample::Keys::title, "x")});
              }),
              PersistenceError::Kind::unknownAttribute);
    // Deleting an object that was never inserted neither throws nor counts as a change.
    a.deleteModel(Sample::make("never inserted"));  // ignored
    EXPECT_FALSE(a.hasChanges());

    // This schema knows Sample alone, so Mode, valid in the containers above, is refused for both
    // fetching and inserting.
    ModelContainer samplesOnly(Schema::of<Sample>("1.0.0"), ModelConfiguration::inMemory("Velto"));
    ModelContext c(samplesOnly);
    EXPECT_EQ(thrownKind([&] { c.fetch<Mode>(); }), PersistenceError::Kind::unknownModel);
    EXPECT_EQ(thrownKind([&] { c.insert(Mode::make("m", 0)); }),
              PersistenceError::Kind::unknownModel);
}
