// Predicates, sort orders and paging. Every case runs three ways: on saved rows (SQL), on pending
// inserts, and on saved rows changed in memory, and must give the same answer each way.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "TestModels.h"
#include "TestSupport.h"

using namespace velto;
using namespace velto::platform::persistence;
using namespace velto::platform::persistence::testing;

namespace {

// The state of the rows when a query runs. With saved, the store alone can answer; with inserted,
// it holds none of the rows; with changed, it holds the rows with values that would give wrong
// answers.
enum class Where { saved, inserted, changed };
const Where kEveryWay[] = {Where::saved, Where::inserted, Where::changed};

std::string name(Where w) {
    switch (w) {
        case Where::saved:
            return "saved";
        case Where::inserted:
            return "inserted";
        case Where::changed:
            return "changed";
    }
    // Reached just for a value outside the enumerators; the names serve the failure messages.
    return "";
}

// Puts objects into a context so that they are saved, pending inserts, or saved with other
// values and then changed (but not saved) to the wanted ones.
template <class M>
void place(ModelContext& context, Where where, const std::vector<std::function<void(M&)>>& fills,
           const std::function<void(M&)>& scramble) {
    // Keeps the objects in the order of fills, so that fills[i] can later be applied to the object
    // it belongs to. Insertion follows the same order, which the tie-breaking checks depend on.
    std::vector<std::shared_ptr<M>> objects;
    for (auto& fill : fills) {
        auto m = std::make_shared<M>();
        // A row to be changed goes in with the scrambled values, so the save below writes those to
        // the store and not the wanted ones.
        if (where == Where::changed) {
            scramble(*m);
        } else {
            fill(*m);
        }
        context.insert(m);
        objects.push_back(m);
    }
    if (where == Where::inserted) return;
    context.save();
    // No save follows, so the wanted values exist in memory alone while the store keeps the
    // scrambled ones. A fill has to set each attribute that scramble touched and a test looks at,
    // or a scrambled value would remain.
    if (where == Where::changed)
        for (std::size_t i = 0; i < fills.size(); ++i) fills[i](*objects[i]);
}

std::vector<std::string> titles(const std::vector<std::shared_ptr<Sample>>& samples) {
    std::vector<std::string> out;
    for (auto& s : samples) out.push_back(s->title());
    return out;
}

rt::Date at(double seconds) {
    return rt::Date::fromTimeIntervalSince1970(seconds);
}

// parse gives an optional, dereferenced here without a check; both literals are well-formed UUIDs.
const rt::Uuid kRefA = *rt::Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const rt::Uuid kRefB = *rt::Uuid::parse("00000000-0000-0000-0000-000000000001");

// Sets every attribute the predicates look at, absent ones included.
std::function<void(Sample&)> sample(const char* title, std::int64_t count, bool flag,
                                    std::optional<std::string> note,
                                    std::optional<std::int64_t> rank, std::optional<rt::Date> due,
                                    std::optional<rt::Uuid> ref) {
    // Captures by value, because the function runs after sample() has returned. The title is
    // captured as a pointer, so it must outlive the function, as a string literal does.
    return [=](Sample& s) {
        using K = Sample::Keys;
        s.set(K::title, title);
        s.set(K::count, count);
        s.set(K::flag, flag);
        // An absent value is set explicitly and not skipped: for "beta" in the changed state, this
        // is what replaces the scrambled note "nothing" with no note at all.
        s.set(K::note, note);
        s.set(K::rank, rank);
        s.set(K::due, due);
        s.set(K::ref, ref);
    };
}

std::vector<std::function<void(Sample&)>> sampleFills() {
    // The rows cover the edge cases between them: "beta" has no note while "delta" has an empty
    // one, "gamma" has a ß for case folding, and rank, due and ref are each absent in some rows
    // and present in others.
    return {
        sample("alpha", 1, true, "Hello World", std::nullopt, std::nullopt, kRefA),
        sample("beta", 2, false, std::nullopt, 5, at(100), std::nullopt),
        sample("gamma", 3, true, "Straße", 10, at(200), std::nullopt),
        sample("delta", 4, false, "", std::nullopt, at(300), kRefB),
    };
}

// Values that match differently from the real ones, so "changed" rows must be judged by
// their in-memory values.
void scrambleSample(Sample& s) {
    using K = Sample::Keys;
    // Judged by these stored values, queries would go wrong in both directions: rank 1 puts all
    // four rows below 10, where "beta" alone belongs, and flag false hides "alpha" and "gamma"
    // from a search for true.
    s.set(K::title, "zzz");
    s.set(K::count, 100);
    s.set(K::flag, false);
    s.set(K::note, "nothing");
    s.set(K::rank, 1);
    s.set(K::ref, kRefA);
}

}  // namespace

// The expected sets fix a two-valued logic, unlike plain SQL, where a comparison with NULL is
// neither true nor false. A comparison such as less is false for an absent value, so its negation
// is true: less(rank, 10) finds "beta", and its negation finds "gamma" with 10 as well as "alpha"
// and "delta", which have no rank. In SQL, NOT (NULL < 10) would drop the last two.
TEST(PredicateTests, MatchTheSameWayInTheStoreAndInMemory) {
    using K = Sample::Keys;
    using P = Predicate;
    // Some pairs of cases differ by one detail on purpose. Searching for "" finds the empty note
    // of "delta" but not the absent one of "beta", and "STRASSE" finds "Straße" because folding
    // turns ß into ss.
    struct Case {
        const char* what;
        Predicate predicate;
        std::set<std::string> expected;
    } cases[] = {
        {"bool true", P::equal(K::flag, true), {"alpha", "gamma"}},
        {"bool false", P::equal(K::flag, false), {"beta", "delta"}},
        {"equal absent", P::equal(K::note, std::nullopt), {"beta"}},
        {"not equal absent", P::notEqual(K::note, std::nullopt), {"alpha", "gamma", "delta"}},
        {"equal empty text", P::equal(K::note, ""), {"delta"}},
        {"not equal counts absent as different",
         P::notEqual(K::note, "Straße"),
         {"alpha", "beta", "delta"}},
        {"is nil", P::isNil(K::rank), {"alpha", "delta"}},
        {"is not nil", P::isNotNil(K::due), {"beta", "gamma", "delta"}},
        {"less skips absent", P::less(K::rank, 10), {"beta"}},
        {"not less keeps absent", !P::less(K::rank, 10), {"alpha", "gamma", "delta"}},
        {"greater or equal", P::greaterOrEqual(K::count, 3), {"gamma", "delta"}},
        {"date up to", P::lessOrEqual(K::due, at(200)), {"beta", "gamma"}},
        {"date after", P::greater(K::due, at(100)), {"gamma", "delta"}},
        {"contains ignoring case", P::contains(K::note, "WORLD"), {"alpha"}},
        {"contains by case folding", P::contains(K::note, "STRASSE"), {"gamma"}},
        {"contains with case", P::contains(K::note, "World", TextMatch::caseSensitive), {"alpha"}},
        {"contains with wrong case", P::contains(K::note, "world", TextMatch::caseSensitive), {}},
        {"contains empty", P::contains(K::note, ""), {"alpha", "gamma", "delta"}},
        {"uuid", P::equal(K::ref, kRefA), {"alpha"}},
        {"uuid absent", P::equal(K::ref, std::nullopt), {"beta", "gamma"}},
        {"text equality is exact", P::equal(K::title, "ALPHA"), {}},
        {"one of (three values, padded)",
         P::oneOf(K::title, {"alpha", "delta", "omega"}),
         {"alpha", "delta"}},
        {"one of skips absent", P::oneOf(K::note, {"", "Straße"}), {"gamma", "delta"}},
        {"not one of keeps absent",
         !P::oneOf(K::note, {"Hello World"}),
         {"beta", "gamma", "delta"}},
        {"one of nothing", P::oneOf(K::count, {}), {}},
        {"uuid one of", P::oneOf(K::ref, {kRefB, kRefA}), {"alpha", "delta"}},
        {"and / or",
         (P::equal(K::flag, true) && P::greater(K::count, 1)) || P::isNil(K::note),
         {"beta", "gamma"}},
        {"not and", !(P::equal(K::flag, true) && P::isNotNil(K::rank)), {"alpha", "beta", "delta"}},
        {"quotes in a value", P::contains(K::title, "'; DROP TABLE ZSAMPLE; --"), {}},
    };
    for (auto where : kEveryWay) {
        // A new container for each way keeps the rows of one round out of the next.
        ModelContainer container(testSchema(), ModelConfiguration::inMemory("Velto"));
        ModelContext context(container);
        place<Sample>(context, where, sampleFills(), scrambleSample);
        for (auto& c : cases) {
            FetchDescriptor<Sample> d{.predicate = c.predicate};
            auto found = titles(context.fetch(d));
            // No sort is asked for, so titles are compared as a set, without regard to order.
            EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.expected)
                << c.what << " (" << name(where) << ")";
            // Counting must agree with fetching, also when the rows that match are pending or
            // changed in memory.
            EXPECT_EQ(context.fetchCount(d), c.expected.size())
                << c.what << " (" << name(where) << ")";
        }
    }
}

// Rows that compare equal stay in insertion order in both directions. Rows 1 and 3 share timestamp
// 300, and 1 comes before 3 under dateNewest as well as dateOldest; reversing the sort does not
// reverse the tie.
TEST(SortTests, HistoryOrdersBreakTiesByInsertion) {
    using K = HistoryItem::Keys;
    auto item = [](const char* text, double ts, double duration) {
        return [=](HistoryItem& h) {
            h.set(K::text, text);
            h.set(K::timestamp, at(ts));
            h.set(K::duration, duration);
        };
    };
    // t2 and t4 tie on timestamp and text; t1 and t2 tie on duration.
    std::vector<std::function<void(HistoryItem&)>> fills = {
        item("banana t1", 100, 5), item("apple", 300, 5), item("Cherry t3", 200, 1),
        item("apple", 300, 9)};
    // Gives all stored rows the same values, so in the changed state the store's own ordering says
    // nothing about the right one.
    auto scramble = [](HistoryItem& h) {
        h.set(K::text, "zz");
        h.set(K::timestamp, at(0));
        h.set(K::duration, 0);
    };
    // The case named "textLength" sorts by the text itself, in descending collation order, and not
    // by its length: "Cherry t3", "banana t1", then the two "apple" rows, which is 2, 0, 1, 3.
    struct Case {
        const char* order;
        SortDescriptor sort;
        std::vector<int> expected;  // positions in fills
    } cases[] = {
        {"dateNewest", SortDescriptor(K::timestamp, SortOrder::reverse), {1, 3, 2, 0}},
        {"dateOldest", SortDescriptor(K::timestamp), {0, 2, 1, 3}},
        {"durationLongest", SortDescriptor(K::duration, SortOrder::reverse), {3, 0, 1, 2}},
        {"durationShortest", SortDescriptor(K::duration), {2, 0, 1, 3}},
        {"textLength",
         SortDescriptor(K::text, TextComparator::localizedStandard, SortOrder::reverse),
         {2, 0, 1, 3}},
    };
    for (auto where : kEveryWay) {
        ModelContainer container(testSchema(), ModelConfiguration::inMemory("Velto"));
        ModelContext context(container);
        place<HistoryItem>(context, where, fills, scramble);
        // Serves as the map from object to position in fills for the checks below.
        auto all = context.fetch<HistoryItem>();  // no sort: insertion order
        ASSERT_EQ(all.size(), 4u);
        for (auto& c : cases) {
            auto sorted = context.fetch(FetchDescriptor<HistoryItem>{.sortBy = {c.sort}});
            std::vector<int> positions;
            // Looks up the pointer, not the values, so it needs both fetches to return the same
            // object for the same row. An object that is not in all would give position 4 and fail
            // the comparison.
            for (auto& s : sorted)
                positions.push_back(
                    static_cast<int>(std::find(all.begin(), all.end(), s) - all.begin()));
            EXPECT_EQ(positions, c.expected) << c.order << " (" << name(where) << ")";
        }
    }
}

TEST(SortTests, LocalizedStandardOrderAndSecondaryKeys) {
    using K = Mode::Keys;
    // Chosen so that the two comparators disagree: upper and lower case, accents, and numbers of
    // different length all occur.
    std::vector<std::string> names = {"file10", "Émile", "zebra",  "File2", "banana",
                                      "apple",  "Emile", "Banana", "Äpfel", "file1"};
    std::vector<std::function<void(Mode&)>> fills;
    for (std::size_t i = 0; i < names.size(); ++i)
        fills.push_back([name = names[i], i](Mode& m) {
            m.set(K::name, name);
            // Even positions get 0 and odd ones 1, and "zebra" at position 2 is the one disabled
            // mode.
            m.set(K::sortOrder, static_cast<std::int64_t>(i % 2));
            m.set(K::isEnabled, i != 2);
        });
    auto scramble = [](Mode& m) {
        m.set(K::name, "0");
        m.set(K::sortOrder, 9);
    };
    auto namesOf = [](const std::vector<std::shared_ptr<Mode>>& modes) {
        std::vector<std::string> out;
        for (auto& m : modes) out.push_back(m->name());
        return out;
    };
    for (auto where : kEveryWay) {
        ModelContainer container(testSchema(), ModelConfiguration::inMemory("Velto"));
        ModelContext context(container);
        place<Mode>(context, where, fills, scramble);
        // Without a comparator, a text key sorts as a reader would expect: digits count as
        // numbers, so "file10" follows "File2", and accents and case decide only between words
        // that are otherwise equal, as with "Emile" before "Émile".
        EXPECT_EQ(
            namesOf(context.fetch(FetchDescriptor<Mode>{.sortBy = {SortDescriptor(K::name)}})),
            (std::vector<std::string>{"Äpfel", "apple", "banana", "Banana", "Emile", "Émile",
                                      "file1", "File2", "file10", "zebra"}))
            << name(where);
        // Lexical order goes by bytes: capitals come before small letters, "file10" before
        // "zebra", and "Äpfel" and "Émile" last, because their first UTF-8 byte is above the ASCII
        // range.
        EXPECT_EQ(namesOf(context.fetch(FetchDescriptor<Mode>{
                      .sortBy = {SortDescriptor(K::name, TextComparator::lexical)}})),
                  (std::vector<std::string>{"Banana", "Emile", "File2", "apple", "banana", "file1",
                                            "file10", "zebra", "Äpfel", "Émile"}))
            << name(where);
        // Enabled modes by position, then by name: the custom-mode list order.
        EXPECT_EQ(namesOf(context.fetch(FetchDescriptor<Mode>{
                      .predicate = Predicate::equal(K::isEnabled, true),
                      .sortBy = {SortDescriptor(K::sortOrder), SortDescriptor(K::name)}})),
                  (std::vector<std::string>{"Äpfel", "banana", "Emile", "file10", "apple", "Banana",
                                            "Émile", "file1", "File2"}))
            << name(where);
    }
}

TEST(PagingTests, PagesCutTheSortedListWithOrWithoutPendingChanges) {
    using K = HistoryItem::Keys;
    ModelContainer container(testSchema(), ModelConfiguration::inMemory("Velto"));
    ModelContext context(container);
    for (int i = 0; i < 25; ++i) context.insert(HistoryItem::make("item " + std::to_string(i), i));
    context.save();
    FetchDescriptor<HistoryItem> newest{
        .sortBy = {SortDescriptor(K::timestamp, SortOrder::reverse)}};

    // Compares each page with a slice cut from the full list, which is fetched anew on each call,
    // so the same checks hold before and after the pending changes.
    auto checkPages = [&](const char* label) {
        auto all = context.fetch(newest);
        for (std::size_t size : {1u, 7u, 10u, 25u, 40u}) {
            // Goes one step beyond the end of the list: with 25 rows and size 1, offsets 25 and 26
            // are tried too and must give an empty page.
            for (std::size_t offset = 0; offset <= all.size() + 1; offset += size) {
                auto page = newest;
                page.fetchLimit = size;
                page.fetchOffset = offset;
                auto got = context.fetch(page);
                // Both ends are limited to the list's length. With 25 rows, size 7 and offset 21,
                // the slice is 21 to 25, or 4 rows; at offset 26 both ends are 25 and the slice is
                // empty.
                auto begin = std::min(offset, all.size()),
                     end = std::min(all.size(), offset + size);
                std::vector<std::shared_ptr<HistoryItem>> expected(
                    all.begin() + static_cast<long>(begin), all.begin() + static_cast<long>(end));
                // Compares pointers, so a page must hold the very objects of the full list in the
                // same order.
                EXPECT_EQ(got, expected) << label << " size " << size << " offset " << offset;
                // The count of a paged descriptor is the size of that page, not of the whole list.
                EXPECT_EQ(context.fetchCount(page), expected.size())
                    << label << " size " << size << " offset " << offset;
            }
        }
        auto offsetOnly = newest;
        offsetOnly.fetchOffset = 20;
        EXPECT_EQ(context.fetch(offsetOnly).size(), all.size() - 20) << label;
    };
    checkPages("saved");
    // Keeps the 25 objects from before the changes, so that single ones can be deleted or moved by
    // position below.
    auto first = context.fetch(newest);
    EXPECT_EQ(first.front()->text(), "item 24");
    EXPECT_EQ(first.back()->text(), "item 0");

    // Pending inserts, a pending delete and a changed sort key move rows between pages.
    context.insert(HistoryItem::make("new latest", 100));
    context.insert(HistoryItem::make("new middle", 12.5));
    // first[4] is "item 20", counted down from "item 24".
    context.deleteModel(first[4]);
    // Timestamp -5 is lower than any other, which sends "item 14" to the very end of the list.
    first[10]->set(K::timestamp, at(-5));
    checkPages("pending");
    auto pending = context.fetch(newest);
    // 25 saved rows plus 2 inserts less 1 delete.
    ASSERT_EQ(pending.size(), 26u);
    EXPECT_EQ(pending.front()->text(), "new latest");
    EXPECT_EQ(pending.back().get(), first[10].get());
}

// Consecutive pages continue after the previous page's last row rather than counting rows from
// the top: each must still be the slice of the whole list, under ties, NULL keys in either
// direction, collated text, several keys, a predicate, and writes between pages by this
// context, by another one, or by an outside tool (which also writes NULL into a required key).
TEST(PagingTests, ConsecutivePagesAreSlicesOfTheWholeListAcrossWrites) {
    using K = Sample::Keys;
    TempDir folder;
    const auto file = folder / "default.store";
    ModelContainer container(testSchema(), ModelConfiguration::file("Velto", file));
    ModelContext context(container);
    const char* words[] = {"Äpfel", "banana", "Emile", "file10", "apple", "Banana", "Émile",
                           "file1", "File2"};
    for (int i = 0; i < 40; ++i) {
        // Title words repeat after 9 rows and numbers after 13, so a pair would first come back
        // after 117 rows; with 40 rows each title is different and can stand for its row.
        auto s = Sample::make(std::string(words[i % 9]) + " " + std::to_string(i % 13), i % 4);
        // Five values over 40 rows give ties of 8, longer than either page size, so a page
        // boundary falls inside a group of equal keys.
        s->set(K::ratio, static_cast<double>(i % 5));
        // Each third row, starting with the first, is left without a score: 14 of the 40, enough
        // for the NULL rows to spread over several pages.
        if (i % 3 != 0) s->set(K::score, std::optional<double>(static_cast<double>(i % 6)));
        context.insert(s);
    }
    context.save();

    struct Case {
        const char* name;
        std::vector<SortDescriptor> sortBy;
        std::optional<Predicate> predicate;
    };
    const Case cases[] = {
        {"score newest", {SortDescriptor(K::score, SortOrder::reverse)}, std::nullopt},
        {"score oldest", {SortDescriptor(K::score)}, std::nullopt},
        {"ratio newest", {SortDescriptor(K::ratio, SortOrder::reverse)}, std::nullopt},
        {"count, title",
         {SortDescriptor(K::count), SortDescriptor(K::title, SortOrder::reverse)},
         std::nullopt},
        {"title bytes", {SortDescriptor(K::title, TextComparator::lexical, SortOrder::reverse)},
         std::nullopt},
        {"no keys", {}, std::nullopt},
        {"filtered", {SortDescriptor(K::ratio, SortOrder::reverse)},
         Predicate::greaterOrEqual(K::count, std::int64_t{2})},
    };
    // Shares the container but is a context of its own, so its saves reach the store without
    // passing through context.
    ModelContext other(container);
    RawDatabase raw(file);
    // Counts on through all cases and is not reset, so inserted titles stay unique and each raw
    // UPDATE names another Z_PK. The first case uses 1 to 4 for its inserts and then clears the
    // ratio of rows 5 and 6.
    int written = 0;
    // A write between two pages: pages fetched after it follow the list as it is then.
    const std::function<void()> writes[] = {
        [] {},
        [&] {
            context.insert(Sample::make("written here " + std::to_string(++written), 1));
            context.save();
        },
        [&] {
            other.insert(Sample::make("written elsewhere " + std::to_string(++written), 3));
            other.save();
        },
        [&] { raw.exec("UPDATE ZSAMPLE SET ZRATIO = NULL WHERE Z_PK = " + std::to_string(++written)); },
    };
    // The store is not reset between cases, so later ones page through the rows and NULL ratios
    // that earlier writes left behind.
    for (const auto& c : cases) {
        for (std::size_t w = 0; w < std::size(writes); ++w) {
            FetchDescriptor<Sample> whole{.predicate = c.predicate, .sortBy = c.sortBy};
            for (std::size_t size : {3u, 7u}) {
                std::size_t offset = 0;
                for (;; offset += size) {
                    // The write falls between the second and third page: for size 3, pages at
                    // offsets 0 and 3 are fetched first and the one at 6 comes after it.
                    if (offset == 2 * size) writes[w]();
                    auto page = whole;
                    page.fetchLimit = size;
                    page.fetchOffset = offset;
                    auto got = context.fetch(page);
                    // The yardstick has neither limit nor offset and is fetched again for each
                    // page, so it takes in the write as soon as it has happened.
                    auto all = context.fetch(whole);
                    const auto begin = std::min(offset, all.size());
                    const auto end = std::min(all.size(), offset + size);
                    // Both ends are limited to the list's length, so a page past the end is
                    // compared with an empty slice.
                    EXPECT_EQ(titles(got), titles({all.begin() + static_cast<long>(begin),
                                                   all.begin() + static_cast<long>(end)}))
                        << c.name << ", write " << w << ", size " << size << ", offset " << offset;
                    // A short page marks the end of the list. If the number of rows is a multiple
                    // of size, the loop runs once more and ends on an empty page.
                    if (got.size() < size) break;
                }
            }
        }
    }
}
