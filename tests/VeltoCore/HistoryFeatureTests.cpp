/*
 * Exercises the history feature at two levels. The first tests call the value helpers directly:
 * converting stored entries to list items, searching, grouping by local day, and formatting titles
 * and times. The later ones drive the reducer through a test store, where the closure given with
 * an action turns the previous state into the one expected after it. Host calls go to spies that
 * write to one shared log and answer from a shared set of entries, so a test fills the answers
 * before the action that loads them and reads the log once the effects have run. The last test
 * calls the reducer without a store, to check when the item list is shared between copies of the
 * state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

#include "VeltoCore/Features/History/HistoryFeature.h"
#include "runtime/TestStore.h"
#include "tests/VeltoCore/FeatureTestSupport.h"

using namespace velto;
using namespace velto::core;
using namespace velto::core::testing;
using History = HistoryFeature;

namespace {

// 2026-03-10 12:00:00 UTC
constexpr double noonMarch10 = 1'773'144'000;

// Fields not set here keep their defaults, so two entries built with the same arguments compare
// equal. The default duration of 3 is positive and therefore survives conversion to a list item.
HistoryItemData entry(int n, std::string text, double at = noonMarch10, double duration = 3) {
    HistoryItemData d;
    d.id = uuid(n);
    d.text = std::move(text);
    d.timestamp = rt::Date::fromTimeIntervalSince1970(at);
    d.modelName = "parakeet-tdt-0.6b-v2";
    d.modelProvider = "parakeet";
    d.duration = duration;
    d.language = "en";
    return d;
}

// Goes through the same conversion from entry to item that the value tests check, so an expected
// item equals the one the reducer makes from the matching entry().
History::HistoryItem item(int n, std::string text, double at = noonMarch10) {
    return History::HistoryItem::from(entry(n, std::move(text), at));
}

History::State withItems(std::vector<History::HistoryItem> items) {
    History::State s;
    s.items = std::move(items);
    return s;
}

// On 10 March 2026 New York is four hours behind UTC, so instants between 00:00 and 04:00 UTC fall
// on different days in the two environments.
const CalendarEnvironment utc{"en_US", "UTC"};
const CalendarEnvironment newYork{"en_US", "America/New_York"};

// ---- values ----

TEST(HistoryFeatureValues, LoadedEntriesKeepTheirFieldsAndOnlyPositiveDurations) {
    struct Case {
        double duration;
        std::optional<std::string> shown;
    };
    // A duration is kept only when it is above zero, which NaN is not. The fraction is cut and
    // minutes never roll over into hours: 3725 s is 62 * 60 + 5, shown as "62:05". Infinity is
    // capped at the largest signed 64-bit integer, 9223372036854775807, which is
    // 153722867280912930 minutes and 7 seconds.
    const Case cases[] = {{0, std::nullopt},
                          {-4, std::nullopt},
                          {std::nan(""), std::nullopt},
                          {0.5, "0:00"},
                          {5.9, "0:05"},
                          {125, "2:05"},
                          {3725, "62:05"},
                          {std::numeric_limits<double>::infinity(), "153722867280912930:07"}};
    for (const auto& c : cases) {
        auto data = entry(1, "hello", noonMarch10, c.duration);
        data.isFavorite = true;
        auto i = History::HistoryItem::from(data);
        EXPECT_EQ(i.id, data.id);
        EXPECT_EQ(i.createdAt, data.timestamp);
        EXPECT_EQ(i.modelProvider, "parakeet");
        EXPECT_EQ(i.language, std::optional<std::string>("en"));
        EXPECT_TRUE(i.isFavorite);
        // Presence is checked apart from the text because 0.5 is shown as "0:00": a short
        // recording still has a duration, while one of zero has none.
        EXPECT_EQ(i.duration.has_value(), c.shown.has_value()) << c.duration;
        EXPECT_EQ(i.formattedDuration(), c.shown) << c.duration;
    }
}

TEST(HistoryFeatureValues, SearchIgnoresBlankItemsAndFoldsCaseInTheLocale) {
    struct Case {
        const char* locale;
        const char* text;
        const char* query;
        bool found;
    };
    // Folding can change the length of the text: "ß" matches "SS". It also depends on the
    // language: in Turkish "İ" folds to a plain "i", while elsewhere it becomes "i" plus a
    // combining dot, so the same text and query give different answers under tr_TR and en_US.
    const Case cases[] = {
        {"en_US", "Meeting notes for friday", "FRIDAY", true},
        {"en_US", "Meeting notes for friday", "friday ", false},  // the query is not trimmed
        {"en_US", "Meeting notes for friday", "s f", true},
        {"en_US", "Meeting notes for friday", "model", false},  // only the text is searched
        {"de_DE", "Die Straße ist nass", "STRASSE", true},
        {"tr_TR", "İSTANBUL toplantısı", "istanbul", true},
        {"en_US", "İSTANBUL toplantısı", "istanbul", false},
        {"en_US", "anything", "", true},
    };
    for (const auto& c : cases) {
        // Items 2 and 3 are blank and must never be found. The empty query shows this best: it
        // matches everything else, yet the result is 1 and not 3.
        auto s = withItems({item(1, c.text), item(2, " \n\t "), item(3, "")});
        s.searchQuery = c.query;
        auto found = s.filteredItems(CalendarEnvironment{c.locale, "UTC"});
        const std::size_t expected = c.found ? 1 : 0;
        EXPECT_EQ(found.size(), expected)
            << c.locale << " '" << c.text << "' / '" << c.query << "'";
    }
}

TEST(HistoryFeatureValues, GroupsFollowTheLocalDayNewestFirst) {
    // 23:59 and 00:01 New York time, on two days; an earlier item of the second day.
    const double lateMarch9 = 1'773'115'140;    // 2026-03-10 03:59 UTC = 23:59 EDT on 9 March
    const double earlyMarch10 = 1'773'115'260;  // 2026-03-10 04:01 UTC = 00:01 EDT on 10 March
    // The items are given oldest first, so the expected newest-first order can't come from the
    // input order. Item 4 holds only spaces and must not add a third entry to the 10 March group.
    auto s = withItems({item(1, "late", lateMarch9), item(2, "early", earlyMarch10),
                        item(3, "noon", noonMarch10), item(4, "   ", noonMarch10)});
    // 13:00 UTC is 09:00 in New York on 10 March, which makes the later group "Today" and the one
    // before it "Yesterday".
    const auto now = rt::Date::fromTimeIntervalSince1970(noonMarch10 + 3600);

    auto groups = s.groupedItems(newYork);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].title(now, newYork), "Today");
    ASSERT_EQ(groups[0].items.size(), 2u);
    EXPECT_EQ(groups[0].items[0].text, "noon");
    EXPECT_EQ(groups[0].items[1].text, "early");
    EXPECT_EQ(groups[1].title(now, newYork), "Yesterday");
    EXPECT_EQ(groups[1].items[0].text, "late");
    // A group's date is the local midnight that begins its day, not the time of one of its items.
    // Taking 23 h 59 min from 23:59 on 9 March gives 00:00 EDT, which is 04:00 UTC.
    EXPECT_EQ(groups[1].date,
              rt::Date::fromTimeIntervalSince1970(lateMarch9 - (23 * 3600 + 59 * 60)));

    // In UTC all three are one day.
    EXPECT_EQ(s.groupedItems(utc).size(), 1u);
    EXPECT_TRUE(withItems({}).groupedItems(utc).empty());
}

TEST(HistoryFeatureValues, TitlesAndTimesUseTheLocaleAndTimeZone) {
    const auto now = rt::Date::fromTimeIntervalSince1970(noonMarch10);
    // Five days back is neither today nor yesterday, so the title falls through to the written
    // date.
    History::DateGroup older{rt::Date::fromTimeIntervalSince1970(noonMarch10 - 5 * 86400), {}};
    EXPECT_EQ(older.title(now, utc), "Mar 5, 2026");
    // The locale supplies the month name, but the order of month, day and year stays the same as
    // in English.
    EXPECT_EQ(older.title(now, CalendarEnvironment{"fr_FR", "UTC"}), "mars 5, 2026");

    auto i = item(1, "x", noonMarch10 + 7 * 60);  // 12:07 UTC
    EXPECT_EQ(i.formattedTime(utc), "12:07 PM");
    EXPECT_EQ(i.formattedTime(newYork), "8:07 AM");
}

TEST(HistoryFeatureValues, TheFormsWithoutArgumentsReadTheInjectedEnvironmentAndNow) {
    rt::DependencyValues deps(rt::DependencyContext::test);
    // Both values are needed: the calendar decides the day and the clock time, and the injected
    // now decides whether that day is "Today". Without the fixed now the title would change with
    // the day the test runs.
    deps.set<CalendarEnvironmentKey>(newYork);
    deps.set<rt::DateKey>([] { return rt::Date::fromTimeIntervalSince1970(noonMarch10); });
    auto s = withItems({item(1, "x", noonMarch10 + 7 * 60)});
    // The overrides are read inside this closure, so the calls without arguments have to be made
    // here and not after it returns.
    rt::DependencyValues::withValues(deps, [&] {
        auto groups = s.groupedItems();
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].title(), "Today");
        EXPECT_EQ(groups[0].items[0].formattedTime(), "8:07 AM");
    });
}

// ---- reducer ----

struct HistoryFeatureTests : ::testing::Test {
    // GoogleTest builds a new fixture for each test, so the log and the answers start empty every
    // time.
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    std::shared_ptr<HistoryAnswers> answers = std::make_shared<HistoryAnswers>();
    std::function<void(rt::DependencyValues&)> deps() {
        // The closure copies the shared pointers instead of capturing the fixture. The spies
        // therefore write to the same log the test reads, and they keep it alive as long as the
        // store holds them.
        return [log = log, answers = answers](rt::DependencyValues& d) {
            d.set<HistoryGateway>(spyHistory(log, answers));
            d.set<ClipboardGateway>(spyClipboard(log));
        };
    }
};

TEST_F(HistoryFeatureTests, AppearingLoadsAndALoadRefreshesOrClosesTheDetail) {
    answers->load = {entry(1, "first, edited"), entry(2, "second")};
    auto start = withItems({item(1, "first"), item(3, "third")});
    // The open detail is a copy of the item, not a reference into the list, so a load has to
    // replace it as well. Here it still says "first" until the edited entry arrives.
    start.detailItem = start.items[0];
    rt::TestStore<History> store(start, deps());
    store.send(History::onAppear{}, [](auto& s) { s.isLoading = true; });
    // The list is replaced, not merged: item 3 is absent from the answer and disappears. The
    // detail is matched by id and takes the new text.
    store.receive(History::historyLoaded{answers->load}, [&](auto& s) {
        s.items = {item(1, "first, edited"), item(2, "second")};
        s.detailItem = s.items[0];
        s.isLoading = false;
    });
    store.send(History::itemTapped{uuid(2)}, [](auto& s) { s.detailItem = s.items[1]; });
    // Item 2 is open but missing from this load, so the detail closes. The action is sent by hand,
    // which is why the log below holds a single "load".
    store.send(History::historyLoaded{{entry(1, "only")}}, [](auto& s) {
        s.items = {item(1, "only")};
        s.detailItem.reset();
    });
    store.finish();
    EXPECT_EQ(log->calls(), std::vector<std::string>{"load"});
}

TEST_F(HistoryFeatureTests, SelectionModeTurnsTapsIntoSelection) {
    auto start = withItems({item(1, "a"), item(2, "b"), item(3, "c"), item(4, "  ")});
    start.detailItem = start.items[0];
    rt::TestStore<History> store(start, deps());
    // Selecting works outside selection mode and does not switch it on. Item 4 is blank, so it
    // isn't part of the selection.
    store.send(History::selectAll{}, [](auto& s) {
        s.selectedItemIds = {uuid(1), uuid(2), uuid(3)};
    });
    // A long press starts afresh: the three ids chosen before are replaced by the pressed one, not
    // added to.
    store.send(History::itemLongPressed{uuid(2)}, [](auto& s) {
        s.isSelectionMode = true;
        s.selectedItemIds = {uuid(2)};
    });
    // In selection mode a tap changes nothing itself but sends a second action that toggles the
    // id. The selection goes from {2} to {2, 3} here, and to {3} after the next tap.
    store.send(History::itemTapped{uuid(3)});  // the detail stays as it was
    store.receive(History::toggleItemSelection{uuid(3)},
                  [](auto& s) { s.selectedItemIds.insert(uuid(3)); });
    store.send(History::itemTapped{uuid(2)});
    store.receive(History::toggleItemSelection{uuid(2)},
                  [](auto& s) { s.selectedItemIds.erase(uuid(2)); });
    // Leaving the mode drops whatever is still selected, here item 3.
    store.send(History::toggleSelectionMode{}, [](auto& s) {
        s.isSelectionMode = false;
        s.selectedItemIds.clear();
    });
    // Outside selection mode a selection made by selectAll survives entering the mode.
    store.send(History::selectAll{}, [](auto& s) {
        s.selectedItemIds = {uuid(1), uuid(2), uuid(3)};
    });
    store.send(History::toggleSelectionMode{}, [](auto& s) { s.isSelectionMode = true; });
    // Clearing the selection does not leave selection mode; only the ids go.
    store.send(History::deselectAll{}, [](auto& s) { s.selectedItemIds.clear(); });
    store.finish();
    EXPECT_TRUE(log->calls().empty());
}

TEST_F(HistoryFeatureTests, DeletionsApplyAtOnceAndCallTheHost) {
    auto start = withItems({item(1, "a"), item(2, "b"), item(3, "c")});
    start.detailItem = start.items[0];
    start.isSelectionMode = true;
    start.selectedItemIds = {uuid(3), uuid(1)};
    rt::TestStore<History> store(start, deps());
    // Item 2 is neither selected nor shown, so the selection, the mode and the detail must come
    // through unchanged.
    store.send(History::deleteItem{uuid(2)}, [](auto& s) { s.items = {s.items[0], s.items[2]}; });
    // The selection holds items 1 and 3, the whole remaining list. Item 1 is also the open one, so
    // the detail closes along with the mode.
    store.send(History::deleteSelectedTapped{}, [](auto& s) {
        s.items.clear();
        s.selectedItemIds.clear();
        s.isSelectionMode = false;
        s.detailItem.reset();
    });
    store.send(History::deleteSelectedTapped{});  // an empty selection still asks the host
    store.finish();
    auto calls = log->calls();
    // The host calls come from separate actions, and sorting keeps the check independent of the
    // order in which their effects ran. "(" sorts before "M", so "delete(" comes before
    // "deleteMany(".
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "delete(" + idText(uuid(2)) + ")", "deleteMany()",
                         "deleteMany(" + idText(uuid(1)) + ", " + idText(uuid(3)) + ")"}));
}

TEST_F(HistoryFeatureTests, DeletingTheShownItemClosesTheDetail) {
    auto start = withItems({item(1, "a"), item(2, "b")});
    start.detailItem = start.items[1];
    rt::TestStore<History> store(start, deps());
    // The detail shows item 2, so removing item 1 must leave it open although the open item's
    // index in the list changes.
    store.send(History::deleteItem{uuid(1)}, [](auto& s) { s.items = {s.items[1]}; });
    store.send(History::deleteItem{uuid(2)}, [](auto& s) {
        s.items.clear();
        s.detailItem.reset();
    });
}

TEST_F(HistoryFeatureTests, FavouritesFlipInTheListOnlyAndCopyNeedsAnItem) {
    auto start = withItems({item(1, "copy me")});
    start.detailItem = start.items[0];
    rt::TestStore<History> store(start, deps());
    // The open detail is a separate copy of the item and keeps its old flag; a closure that
    // changed it too would not match.
    store.send(History::toggleFavorite{uuid(1)}, [](auto& s) { s.items[0].isFavorite = true; });
    store.send(History::toggleFavorite{uuid(9)});  // unknown: still asked
    store.send(History::copyItem{uuid(9)});        // unknown: nothing to copy
    store.send(History::copyItem{uuid(1)});
    store.finish();
    auto calls = log->calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"copyText(copy me)",
                                               "toggleFavorite(" + idText(uuid(1)) + ")",
                                               "toggleFavorite(" + idText(uuid(9)) + ")"}));
}

TEST_F(HistoryFeatureTests, RefreshSyncsThenLoadsThenReportsCompletion) {
    answers->load = {entry(5, "from the cloud")};
    rt::TestStore<History> store(History::State{}, deps());
    // The syncing flag is cleared by the arrival of the loaded list, not by the completion action
    // that follows it, which changes no state.
    store.send(History::refreshTapped{}, [](auto& s) { s.isSyncing = true; });
    store.receive(History::historyLoaded{answers->load}, [](auto& s) {
        s.items = {item(5, "from the cloud")};
        s.isSyncing = false;
    });
    store.receive(History::syncCompleted{});
    // Compared without sorting, because the order is the point here: loading before the sync had
    // run could miss what it brought in.
    EXPECT_EQ(log->calls(), (std::vector<std::string>{"syncToCloudIfPossible", "load"}));
}

TEST_F(HistoryFeatureTests, ClearingFromSettingsEndsEverything) {
    auto start = withItems({item(1, "a"), item(2, "b")});
    start.detailItem = start.items[0];
    start.isSelectionMode = true;
    start.selectedItemIds = {uuid(2)};
    rt::TestStore<History> store(start, deps());
    store.send(History::clearAllRequestedFromSettings{}, [](auto& s) {
        s.items.clear();
        s.detailItem.reset();
        s.selectedItemIds.clear();
        s.isSelectionMode = false;
    });
    // With no detail open, dismissing it is accepted and changes nothing.
    store.send(History::detailDismissed{});
    store.finish();
    EXPECT_EQ(log->calls(), std::vector<std::string>{"clearAll"});
}

TEST_F(HistoryFeatureTests, SelectAllSearchesInTheStoresLocale) {
    auto start = withItems({item(1, "İSTANBUL toplantısı"), item(2, "Ankara")});
    start.searchQuery = "istanbul";
    // Keeps the spies from deps() and adds a Turkish calendar environment. Under en_US "istanbul"
    // would not match the first item, and the selection would stay empty.
    rt::TestStore<History> store(start, [&](rt::DependencyValues& d) {
        deps()(d);
        d.set<CalendarEnvironmentKey>(CalendarEnvironment{"tr_TR", "Europe/Istanbul"});
    });
    store.send(History::selectAll{}, [](auto& s) { s.selectedItemIds = {uuid(1)}; });
}

// The whole history is loaded at once, and a store keeps a copy of its state for its observers
// that it compares after every action. An action that leaves the list alone leaves it shared
// with that copy, so neither copying nor comparing the state reads its entries; an edit of one
// entry changes the state's list and never the copy's.
TEST_F(HistoryFeatureTests, ActionsThatLeaveTheListAloneKeepItSharedWithCopies) {
    const History feature;
    History::State state;
    (void)feature.reduce(state, History::historyLoaded{{entry(1, "a"), entry(2, "b"), entry(3, "c")}});
    // Several of these do change the state, such as the query, the selection or the detail. The
    // ones that name uuid(9) look for an item that isn't there and must not touch the list while
    // failing to find it.
    const History::Action leaveItAlone[] = {
        History::searchQueryChanged{"b"}, History::itemTapped{uuid(2)},
        History::itemLongPressed{uuid(1)}, History::toggleItemSelection{uuid(3)},
        History::selectAll{},             History::deselectAll{},
        History::toggleSelectionMode{},   History::detailDismissed{},
        History::syncCompleted{},         History::deleteItem{uuid(9)},
        History::copyItem{uuid(1)},       History::toggleFavorite{uuid(9)},
    };
    // Reads go through a const view, since mutable access to a list that copies on write could
    // itself separate it from the copy and spoil the check.
    const auto& list = std::as_const(state).items;
    for (const auto& action : leaveItAlone) {
        // Taken anew before each action, so a failure points at the one action that broke the
        // sharing.
        const History::State copy = state;
        (void)feature.reduce(state, action);
        ASSERT_EQ(list.size(), 3u);
        // Equal addresses of the first entry mean both states use the same storage; comparing
        // values would also pass for a list that had been copied.
        EXPECT_EQ(&list[0], &copy.items[0]) << "action " << action.index() << " copied the list";
    }

    // Shares its list with the state until the first edit below, which has to give the state its
    // own list and leave this one as it was.
    const History::State beforeEdits = state;
    (void)feature.reduce(state, History::toggleFavorite{uuid(2)});
    EXPECT_TRUE(list[1].isFavorite);
    EXPECT_FALSE(beforeEdits.items[1].isFavorite);
    (void)feature.reduce(state, History::deleteItem{uuid(1)});
    ASSERT_EQ(list.size(), 2u);
    // Deleting "a" moves "b" to the front, while the older copy still holds three entries.
    EXPECT_EQ(list[0].text, "b");
    EXPECT_EQ(beforeEdits.items.size(), 3u);
    EXPECT_FALSE(state == beforeEdits);
}

}  // namespace
