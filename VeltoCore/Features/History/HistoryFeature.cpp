/*
 * Keeps the history list and derives what the screen shows from it: items filtered by a search,
 * grouped by calendar day and labelled with localized dates. The reducer changes the state at once
 * and leaves loading, deleting, syncing and clipboard work to effects that call the gateways.
 * Loading and refreshing come back as historyLoaded, which replaces the whole list. Day
 * boundaries, formats and case folding depend on the calendar environment, which callers can pass
 * in or leave to the current one.
 */
#include "VeltoCore/Features/History/HistoryFeature.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "VeltoCore/Support/IcuCalendar.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"
#include "runtime/Text.h"

namespace velto::core {
namespace {

// Case folding as the locale does it: Turkic languages fold the dotted and dotless i apart.
icu::UnicodeString folded(const std::string& s, const icu::Locale& locale) {
    auto u = icu::UnicodeString::fromUTF8(s);
    std::string lang = locale.getLanguage();
    u.foldCase(lang == "tr" || lang == "az" ? U_FOLD_CASE_EXCLUDE_SPECIAL_I : U_FOLD_CASE_DEFAULT);
    return u;
}

// Gives midnight of the day holding t in the calendar's time zone, or t itself if ICU reports an
// error. The calendar is left set to that midnight, so callers must set its time again before
// using it for something else.
UDate startOfDay(icu::Calendar& cal, UDate t) {
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(t, status);
    cal.set(UCAL_HOUR_OF_DAY, 0);
    cal.set(UCAL_MINUTE, 0);
    cal.set(UCAL_SECOND, 0);
    cal.set(UCAL_MILLISECOND, 0);
    UDate out = cal.getTime(status);
    return U_SUCCESS(status) ? out : t;
}

// Formats in the environment's locale and time zone, and gives an empty string when the formatter
// cannot be created.
std::string format(rt::Date date, const char* pattern, const CalendarEnvironment& env) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString(pattern), icu_support::makeLocale(env),
                                    status);
    if (U_FAILURE(status)) return {};
    // The formatter takes ownership of the zone, so it must not be deleted here. ICU answers an
    // unknown identifier with a zone that behaves as GMT.
    formatter.adoptTimeZone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(env.timeZoneIdentifier)));
    icu::UnicodeString out;
    formatter.format(icu_support::toUDate(date), out);
    std::string s;
    out.toUTF8String(s);
    return s;
}

// Keeps the list as it is, shared with the state's copies, when nothing goes.
void removeItems(rt::SharedVector<HistoryFeature::HistoryItem>& items, const auto& shouldRemove) {
    auto goes = [&](const HistoryFeature::HistoryItem& i) { return shouldRemove(i.id); };
    // The check comes first because assigning a new list, even an equal one, would end the
    // sharing.
    if (std::none_of(items.begin(), items.end(), goes)) return;
    std::vector<HistoryFeature::HistoryItem> kept;
    kept.reserve(items.size());
    std::remove_copy_if(items.begin(), items.end(), std::back_inserter(kept), goes);
    items = std::move(kept);
}

}  // namespace

HistoryFeature::HistoryItem HistoryFeature::HistoryItem::from(const HistoryItemData& data) {
    HistoryItem item;
    item.id = data.id;
    item.text = data.text;
    item.createdAt = data.timestamp;
    item.modelName = data.modelName;
    item.modelProvider = data.modelProvider;
    // Zero, negative and NaN lengths leave the duration unset, and formattedDuration() then has
    // nothing to show.
    if (data.duration > 0) item.duration = data.duration;  // NaN is not > 0
    item.language = data.language;
    item.isFavorite = data.isFavorite;
    return item;
}

std::string HistoryFeature::HistoryItem::formattedTime(const CalendarEnvironment& env) const {
    // In an English locale 15:05 reads "3:05 PM".
    return format(createdAt, "h:mm a", env);
}

std::string HistoryFeature::HistoryItem::formattedTime() const {
    return formattedTime(currentCalendarEnvironment());
}

std::optional<std::string> HistoryFeature::HistoryItem::formattedDuration() const {
    if (!duration) return std::nullopt;
    // Lengths beyond a signed 64-bit count of seconds never come from a recording; saturate.
    constexpr double limit = 9.2e18;
    // Converting a double outside the integer's range is undefined, so the limit sits just below
    // 2^63, about 9.22e18. Fractions are cut off: 125.9 becomes 125.
    std::int64_t seconds = *duration >= limit ? std::numeric_limits<std::int64_t>::max()
                                              : static_cast<std::int64_t>(*duration);
    char buffer[48];
    // Minutes are not split into hours: 125 seconds give "2:05" and 3725 give "62:05". Even the
    // saturated value needs 18 digits for the minutes, well within the buffer.
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return std::string(buffer);
}

// Compares midnights rather than timestamps, so an item from 23:59 counts as yesterday two minutes
// later. Other days, future ones included, get a written date, as does every date when no calendar
// can be made.
std::string HistoryFeature::DateGroup::title(rt::Date now, const CalendarEnvironment& env) const {
    auto cal = icu_support::makeCalendar(env);
    if (cal) {
        UDate day = startOfDay(*cal, icu_support::toUDate(date));
        UDate today = startOfDay(*cal, icu_support::toUDate(now));
        if (day == today) return "Today";
        UErrorCode status = U_ZERO_ERROR;
        cal->setTime(today, status);
        // Steps back one calendar day instead of 24 hours, since a day with a clock change can
        // last 23 or 25. The result is cut to midnight again before the comparison.
        cal->add(UCAL_DATE, -1, status);
        UDate yesterday = startOfDay(*cal, cal->getTime(status));
        if (U_SUCCESS(status) && day == yesterday) return "Yesterday";
    }
    return format(date, "MMM d, yyyy", env);
}

std::string HistoryFeature::DateGroup::title() const {
    return title(currentDate(), currentCalendarEnvironment());
}

// Returns copies in list order. Items whose text is blank are dropped even without a search; the
// rest must contain the folded query as a substring.
std::vector<HistoryFeature::HistoryItem> HistoryFeature::State::filteredItems(
    const CalendarEnvironment& env) const {
    std::vector<HistoryItem> out;
    const auto locale = icu_support::makeLocale(env);
    std::optional<icu::UnicodeString> query;
    // The query is folded once, before the loop. It is not trimmed, so spaces typed around a word
    // must match too.
    if (!searchQuery.empty()) query = folded(searchQuery, locale);
    for (const auto& item : items) {
        if (rt::text::trimmed(item.text).empty()) continue;
        if (query && folded(item.text, locale).indexOf(*query) < 0) continue;
        out.push_back(item);
    }
    return out;
}

std::vector<HistoryFeature::HistoryItem> HistoryFeature::State::filteredItems() const {
    return filteredItems(currentCalendarEnvironment());
}

// Builds on filteredItems(), so a search also narrows the groups and a day without matches has
// none.
std::vector<HistoryFeature::DateGroup> HistoryFeature::State::groupedItems(
    const CalendarEnvironment& env) const {
    auto filtered = filteredItems(env);
    std::vector<DateGroup> groups;
    if (filtered.empty()) return groups;
    auto cal = icu_support::makeCalendar(env);
    std::map<UDate, std::vector<HistoryItem>> byDay;
    for (auto& item : filtered) {
        UDate t = icu_support::toUDate(item.createdAt);
        // Midnight is the key that brings a day's items together. Without a calendar the raw
        // timestamp is the key, and items then share a group only when their times are equal.
        // Moving is fine because the items are copies, not the state's own.
        byDay[cal ? startOfDay(*cal, t) : t].push_back(std::move(item));
    }
    // The map runs from the oldest day to the newest, so walking it backwards puts the latest day
    // first.
    for (auto it = byDay.rbegin(); it != byDay.rend(); ++it) {
        auto& dayItems = it->second;
        // Newest first within the day; the stable sort keeps items with equal times in list order.
        std::stable_sort(
            dayItems.begin(), dayItems.end(),
            [](const HistoryItem& a, const HistoryItem& b) { return a.createdAt > b.createdAt; });
        groups.push_back(DateGroup{icu_support::fromUDate(it->first), std::move(dayItems)});
    }
    return groups;
}

std::vector<HistoryFeature::DateGroup> HistoryFeature::State::groupedItems() const {
    return groupedItems(currentCalendarEnvironment());
}

rt::Effect<HistoryFeature::Action> HistoryFeature::reduce(State& state,
                                                          const Action& action) const {
    using E = rt::Effect<Action>;
    // Read through the const list: a write would take the list from the state's copies.
    const auto& items = std::as_const(state.items);
    // Gives an index rather than an iterator, so that toggleFavorite can find an item through the
    // const view and then write through state.items.
    auto firstIndex = [&](const rt::Uuid& id) -> std::optional<std::size_t> {
        auto it = std::find_if(items.begin(), items.end(),
                               [&](const HistoryItem& i) { return i.id == id; });
        if (it == items.end()) return std::nullopt;
        return static_cast<std::size_t>(it - items.begin());
    };
    // The pointer goes into the current list, so copy what is needed before the list changes. An
    // unknown id gives null.
    auto firstItem = [&](const rt::Uuid& id) -> const HistoryItem* {
        auto at = firstIndex(id);
        return at ? &items[*at] : nullptr;
    };
    return std::visit(
        rt::overloaded{
            [&](const historyLoaded& a) -> E {
                std::vector<HistoryItem> items;
                items.reserve(a.entries.size());
                for (const auto& entry : a.entries) items.push_back(HistoryItem::from(entry));
                // The local vector hides the outer items reference in this handler. firstItem
                // still reads state.items, so after this assignment it searches the new list.
                state.items = std::move(items);
                state.isLoading = false;
                state.isSyncing = false;
                if (state.detailItem) {
                    auto* fresh = firstItem(state.detailItem->id);
                    // An open detail is a copy, so it is refreshed from the new entries, or closed
                    // when its item is gone.
                    state.detailItem = fresh ? std::optional<HistoryItem>(*fresh) : std::nullopt;
                }
                return E::none();
            },
            [&](const searchQueryChanged& a) -> E {
                state.searchQuery = a.text;
                return E::none();
            },
            [&](const itemTapped& a) -> E {
                // In selection mode a tap is passed on as a toggle and leaves the detail alone.
                if (state.isSelectionMode) return E::send(toggleItemSelection{a.id});
                auto* item = firstItem(a.id);
                state.detailItem = item ? std::optional<HistoryItem>(*item) : std::nullopt;
                return E::none();
            },
            [&](const itemLongPressed& a) -> E {
                state.isSelectionMode = true;
                // Starts over with this one item, dropping an earlier selection.
                state.selectedItemIds = {a.id};
                return E::none();
            },
            [&](const toggleItemSelection& a) -> E {
                // erase returns the number removed, so zero means the id was not selected and has
                // to be added.
                if (!state.selectedItemIds.erase(a.id)) state.selectedItemIds.insert(a.id);
                return E::none();
            },
            [&](const deleteItem& a) -> E {
                // The item leaves the list and the open detail here, before the gateway is asked
                // to delete it.
                removeItems(state.items, [&](const rt::Uuid& id) { return id == a.id; });
                if (state.detailItem && state.detailItem->id == a.id) state.detailItem.reset();
                auto id = a.id;
                return E::run(
                    [id](rt::Send<Action>) { rt::dependency<HistoryGateway>().delete_(id); });
            },
            [&](const copyItem& a) -> E {
                auto* item = firstItem(a.id);
                if (!item) return E::none();
                // The text is copied out because the effect must not depend on a pointer into the
                // list.
                auto text = item->text;
                return E::run([text](rt::Send<Action>) {
                    rt::dependency<ClipboardGateway>().copyText(text);
                });
            },
            [&](const toggleFavorite& a) -> E {
                if (auto at = firstIndex(a.id)) {
                    // Access through the non-const list is what separates it from the state's
                    // copies, so it happens only once the item is found. The gateway is told below
                    // even when it is not.
                    auto& item = state.items[*at];
                    item.isFavorite = !item.isFavorite;
                }
                auto id = a.id;
                return E::run([id](rt::Send<Action>) {
                    rt::dependency<HistoryGateway>().toggleFavorite(id);
                });
            },
            [&](const onAppear&) -> E {
                // Stays set until historyLoaded arrives and clears it.
                state.isLoading = true;
                return E::run([](rt::Send<Action> send) {
                    auto entries = rt::dependency<HistoryGateway>().load();
                    send(historyLoaded{std::move(entries)});
                });
            },
            [&](const toggleSelectionMode&) -> E {
                state.isSelectionMode = !state.isSelectionMode;
                // Leaving the mode forgets the selection.
                if (!state.isSelectionMode) state.selectedItemIds.clear();
                return E::none();
            },
            [&](const selectAll&) -> E {
                std::set<rt::Uuid> ids;
                // Selects what the current search shows, not the whole list, and replaces the
                // previous selection.
                for (const auto& item : state.filteredItems()) ids.insert(item.id);
                state.selectedItemIds = std::move(ids);
                return E::none();
            },
            [&](const deselectAll&) -> E {
                state.selectedItemIds.clear();
                return E::none();
            },
            [&](const deleteSelectedTapped&) -> E {
                // Takes the ids and empties the selection in one step. The same set then filters
                // the list, closes a matching detail and goes to the gateway as a sorted list
                // without duplicates.
                auto ids = std::exchange(state.selectedItemIds, {});
                removeItems(state.items, [&](const rt::Uuid& id) { return ids.count(id) > 0; });
                state.isSelectionMode = false;
                if (state.detailItem && ids.count(state.detailItem->id)) state.detailItem.reset();
                std::vector<rt::Uuid> list(ids.begin(), ids.end());
                return E::run([list](rt::Send<Action>) {
                    rt::dependency<HistoryGateway>().deleteMany(list);
                });
            },
            [&](const refreshTapped&) -> E {
                state.isSyncing = true;
                return E::run([](rt::Send<Action> send) {
                    auto gateway = rt::dependency<HistoryGateway>();
                    // The sync call precedes the load, so the entries sent back are read after it.
                    // The historyLoaded handler clears isSyncing as well as syncCompleted.
                    gateway.syncToCloudIfPossible();
                    auto entries = gateway.load();
                    send(historyLoaded{std::move(entries)});
                    send(syncCompleted{});
                });
            },
            [&](const syncCompleted&) -> E {
                state.isSyncing = false;
                return E::none();
            },
            [&](const clearAllRequestedFromSettings&) -> E {
                // Resets the list, detail and selection, but keeps the search text.
                state.items.clear();
                state.detailItem.reset();
                state.selectedItemIds.clear();
                state.isSelectionMode = false;
                return E::run(
                    [](rt::Send<Action>) { rt::dependency<HistoryGateway>().clearAll(); });
            },
            [&](const detailDismissed&) -> E {
                state.detailItem.reset();
                return E::none();
            },
        },
        action);
}

}  // namespace velto::core
