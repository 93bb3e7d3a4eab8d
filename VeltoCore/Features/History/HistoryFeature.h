#pragma once

#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "VeltoCore/AppDomain/SharedGateways.h"
#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Support/CalendarEnvironment.h"
#include "runtime/Date.h"
#include "runtime/Effect.h"
#include "runtime/SharedVector.h"
#include "runtime/Uuid.h"

namespace velto::core {

// The shared domain's history screen: the host's items, search, a detail view, multi-selection
// with bulk deletion, copying and favourites. It owns no storage: changes are applied to its own
// list at once and sent to the host through the history gateway, whose outcome it never learns.
//
// Dates, times and the search's case folding follow a CalendarEnvironment (locale and time zone)
// and a present moment; the forms without them read both from the current dependencies
// (`calendarEnvironment`, `date`), so tests are fixed and users get their own.
struct HistoryFeature {
    struct HistoryItem {
        rt::Uuid id;
        std::string text;
        rt::Date createdAt;
        std::string modelName;
        std::string modelProvider;
        std::optional<double> duration;  // absent unless positive
        std::optional<std::string> language;
        bool isFavorite = false;

        static HistoryItem from(const HistoryItemData& data);

        // "h:mm a" in the environment's locale and time zone.
        std::string formattedTime(const CalendarEnvironment& env) const;
        std::string formattedTime() const;
        // Whole minutes and two-digit seconds ("2:05", "62:05"); absent without a duration.
        std::optional<std::string> formattedDuration() const;

        friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
    };

    // The items of one local calendar day; `date` is the start of that day.
    struct DateGroup {
        rt::Date date;
        std::vector<HistoryItem> items;

        // "Today", "Yesterday", else the date as "MMM d, yyyy".
        std::string title(rt::Date now, const CalendarEnvironment& env) const;
        std::string title() const;

        friend bool operator==(const DateGroup&, const DateGroup&) = default;
    };

    struct State {
        // The whole history, loaded at once: shared with the state's copies, so that a store
        // copying and comparing its state after each action pays for the list only when the
        // action changed it.
        rt::SharedVector<HistoryItem> items;
        std::optional<HistoryItem> detailItem;
        bool isSignedIn = false;  // written by the app domain from snapshots
        std::string searchQuery;
        std::set<rt::Uuid> selectedItemIds;
        bool isSelectionMode = false;
        bool isLoading = false;
        bool isSyncing = false;

        // Items with visible text that contain the query (case-insensitive in the locale).
        std::vector<HistoryItem> filteredItems(const CalendarEnvironment& env) const;
        std::vector<HistoryItem> filteredItems() const;
        // filteredItems by local day, newest day first, newest item first within a day.
        std::vector<DateGroup> groupedItems(const CalendarEnvironment& env) const;
        std::vector<DateGroup> groupedItems() const;

        friend bool operator==(const State&, const State&) = default;
    };

    struct historyLoaded {
        std::vector<HistoryItemData> entries;
        friend bool operator==(const historyLoaded&, const historyLoaded&) = default;
    };
    struct searchQueryChanged {
        std::string text;
        friend bool operator==(const searchQueryChanged&, const searchQueryChanged&) = default;
    };
    struct itemTapped {
        rt::Uuid id;
        friend bool operator==(const itemTapped&, const itemTapped&) = default;
    };
    struct itemLongPressed {
        rt::Uuid id;
        friend bool operator==(const itemLongPressed&, const itemLongPressed&) = default;
    };
    struct toggleItemSelection {
        rt::Uuid id;
        friend bool operator==(const toggleItemSelection&, const toggleItemSelection&) = default;
    };
    struct deleteItem {
        rt::Uuid id;
        friend bool operator==(const deleteItem&, const deleteItem&) = default;
    };
    struct copyItem {
        rt::Uuid id;
        friend bool operator==(const copyItem&, const copyItem&) = default;
    };
    struct toggleFavorite {
        rt::Uuid id;
        friend bool operator==(const toggleFavorite&, const toggleFavorite&) = default;
    };
    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    struct toggleSelectionMode {
        friend bool operator==(const toggleSelectionMode&, const toggleSelectionMode&) = default;
    };
    struct selectAll {
        friend bool operator==(const selectAll&, const selectAll&) = default;
    };
    struct deselectAll {
        friend bool operator==(const deselectAll&, const deselectAll&) = default;
    };
    struct deleteSelectedTapped {
        friend bool operator==(const deleteSelectedTapped&, const deleteSelectedTapped&) = default;
    };
    struct refreshTapped {
        friend bool operator==(const refreshTapped&, const refreshTapped&) = default;
    };
    struct syncCompleted {
        friend bool operator==(const syncCompleted&, const syncCompleted&) = default;
    };
    struct clearAllRequestedFromSettings {
        friend bool operator==(const clearAllRequestedFromSettings&,
                               const clearAllRequestedFromSettings&) = default;
    };
    struct detailDismissed {
        friend bool operator==(const detailDismissed&, const detailDismissed&) = default;
    };
    using Action =
        std::variant<historyLoaded, searchQueryChanged, itemTapped, itemLongPressed,
                     toggleItemSelection, deleteItem, copyItem, toggleFavorite, onAppear,
                     toggleSelectionMode, selectAll, deselectAll, deleteSelectedTapped,
                     refreshTapped, syncCompleted, clearAllRequestedFromSettings, detailDismissed>;

    rt::Effect<Action> reduce(State& state, const Action& action) const;
};

}  // namespace velto::core
