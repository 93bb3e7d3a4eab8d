#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/Velto/Features/History/HistoryFeatureFixture.h"

using namespace velto;
using namespace velto::testing;
using Order = core::HistorySortOrder;

namespace {

std::vector<std::string> tagsOf(const std::vector<HistoryFeature::Item>& items) {
    std::set<std::string> tags;
    for (const auto& item : items) tags.insert(item.tags.begin(), item.tags.end());
    return {tags.begin(), tags.end()};
}

}  // namespace

// ---- loading, paging and the query ----

// Two hundred and thirty stored items come in pages of 50 in the store's order; the short last
// page ends the paging and a further request starts nothing.
TEST_F(HistoryFeatureTest, PagesThroughEveryStoredItemInTheStoresOrder) {
    auto ids = seedHistory(*manager, 230, start,
                           [](std::size_t i) { return "note " + std::to_string(i); });
    std::reverse(ids.begin(), ids.end());  // newest first
    auto page = [&](int n) {
        auto end = std::min<std::size_t>(ids.size(), (n + 1) * 50);
        return entries({ids.begin() + n * 50, ids.begin() + end});
    };
    auto store = makeStore();
    store->send(Feature::loadHistory{}, [](State& s) {
        s.isLoading = true;
        s.queryGeneration = 1;
    });
    store->receive(Feature::historyLoaded{page(0), 1}, [&](State& s) {
        s.isLoading = false;
        s.items = page(0);
    });
    for (int n = 1; n <= 4; ++n) {
        store->send(Feature::loadMoreItems{}, [](State& s) { s.isLoadingMore = true; });
        store->receive(Feature::moreItemsLoaded{page(n), 1}, [&](State& s) {
            s.isLoadingMore = false;
            s.currentPage = n;
            s.items.append(page(n));
            s.hasMoreItems = n < 4;
        });
    }
    EXPECT_EQ(store->state().items, entries(ids));
    store->send(Feature::loadMoreItems{});
    store->finish();
}

// A view keeps a copy of each state it is shown: a further page, and an edit of a later entry,
// leave the entries the copy holds where they are instead of copying every loaded entry again,
// and the copy still reads as it was.
TEST_F(HistoryFeatureTest, AKeptStateSharesTheEntriesAPageOrAnEditLeaves) {
    auto ids = seedHistory(*manager, 80, start,
                           [](std::size_t i) { return "note " + std::to_string(i); });
    std::reverse(ids.begin(), ids.end());
    State loaded;
    loaded.items = entries({ids.begin(), ids.begin() + 50});
    loaded.queryGeneration = 1;
    auto store = makeStore(loaded);
    const State shown = store->state();
    store->send(Feature::loadMoreItems{}, [](State& s) { s.isLoadingMore = true; });
    store->receive(Feature::moreItemsLoaded{entries({ids.begin() + 50, ids.end()}), 1},
                   [&](State& s) {
                       s.isLoadingMore = false;
                       s.currentPage = 1;
                       s.hasMoreItems = false;
                       s.items.append(entries({ids.begin() + 50, ids.end()}));
                   });
    ASSERT_EQ(store->state().items.size(), 80u);
    EXPECT_EQ(shown.items.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(&shown.items[i], &store->state().items[i]) << i;

    const State scrolled = store->state();
    store->send(Feature::toggleFavorite{ids[60]});
    store->receive<Feature::itemUpdated>([&](State& s) { s.items.set(60, entry(ids[60])); });
    EXPECT_TRUE(store->state().items[60].isFavorite);
    EXPECT_FALSE(scrolled.items[60].isFavorite);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(&scrolled.items[i], &store->state().items[i]) << i;
    store->finish();
}

// Which items the first page holds for each query: search (case-insensitive, over text, model
// and tags; its text bound as it is, so LIKE's wildcards and quotes are plain characters), the
// favourites switch, the tag (exact) and each sort order.
TEST_F(HistoryFeatureTest, EachQueryLoadsTheItemsItNamesInItsOrder) {
    auto a = save("Alpha meeting", 1, 30);
    auto b = save("beta call", 2, 5);
    auto c = save("100% sure", 3, 12);
    auto d = save("snake_case name", 4, 60);
    auto e = save("it's fine", 5, 1);
    auto f = save("two  spaces", 6, 8);
    auto g = save("nospace", 7, 3);
    tag(a, "work"), tag(b, "Home"), tag(d, "work"), tag(d, "a");
    favourite(a), favourite(d);
    struct Row {
        const char* name;
        std::function<void(State&)> query;
        std::vector<rt::Uuid> expected;
    };
    const std::vector<Row> rows = {
        {"every item, newest first", [](State&) {}, {g, f, e, d, c, b, a}},
        {"oldest first", [](State& s) { s.sortOrder = Order::dateOldest; }, {a, b, c, d, e, f, g}},
        {"longest first", [](State& s) { s.sortOrder = Order::durationLongest; },
         {d, a, c, f, b, g, e}},
        {"shortest first", [](State& s) { s.sortOrder = Order::durationShortest; },
         {e, g, b, f, c, a, d}},
        {"search ignores case", [](State& s) { s.searchQuery = "ALPHA"; }, {a}},
        {"search finds a tag", [](State& s) { s.searchQuery = "home"; }, {b}},
        {"a percent sign is a character", [](State& s) { s.searchQuery = "%"; }, {c}},
        {"an underscore is a character", [](State& s) { s.searchQuery = "_"; }, {d}},
        {"a quote is a character", [](State& s) { s.searchQuery = "'s"; }, {e}},
        {"search of a blank ignores favourites and tag",
         [](State& s) {
             s.searchQuery = "  ";
             s.showFavoritesOnly = true;
             s.selectedTag = "work";
         },
         {f}},
        {"favourites", [](State& s) { s.showFavoritesOnly = true; }, {d, a}},
        {"favourites ignore the tag",
         [](State& s) {
             s.showFavoritesOnly = true;
             s.selectedTag = "Home";
         },
         {d, a}},
        {"tag", [](State& s) { s.selectedTag = "work"; }, {d, a}},
        {"tags match exactly", [](State& s) { s.selectedTag = "Work"; }, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        State initial;
        row.query(initial);
        auto store = makeStore(initial);
        store->send(Feature::loadHistory{}, [](State& s) {
            s.isLoading = true;
            s.queryGeneration = 1;
        });
        auto expected = entries(row.expected);
        store->receive(Feature::historyLoaded{expected, 1}, [&](State& s) {
            s.isLoading = false;
            s.items = expected;
            s.hasMoreItems = false;
            s.availableTags = tagsOf(expected);
        });
        store->finish();
    }
    EXPECT_EQ(tagsOf(entries({a, b, d})), (std::vector<std::string>{"Home", "a", "work"}));
}

// Each change of the query stores it and starts the first-page load again.
TEST_F(HistoryFeatureTest, EachQueryChangeReloadsFromTheFirstPage) {
    auto a = save("alpha", 1);
    core::HistoryFilter filter;
    filter.onlyEdited = true;
    struct Row {
        const char* name;
        Feature::Action change;
        std::function<void(State&)> stored;
        std::vector<rt::Uuid> expected;
    };
    const std::vector<Row> rows = {
        {"search", Feature::searchQueryChanged{"alp"}, [](State& s) { s.searchQuery = "alp"; },
         {a}},
        {"sort", Feature::sortOrderChanged{Order::dateOldest},
         [](State& s) { s.sortOrder = Order::dateOldest; }, {a}},
        {"tag", Feature::selectTag{std::string("x")}, [](State& s) { s.selectedTag = "x"; }, {}},
        {"favourites", Feature::toggleFavoritesOnly{}, [](State& s) { s.showFavoritesOnly = true; },
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto store = makeStore();
        store->send(row.change, row.stored);
        store->receive(Feature::loadHistory{}, [](State& s) {
            s.isLoading = true;
            s.queryGeneration = 1;
        });
        store->receive<Feature::historyLoaded>([&](State& s) {
            s.isLoading = false;
            s.hasMoreItems = false;
            s.items = entries(row.expected);
        });
        store->finish();
    }
}

// A page that arrives after the query changed belongs to the old query and is dropped; the new
// query can page at once.
TEST_F(HistoryFeatureTest, APageOfAnEarlierQueryIsDropped) {
    std::vector<rt::Uuid> ids;
    for (int i = 0; i < 60; ++i) ids.push_back(save(i % 2 ? "odd" : "even", i));
    std::reverse(ids.begin(), ids.end());
    State loaded;
    loaded.items = entries({ids.begin(), ids.begin() + 50});
    loaded.queryGeneration = 1;
    auto store = makeStore(loaded);
    store->send(Feature::loadMoreItems{}, [](State& s) { s.isLoadingMore = true; });
    std::vector<rt::Uuid> odd;
    for (const auto& id : ids)
        if (entry(id).text == "odd") odd.push_back(id);
    auto oddEntries = entries(odd);
    // The search comes before the second page's turn.
    store->send(Feature::searchQueryChanged{"odd"}, [](State& s) { s.searchQuery = "odd"; });
    store->receive(Feature::loadHistory{}, [](State& s) {
        s.isLoading = true;
        s.isLoadingMore = false;
        s.queryGeneration = 2;
    });
    store->receive<Feature::moreItemsLoaded>();  // the even and odd page of the old query
    store->receive(Feature::historyLoaded{oddEntries, 2}, [&](State& s) {
        s.isLoading = false;
        s.items = oddEntries;
        s.hasMoreItems = false;
    });
    EXPECT_EQ(store->state().items, oddEntries);
    store->finish();
}

// A long recording's words are megabytes of JSON in its row. The main thread's turn for a page
// runs the store's query and copies the rows; they are decoded outside it, and the page comes
// back to the main thread as a turn of its own, while the main thread has run nothing else.
TEST_F(HistoryFeatureTest, APagesRowsAreDecodedOutsideTheMainThreadsTurnThatReadsThem) {
    std::vector<core::TranscriptionSegment> words;
    for (int i = 0; i < 2000; ++i)
        words.push_back(
            {rt::Uuid::random(), "word" + std::to_string(i), i * 0.5, i * 0.5 + 0.4, 0.9});
    SaveTranscriptionRequest r;
    r.text = "a long recording";
    r.model = "Parakeet V2";
    r.duration = 1000;
    r.segments = words;
    const std::vector<Item> page{entry(manager->saveTranscription(r)->id())};
    ASSERT_EQ(page.front().segments, words);

    auto store = makeStore();
    auto& main = store->executor();
    // Waits, up to a bound, for the next closure posted to the main thread, without running it.
    const auto posted = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (main.empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return !main.empty();
    };
    store->send(Feature::loadHistory{}, [](State& s) {
        s.isLoading = true;
        s.queryGeneration = 1;
    });
    ASSERT_TRUE(posted());
    ASSERT_TRUE(main.runOne());  // the query and the copy of its rows
    EXPECT_TRUE(store->state().items.empty());
    EXPECT_TRUE(store->state().isLoading);
    ASSERT_TRUE(posted());  // the decoded page
    store->receive(Feature::historyLoaded{page, 1}, [&](State& s) {
        s.isLoading = false;
        s.hasMoreItems = false;
        s.items = page;
    });
    store->finish();
}

// Each reload decodes its page afresh. The list tells an unchanged entry from a changed one by
// sameAs, which takes the stored JSON columns an entry was decoded from for its words and
// speakers, so a long recording's words are not compared one by one on the main thread; every
// other field is compared, and entries not decoded from a row compare their words.
TEST_F(HistoryFeatureTest, AnEntryIsTheSameAsOneDecodedFromTheSameColumns) {
    std::vector<core::TranscriptionSegment> words;
    for (int i = 0; i < 50; ++i)
        words.push_back({rt::Uuid::random(), "word" + std::to_string(i), i * 0.5, i * 0.5 + 0.4, 0.9});
    SaveTranscriptionRequest r;
    r.text = "a recording";
    r.model = "Parakeet V2";
    r.duration = 25;
    r.segments = words;
    r.diarizationStatus = DiarizationStatus::ready;
    r.diarizedUtterances = std::vector<core::DiarizedUtterance>{
        {rt::Uuid::random(), "S1", 0, 25, "a recording", 0.9}};
    const auto id = manager->saveTranscription(r)->id();
    const Item shown = entry(id);

    const auto withWords = [&](std::vector<core::TranscriptionSegment> w) {
        auto row = manager->fetchItem(id);
        row->setSegments(w, now);
        manager->updateItem(row);
        return entry(id);
    };
    auto fewerWords = words;
    fewerWords.pop_back();
    auto renamedSpeaker = shown;
    renamedSpeaker.diarizedUtterances->front().speakerId = "S2";
    renamedSpeaker.storedWords = {};
    auto madeByHand = shown;
    madeByHand.storedWords = {};
    auto favourite = entry(id);
    favourite.isFavorite = true;
    // Words changed in memory behind the same stored columns: the columns stand for them.
    auto sameColumns = entry(id);
    sameColumns.segments->pop_back();

    struct Case {
        const char* what;
        Item other;
        bool same;
    };
    const std::vector<Case> cases{
        {"decoded again from the same row", entry(id), true},
        {"the same columns, its words not compared", sameColumns, true},
        {"made by hand with the same values", madeByHand, true},
        {"another field changed", favourite, false},
        {"made by hand with another speaker", renamedSpeaker, false},
        {"decoded after its words changed in the store", withWords(fewerWords), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shown.sameAs(c.other), c.same);
        EXPECT_EQ(c.other.sameAs(shown), c.same);
    }
    // Equality itself still compares every word.
    EXPECT_NE(shown, sameColumns);
    EXPECT_EQ(shown, madeByHand);
}

// A failed load shows the store's message and clears its own flag, so loading can go on.
TEST_F(HistoryFeatureTest, AFailedLoadClearsItsFlagAndShowsTheError) {
    for (int i = 0; i < 60; ++i) save("note", i);
    auto store = makeStore();
    spies->pageError = "disk gone";
    const std::string message = "Failed to fetch history items: disk gone";
    store->send(Feature::loadHistory{}, [](State& s) {
        s.isLoading = true;
        s.queryGeneration = 1;
    });
    store->receive(Feature::historyLoadFailed{message, true, 1}, [&](State& s) {
        s.isLoading = false;
        s.error = message;
    });
    store->send(Feature::loadMoreItems{}, [](State& s) { s.isLoadingMore = true; });
    store->receive(Feature::historyLoadFailed{message, false, 1},
                   [&](State& s) { s.isLoadingMore = false; });
    spies->pageError.reset();
    store->send(Feature::loadMoreItems{}, [](State& s) { s.isLoadingMore = true; });
    store->receive<Feature::moreItemsLoaded>([&](State& s) {
        s.isLoadingMore = false;
        s.currentPage = 1;
        s.hasMoreItems = false;
        s.items = entries({});
        auto rows = manager->fetchItemsPage(Order::dateNewest, 50, 50);
        for (auto& r : rows) s.items.push_back(HistoryFeature::Item::of(*r));
    });
    store->finish();
}

// ---- edits, deletion, copy ----

// Favourite and tag edits replace the list entry with the stored result; a failed edit leaves
// the state as it was and shows why; an unknown id sends nothing.
TEST_F(HistoryFeatureTest, EditsReplaceTheEntryWithWhatTheStoreSaved) {
    auto a = save("alpha", 1);
    auto b = save("beta", 2);
    State loaded;
    loaded.items = entries({b, a});
    {
        auto store = makeStore(loaded);
        store->send(Feature::toggleFavorite{a});
        store->receive<Feature::itemUpdated>([&](State& s) { s.items.set(1, entry(a)); });
        EXPECT_TRUE(store->state().items[1].isFavorite);
        store->send(Feature::addTag{b, "Work "});
        store->receive<Feature::itemUpdated>([&](State& s) { s.items.set(0, entry(b)); });
        EXPECT_EQ(store->state().items[0].tags, std::vector<std::string>{"Work "});
        store->send(Feature::removeTag{b, "Work "});
        store->receive<Feature::itemUpdated>([&](State& s) { s.items.set(0, entry(b)); });
        EXPECT_TRUE(store->state().items[0].tags.empty());
        store->send(Feature::toggleFavorite{rt::Uuid::random()});
        store->finish();
    }
    {
        spies->editError = "read-only";
        auto store = makeStore(loaded);
        store->send(Feature::toggleFavorite{b});
        store->receive(Feature::errorOccurred{"Failed to update history item: read-only"},
                       [](State& s) { s.error = "Failed to update history item: read-only"; });
        store->finish();
    }
}

// Deletion takes the items out at once and from the store; a refused deletion brings them back
// with the message.
TEST_F(HistoryFeatureTest, DeletionRemovesAtOnceAndAFailureReloads) {
    auto a = save("alpha", 1);
    auto b = save("beta", 2);
    auto c = save("gamma", 3);
    State loaded;
    loaded.items = entries({c, b, a});
    loaded.selectedItemId = b;
    loaded.queryGeneration = 1;
    {
        auto store = makeStore(loaded);
        store->send(Feature::deleteItem{b}, [&](State& s) {
            s.items = entries({c, a});
            s.selectedItemId.reset();
        });
        store->receive(Feature::itemDeleted{b});
        store->send(Feature::deleteItems{{a, c}}, [](State& s) { s.items.clear(); });
        store->receive(Feature::itemsDeleted{{a, c}});
        store->finish();
        EXPECT_EQ(manager->fetchAllItems(Order::dateNewest).size(), 0u);
    }
    a = save("alpha", 1);
    loaded.items = entries({a});
    {
        spies->editError = "locked";
        auto store = makeStore(loaded);
        store->send(Feature::deleteAllItems{}, [](State& s) {
            s.items.clear();
            s.selectedItemId.reset();
        });
        store->receive(Feature::loadHistory{}, [](State& s) {
            s.isLoading = true;
            s.queryGeneration = 2;
        });
        // The reload runs beside the deletion's effect, which goes on to say why: the two
        // arrive in either order.
        store->exhaustivity = rt::Exhaustivity::off;
        store->receive(Feature::errorOccurred{"Failed to update history item: locked"},
                       [](State& s) { s.error = "Failed to update history item: locked"; });
        store->skipReceivedActions();
        State want = loaded;
        want.items = entries({a});
        want.selectedItemId.reset();
        want.error = "Failed to update history item: locked";
        want.queryGeneration = 2;
        want.hasMoreItems = false;
        EXPECT_EQ(store->state(), want);
        store->finish();
    }
}

TEST_F(HistoryFeatureTest, SelectionCopyAndErrors) {
    auto a = save("alpha\ntext", 1);
    State loaded;
    loaded.items = entries({a});
    auto store = makeStore(loaded);
    store->send(Feature::itemTapped{a}, [&](State& s) { s.selectedItemId = a; });
    store->send(Feature::itemTapped{a});
    store->send(Feature::selectItem{std::nullopt}, [](State& s) { s.selectedItemId.reset(); });
    store->send(Feature::binding{Feature::BindableField::searchQuery, std::string("al")},
                [](State& s) { s.searchQuery = "al"; });
    store->send(Feature::copyText{a});
    store->send(Feature::copyText{rt::Uuid::random()});
    store->send(Feature::shareItem{a});
    store->send(Feature::exportSucceeded{});
    store->send(Feature::errorOccurred{"one"}, [](State& s) { s.error = "one"; });
    store->send(Feature::errorOccurred{"two"}, [](State& s) { s.error = "two"; });
    store->send(Feature::dismissError{}, [](State& s) { s.error.reset(); });
    store->finish();
    EXPECT_EQ(spies->all(), std::vector<HistoryCall>{call::copy{"alpha\ntext"}});
}

// A filter narrows every load it names, together with the search, the favourites or the tag,
// and its change reloads the list.
TEST_F(HistoryFeatureTest, TheFilterNarrowsTheLoads) {
    auto store = makeStore();
    start = store->clock().wallNow();
    auto day = 86400.0;
    auto put = [&](std::string text, double age, core::ModelProvider provider, std::string language,
                   double duration, std::optional<std::string> audio, bool edited) {
        SaveTranscriptionRequest r;
        r.text = std::move(text);
        r.model = "Model";
        r.modelId = "local/parakeet-tdt-0.6b-v2";
        r.provider = provider;
        r.language = std::move(language);
        r.duration = duration;
        r.audioFilePath = std::move(audio);
        r.wasEdited = edited;
        if (edited) r.originalText = "before";
        now = start.addingTimeInterval(-age);
        return manager->saveTranscription(r)->id();
    };
    using P = core::ModelProvider;
    auto a = put("first note", 10 * day, P::parakeet, "en", 5, recording("a.wav"), false);
    auto b = put("second note", 3600, P::cloud, "de", 50, std::nullopt, true);
    auto c = put("third note", 2 * day, P::parakeet, "de", 120, recording("c.wav"), false);
    auto d = put("old note", 40 * day, P::parakeet, "en", 1, std::nullopt, false);
    favourite(c);
    using F = core::HistoryFilter;
    struct Row {
        const char* name;
        std::function<void(F&)> filter;
        std::function<void(State&)> query;
        std::vector<rt::Uuid> expected;
    };
    auto none = [](State&) {};
    const std::vector<Row> rows = {
        {"provider", [](F& f) { f.providers = {"cloud"}; }, none, {b}},
        {"language", [](F& f) { f.languages = {"de"}; }, none, {b, c}},
        {"shortest duration", [](F& f) { f.minDuration = 10; }, none, {b, c}},
        {"duration span", [](F& f) { f.minDuration = 2, f.maxDuration = 60; }, none, {b, a}},
        {"with a recording", [](F& f) { f.onlyWithAudio = true; }, none, {c, a}},
        {"edited", [](F& f) { f.onlyEdited = true; }, none, {b}},
        {"last 30 days", [](F& f) { f.dateRange = F::DateRange::last30Days; }, none, {b, c, a}},
        {"with a search", [](F& f) { f.languages = {"de"}; },
         [](State& s) { s.searchQuery = "THIRD"; }, {c}},
        {"with favourites", [](F& f) { f.languages = {"de"}; },
         [](State& s) { s.showFavoritesOnly = true; }, {c}},
        {"with a tag", [](F& f) { f.languages = {"en"}; },
         [](State& s) { s.selectedTag = "kept"; }, {d}},
    };
    tag(d, "kept");
    tag(b, "kept");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        State initial;
        row.query(initial);
        auto s = makeStore(initial);
        F filter;
        row.filter(filter);
        s->send(Feature::filterChanged{filter}, [&](State& st) { st.filter = filter; });
        s->receive(Feature::loadHistory{}, [](State& st) {
            st.isLoading = true;
            st.queryGeneration = 1;
        });
        auto expected = entries(row.expected);
        s->receive(Feature::historyLoaded{expected, 1}, [&](State& st) {
            st.isLoading = false;
            st.items = expected;
            st.hasMoreItems = false;
            st.availableTags = tagsOf(expected);
        });
        s->finish();
    }
    store->finish();
}
