#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Velto/Features/History/HistoryFeature.h"
#include "Velto/Windows/History/HistoryTranscriptWords.h"
#include "VeltoCore/DesignSystem/NucleoIcon.h"
#include "VeltoCore/Support/CalendarEnvironment.h"
#include "runtime/Date.h"
#include "runtime/RawValue.h"
#include "runtime/Uuid.h"

namespace velto {

// The history window's filter chips; the raw value is the chip's label.
enum class FilterOption { all, favorites, today, thisWeek, thisMonth };

}  // namespace velto

template <>
struct velto::rt::RawValueTable<velto::FilterOption> {
    static constexpr std::array entries{
        std::pair{FilterOption::all, std::string_view("All")},
        std::pair{FilterOption::favorites, std::string_view("Favorites")},
        std::pair{FilterOption::today, std::string_view("Today")},
        std::pair{FilterOption::thisWeek, std::string_view("This Week")},
        std::pair{FilterOption::thisMonth, std::string_view("This Month")},
    };
};

namespace velto::history_view {

using Item = HistoryFeature::Item;
using State = HistoryFeature::State;

inline constexpr std::array allFilterOptions{FilterOption::all, FilterOption::favorites,
                                             FilterOption::today, FilterOption::thisWeek,
                                             FilterOption::thisMonth};
core::NucleoIcon chipIcon(FilterOption option);

// The filter the history feature loads under for a chip: the day, week and month chips narrow
// the store's query, so they count every stored item rather than the pages already loaded.
HistoryFeature::Filter featureFilter(FilterOption option, const HistoryFeature::Filter& current);
// Whether choosing `option` must flip the feature's favourites flag.
bool needsFavoritesToggle(FilterOption option, bool showFavoritesOnly);

// Positions in `state.items` of the entries the list shows, in their order.
// A period starts at the calendar's start of day, week or month of `now`; an entry exactly at
// the bound passes.
std::vector<std::size_t> filteredIndices(const State& state, FilterOption option, rt::Date now,
                                         const core::CalendarEnvironment& env);

enum class ListArea { loading, list, empty };
ListArea listArea(bool isLoading, std::size_t filteredCount);

struct EmptyState {
    core::NucleoIcon icon;
    std::string title;
    std::string message;
    bool showsStartRecording = false;
    friend bool operator==(const EmptyState&, const EmptyState&) = default;
};
EmptyState emptyState(const std::string& searchQuery, FilterOption option);

// The bar under the list: "12 items" or "3 selected" with "Deselect All"; "Delete Selected"
// while something is selected.
struct SelectionBar {
    std::string count;
    bool showsDeselectAll = false;
    bool showsDeleteSelected = false;
    friend bool operator==(const SelectionBar&, const SelectionBar&) = default;
};
SelectionBar selectionBar(std::size_t filteredCount, std::size_t selectedCount);

// The rows the list asks the next page for: within ten of the end while more pages exist.
bool requestsNextPage(std::size_t index, std::size_t filteredCount, bool hasMoreItems);

// "%d:%02d" of whole seconds (no hour field); "--:--" for a duration that is not a number.
std::string formatTime(double seconds);
// "45s" below a minute, else "2m 5s" (no hour unit).
std::string formatDuration(double seconds);

// The statistics of a set of entries.
struct HistoryStatistics {
    std::int64_t totalCount = 0;
    double totalDuration = 0;
    std::int64_t totalWords = 0;
    std::int64_t favoritesCount = 0;
    double averageDuration = 0;
    double averageWordCount = 0;
    // "42m", "1h 2m": whole minutes, never seconds.
    std::string formattedTotalDuration() const;
    friend bool operator==(const HistoryStatistics&, const HistoryStatistics&) = default;
};
// The averages filled in from the sums; none for no entries.
std::optional<HistoryStatistics> statisticsOf(std::int64_t count, double totalDuration,
                                              std::int64_t totalWords,
                                              std::int64_t favoritesCount);

// One line of the statistics sheet.
struct StatRow {
    std::string label;
    std::string value;
    core::NucleoIcon icon;
    bool yellow = false;  // the icon's colour; else secondary
    double delay = 0;
    friend bool operator==(const StatRow&, const StatRow&) = default;
};
std::vector<StatRow> statRows(const HistoryStatistics& s);

// The sync status button.
struct SyncButton {
    enum class Indicator { spinner, warning, synced, idle };
    Indicator indicator = Indicator::idle;
    std::string text;
    std::optional<std::string> badge;
    std::string tooltip;
    bool enabled = true;
    friend bool operator==(const SyncButton&, const SyncButton&) = default;
};
// `formatDate` writes the last sync's date in the user's locale.
SyncButton syncButton(const State& state, const std::string& lastSyncText);

// ---- the item row ----

struct Badge {
    std::optional<core::NucleoIcon> icon;
    std::string text;
    bool compact = false;  // the model badge: narrower padding, no icon
    friend bool operator==(const Badge&, const Badge&) = default;
};

struct Rating {
    core::NucleoIcon icon;
    std::string text;
    bool isSpeed = true;  // blue; else green
    friend bool operator==(const Rating&, const Rating&) = default;
};

struct ActionButton {
    enum class Kind { play, copy, retry, retryProgress, favorite };
    Kind kind;
    core::NucleoIcon icon;
    std::string tooltip;
    bool active = false;
    friend bool operator==(const ActionButton&, const ActionButton&) = default;
};

// The row's own presentation state.
struct RowLocalState {
    bool isHovered = false;
    bool isExpanded = false;
    bool isAudioPlayerExpanded = false;
    bool showingOriginal = false;
    bool showCopiedFeedback = false;
    // The scrub bar: a press or drag in progress, its fraction, and the last target held for a
    // moment after the release.
    bool isDragging = false;
    double dragProgress = 0;
    std::optional<double> targetProgress;
    double tagScroll = 0;  // how far the tag row is scrolled from its start
    friend bool operator==(const RowLocalState&, const RowLocalState&) = default;
};

// What the list gives each row beside its entry.
struct RowInputs {
    bool isSelected = false;
    bool isRetrying = false;
    double retryProgress = 0;
    std::optional<rt::Uuid> playingItemId;
    bool isPlaying = false;
    double currentTime = 0;
    double duration = 0;
    double playbackRate = 1;
    std::vector<double> waveform;
};
RowInputs rowInputs(const State& state, const Item& item, const std::set<rt::Uuid>& selected);

struct RowModel {
    bool isSelected = false;
    bool showsSpinner = false;
    std::vector<Badge> badges;
    std::string transcript;
    // "Labeling speakers…" or the failure line with its "Retry".
    std::optional<std::string> status;
    bool statusRetry = false;
    // A labelled entry shown raw: (speaker name, text) blocks instead of the transcript.
    std::vector<std::pair<std::string, std::string>> utterances;
    std::optional<std::string> hiddenUtterances;  // "2 more…"
    // While the row's player is open on a recording timed word by word: the words, marked by
    // the playback position, instead of the utterances or the text (and no "Show More").
    std::vector<TimelineWord> words;
    bool expandable = false;  // a "Show More" / "Show Less" button
    bool isExpanded = false;
    // The "Original" / "Formatted" toggle of an edited entry with its original text: whether
    // it shows the original; none without the toggle.
    std::optional<bool> showingOriginal;
    std::vector<std::string> tags;
    double tagScroll = 0;
    std::vector<Rating> ratings;
    std::vector<ActionButton> actions;
    double actionBarOpacity = 0.8;
    bool showsPlayer = false;
    // The player panel, while shown.
    struct Player {
        std::string time;  // "0:07 / 1:23"
        bool isPlaying = false;
        std::string rate;  // "1.25×"
        double progress = 0;  // of the scrub bar's playhead, unclamped
        std::vector<double> waveform;
        friend bool operator==(const Player&, const Player&) = default;
    };
    std::optional<Player> player;
    friend bool operator==(const RowModel&, const RowModel&) = default;
};
// Whether plain text is long enough for "Show More": three or more line breaks, or line breaks
// plus characters / 90 above three (a CR LF pair is one break and one character).
bool needsExpansion(std::string_view text);

// The player's rates, in menu order, and their labels ("0.5×", "0.75×", "1×").
inline constexpr std::array playbackRates{0.5, 0.75, 1.0, 1.25, 1.5, 2.0};
std::string formatPlaybackRate(double rate);
// The scrub bar's playhead: the drag, else the held target, else the playback position.
double displayedProgress(const RowLocalState& local, double currentTime, double duration);

RowModel rowModel(const Item& item, const RowInputs& in, const RowLocalState& local);

}  // namespace velto::history_view
