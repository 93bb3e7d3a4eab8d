/*
 * Turns the history feature's state into plain values a view can draw: which entries pass a filter
 * chip, which empty state to show, and the texts, icons and flags of the sync button, statistics
 * and rows. The functions keep no state between calls, so the same arguments give the same result.
 * A row is built in two steps: rowInputs picks what concerns one entry out of the shared state,
 * then rowModel joins it with the entry and the row's local flags. Lengths in seconds pass through
 * one guarded conversion before they are formatted.
 */
#include "Velto/Windows/History/HistoryViewModel.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "Velto/Windows/History/HistoryRowContent.h"
#include "runtime/Text.h"

namespace velto::history_view {

using core::NucleoIcon;
using DateRange = HistoryFeature::Filter::DateRange;

namespace {

// Having no range for all and favorites does two jobs: featureFilter clears the date range with
// it, and filteredIndices skips computing a bound.
std::optional<DateRange> rangeOf(FilterOption option) {
    switch (option) {
        case FilterOption::today: return DateRange::today;
        case FilterOption::thisWeek: return DateRange::thisWeek;
        case FilterOption::thisMonth: return DateRange::thisMonth;
        case FilterOption::all:
        case FilterOption::favorites: break;
    }
    return std::nullopt;
}

// Whole seconds toward zero; none where the value has no such form.
std::optional<std::int64_t> wholeSeconds(double seconds) {
    // Must come before the cast: converting NaN, infinity or a value beyond 64 bits to an integer
    // is undefined, and the limit sits just under 2^63 (about 9.22e18). Callers print dashes for
    // none.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(seconds);
}

// Output beyond 63 characters is cut off by snprintf. The compiler doesn't match the arguments to
// the format here, which is why callers cast to long long for %lld.
std::string format(const char* f, auto... values) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, f, values...);
    return buffer;
}

}  // namespace

NucleoIcon chipIcon(FilterOption option) {
    switch (option) {
        case FilterOption::all: return NucleoIcon::layers;
        case FilterOption::favorites: return NucleoIcon::star;
        case FilterOption::today: return NucleoIcon::calendar;
        case FilterOption::thisWeek: return NucleoIcon::calendarClock;
        case FilterOption::thisMonth: return NucleoIcon::calendar;
    }
    return NucleoIcon::layers;
}

// Starts from a copy so the filter's other fields survive a change of chip. Favorites is not part
// of the date range, so that chip is handled through needsFavoritesToggle.
HistoryFeature::Filter featureFilter(FilterOption option, const HistoryFeature::Filter& current) {
    auto filter = current;
    filter.dateRange = rangeOf(option);
    return filter;
}

// True when the chip and the flag disagree, in either direction: choosing favorites while the flag
// is off, or leaving it for today while the flag is still on. When they agree, a toggle would flip
// the flag the wrong way.
bool needsFavoritesToggle(FilterOption option, bool showFavoritesOnly) {
    return (option == FilterOption::favorites) != showFavoritesOnly;
}

// The result holds ascending positions in state.items, not copies, so it must be computed again
// whenever the items change.
std::vector<std::size_t> filteredIndices(const State& state, FilterOption option, rt::Date now,
                                         const core::CalendarEnvironment& env) {
    std::vector<std::size_t> out;
    out.reserve(state.items.size());
    // The bound is computed once per pass rather than per entry.
    const auto range = rangeOf(option);
    // The default date for all and favorites is a placeholder: the test below settles those two
    // options before it reaches the timestamp comparison.
    const auto bound = range ? core::startDate(*range, now, env) : rt::Date();
    std::size_t i = 0;
    for (const auto& item : state.items) {
        const bool keep = option == FilterOption::all        ? true
                          : option == FilterOption::favorites ? item.isFavorite
                                                              : item.timestamp >= bound;
        if (keep) out.push_back(i);
        ++i;
    }
    return out;
}

// Loading wins even when there are entries to list.
ListArea listArea(bool isLoading, std::size_t filteredCount) {
    if (isLoading) return ListArea::loading;
    return filteredCount > 0 ? ListArea::list : ListArea::empty;
}

// Favorites is tested first, so an empty favorites list gives its own message even during a
// search. A date chip without a search shares the "No History Yet" text, but the last field is
// true only for the all chip.
EmptyState emptyState(const std::string& searchQuery, FilterOption option) {
    const bool button = searchQuery.empty() && option == FilterOption::all;
    if (option == FilterOption::favorites)
        return {NucleoIcon::star, "No Favorites", "Star items to mark them as favorites", false};
    if (searchQuery.empty())
        return {NucleoIcon::waveformLines, "No History Yet",
                "Start recording to create transcription history", button};
    return {NucleoIcon::searchContent, "No Results", "Try a different search term", false};
}

SelectionBar selectionBar(std::size_t filteredCount, std::size_t selectedCount) {
    if (selectedCount == 0) return {std::to_string(filteredCount) + " items", false, false};
    return {std::to_string(selectedCount) + " selected", true, true};
}

// Asks for more within the last ten rows: with 50 rows, index 40 is the first to do so. Adding 10
// to the index rather than subtracting it from the count keeps a list shorter than ten from
// wrapping below zero.
bool requestsNextPage(std::size_t index, std::size_t filteredCount, bool hasMoreItems) {
    return hasMoreItems && index + 10 >= filteredCount;
}

// Minutes are not split into hours: 3725 seconds gives "62:05".
std::string formatTime(double seconds) {
    auto s = wholeSeconds(seconds);
    if (!s) return "--:--";
    return format("%lld:%02lld", static_cast<long long>(*s / 60), static_cast<long long>(*s % 60));
}

std::string formatDuration(double seconds) {
    auto s = wholeSeconds(seconds);
    if (!s) return "--";
    if (*s < 60) return format("%llds", static_cast<long long>(*s % 60));
    return format("%lldm %llds", static_cast<long long>(*s / 60), static_cast<long long>(*s % 60));
}

// The remainder of the hour is taken before dividing into minutes: 3725 seconds leaves 125, giving
// "1h 2m". Under a minute the result is "0m".
std::string HistoryStatistics::formattedTotalDuration() const {
    auto s = wholeSeconds(totalDuration);
    if (!s) return "--";
    const auto m = static_cast<long long>(*s % 3600 / 60);
    if (*s < 3600) return format("%lldm", m);
    return format("%lldh %lldm", static_cast<long long>(*s / 3600), m);
}

std::optional<HistoryStatistics> statisticsOf(std::int64_t count, double totalDuration,
                                              std::int64_t totalWords,
                                              std::int64_t favoritesCount) {
    // Without entries there are no averages, and this return keeps the divisions below from
    // dividing by zero.
    if (count <= 0) return std::nullopt;
    const auto n = static_cast<double>(count);
    return HistoryStatistics{count,           totalDuration,       totalWords,
                             favoritesCount,  totalDuration / n,   static_cast<double>(totalWords) / n};
}

// The two averages round differently: the duration drops its fraction, so 89.9 seconds reads "1m
// 29s", while the word count is rounded to the nearest whole number, so 12.6 reads "13".
std::vector<StatRow> statRows(const HistoryStatistics& s) {
    return {
        {"Total Transcriptions", std::to_string(s.totalCount), NucleoIcon::textInput, false, 0.02},
        {"Total Duration", s.formattedTotalDuration(), NucleoIcon::hourglass, false, 0.04},
        {"Total Words", std::to_string(s.totalWords), NucleoIcon::textTracking, false, 0.06},
        {"Favorites", std::to_string(s.favoritesCount), NucleoIcon::star, true, 0.08},
        {"Average Duration", formatDuration(s.averageDuration), NucleoIcon::gauge, false, 0.1},
        {"Average Word Count", format("%.0f", s.averageWordCount), NucleoIcon::textTracking, false,
         0.12},
    };
}

SyncButton syncButton(const State& state, const std::string& lastSyncText) {
    SyncButton b;
    using I = SyncButton::Indicator;
    // Order decides here: a running sync hides an earlier error, and an error hides an earlier
    // success. After a failed sync with a lastSyncCount of 3, the indicator is a warning and the
    // text falls back to "Sync".
    b.indicator = state.isSyncing         ? I::spinner
                  : state.syncError        ? I::warning
                  : state.lastSyncCount > 0 ? I::synced
                                            : I::idle;
    b.text = state.isSyncing                                  ? "Syncing"
             : state.lastSyncCount >= 1 && !state.syncError ? "Synced"
                                                             : "Sync";
    if (state.unsyncedCount > 0) b.badge = std::to_string(state.unsyncedCount);
    // The error is dereferenced only in the branch that found it present, and lastSyncText is used
    // only when there is a last sync date.
    b.tooltip = state.isSyncing      ? std::string("Syncing...")
                : state.syncError    ? "Sync error: " + *state.syncError
                : state.lastSyncDate ? "Last synced: " + lastSyncText
                                     : std::string("Sync history to cloud");
    b.enabled = !state.isSyncing;
    return b;
}

// Each row learns which entry is playing and whether playback runs, but the time, rate and
// waveform are filled in for the playing entry alone, which spares the other rows a copy of the
// waveform.
RowInputs rowInputs(const State& state, const Item& item, const std::set<rt::Uuid>& selected) {
    RowInputs in;
    in.isSelected = selected.contains(item.id);
    in.isRetrying = state.retryingItemId == item.id;
    in.retryProgress = in.isRetrying ? state.retryProgress : 0;
    in.playingItemId = state.playingItemId;
    in.isPlaying = state.playbackState.isPlaying;
    if (in.playingItemId == item.id) {
        in.currentTime = state.playbackState.currentTime;
        in.duration = state.playbackState.duration;
        in.playbackRate = state.playbackState.playbackRate;
        in.waveform.assign(state.playbackState.waveformData.begin(), state.playbackState.waveformData.end());
    }
    return in;
}

// Estimates whether the text fills four lines of 90 characters, counting each break as one line
// used. Three breaks are enough by themselves; with none it takes 360 characters, with two 180.
bool needsExpansion(std::string_view text) {
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < text.size() && breaks < 3; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            ++breaks;
            // Skips the second half of a CR LF pair, which would otherwise count as two breaks.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n' || c == '\v' || c == '\f') {
            ++breaks;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            // This is U+0085 in UTF-8, and the next branch matches U+2028 and U+2029. The index
            // need not jump over their remaining bytes, since none of those matches a branch. The
            // size checks keep the lookahead inside the text.
            ++breaks;
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            ++breaks;
        }
    }
    if (breaks >= 3) return true;
    // No more characters than bytes: a text too short to reach the bound is not counted.
    if (breaks + text.size() / 90 <= 3) return false;
    // Counted only as far as the bound: a long recording's text is measured at every paint.
    const std::size_t bound = (4 - breaks) * 90;
    return rt::text::graphemeCount(text, bound) >= bound;
}

std::string formatPlaybackRate(double rate) {
    // "1.5×" in every locale: snprintf's %f would write the person's decimal comma.
    const int decimals = std::isfinite(rate) && rate == std::trunc(rate) ? 0
                         : rate == 0.75 || rate == 1.25                 ? 2
                                                                        : 1;
    return rt::text::fixedText(rate, decimals) + "\u00D7";
}

// A drag in progress outranks a set target, and both outrank the playback clock. A duration of
// zero gives 0 instead of a division by zero.
double displayedProgress(const RowLocalState& local, double currentTime, double duration) {
    if (local.isDragging) return local.dragProgress;
    if (local.targetProgress) return *local.targetProgress;
    return duration > 0 ? currentTime / duration : 0;
}

RowModel rowModel(const Item& item, const RowInputs& in, const RowLocalState& local) {
    RowModel m;
    m.isSelected = in.isSelected;
    m.showsSpinner = in.isRetrying;
    m.badges.push_back({NucleoIcon::waveformLines, formatTime(item.duration)});
    m.badges.push_back({std::nullopt, std::to_string(item.wordCount()) + "w"});
    if (item.language) {
        m.badges.push_back({NucleoIcon::earth, rt::text::asciiUppercased(*item.language)});
    }
    m.badges.push_back({std::nullopt, item.modelName, true});
    // The original is shown only if the row asks for it and the entry was edited and still has
    // one; otherwise the current text stands in.
    m.transcript = local.showingOriginal && item.wasEdited && item.originalText ? *item.originalText
                                                                                 : item.text;
    m.isExpanded = local.isExpanded;
    // A first answer from the plain transcript; the word timeline or the speaker utterances below
    // may replace it, so this must stay ahead of them.
    m.expandable = needsExpansion(m.transcript);
    if (auto status = statusLine(item, local.showingOriginal)) {
        m.status = status->text;
        m.statusRetry = status->failed;
    }
    const bool current = in.playingItemId == item.id;
    if (local.isAudioPlayerExpanded && current) m.words = timelineWords(item.segments, in.currentTime);
    // Timed words take precedence over speaker utterances, and they exist only while this row's
    // player is open on the playing entry. The plain transcript remains when neither applies.
    if (!m.words.empty()) {
        m.expandable = false;
    } else if (auto merged = speakerUtterances(item, local.showingOriginal)) {
        auto list = utteranceList(*merged, local.isExpanded);
        m.utterances = std::move(list.blocks);
        m.hiddenUtterances = std::move(list.hiddenLine);
        m.expandable = list.needsExpansion;
    }
    if (item.wasEdited && item.originalText) m.showingOriginal = local.showingOriginal;
    m.tags = item.tags;
    m.tagScroll = local.tagScroll;
    // Tests presence, not value, so a stored 0 still appears as "0%".
    if (item.speed) m.ratings.push_back({NucleoIcon::gauge, std::to_string(*item.speed) + "%", true});
    if (item.accuracy)
        m.ratings.push_back({NucleoIcon::badgeCheck, std::to_string(*item.accuracy) + "%", false});

    const bool hasAudio = item.audioFilePath.has_value();
    using K = ActionButton::Kind;
    if (hasAudio) {
        // The playing flag describes playback as a whole, so it counts only for the current entry:
        // paused there reads "Resume", any other row reads "Play".
        const bool playing = current && in.isPlaying;
        m.actions.push_back({K::play, playing ? NucleoIcon::mediaPause : NucleoIcon::mediaPlay,
                             playing ? "Pause" : current ? "Resume" : "Play", current});
    }
    m.actions.push_back({K::copy, local.showCopiedFeedback ? NucleoIcon::check : NucleoIcon::copy,
                         local.showCopiedFeedback ? "Copied!" : "Copy", local.showCopiedFeedback});
    if (hasAudio) {
        // The progress entry takes the retry action's place, so a row never offers both.
        if (in.isRetrying)
            m.actions.push_back({K::retryProgress, NucleoIcon::arrowRotateClockwise,
                                 "Retrying...", true});
        else
            m.actions.push_back({K::retry, NucleoIcon::arrowRotateClockwise, "Retry", false});
    }
    m.actions.push_back({K::favorite, NucleoIcon::star, item.isFavorite ? "Unfavorite" : "Favorite",
                         item.isFavorite});
    m.actionBarOpacity =
        local.isHovered || local.isAudioPlayerExpanded || in.isSelected ? 1.0 : 0.8;
    // An expanded flag left on another row draws no panel, because rowInputs gave that row no
    // playback time or waveform.
    m.showsPlayer = local.isAudioPlayerExpanded && current;
    if (m.showsPlayer)
        m.player = RowModel::Player{formatTime(in.currentTime) + " / " + formatTime(in.duration),
                                    in.isPlaying, formatPlaybackRate(in.playbackRate),
                                    displayedProgress(local, in.currentTime, in.duration), in.waveform};
    return m;
}

}  // namespace velto::history_view
