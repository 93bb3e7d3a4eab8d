#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Velto/Audio/AudioPlaybackClient.h"
#include "Velto/Features/History/PagedList.h"
#include "Velto/Models/TranscriptionHistoryItem.h"
#include "VeltoCore/Models/HistoryFilter.h"
#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Models/HistorySortOrder.h"
#include "runtime/Date.h"
#include "runtime/Effect.h"
#include "runtime/Uuid.h"

namespace velto {

// A stored transcription as the history window holds it: a value copied from the store's
// record on the main thread, so the list never shares a record the store may change.
struct TranscriptionHistoryEntry : core::HistoryItemData {
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    DiarizationStatus diarizationStatus = DiarizationStatus::notRequested;
    std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances;
    std::optional<std::string> diarizationErrorMessage;
    std::optional<std::string> diarizationJobId;
    // The streaming diagnostics report as stored (JSON text); the window decodes it when shown.
    std::optional<std::string> diagnosticsData;

    static TranscriptionHistoryEntry of(const TranscriptionHistoryItem& item);
    friend bool operator==(const TranscriptionHistoryEntry&,
                           const TranscriptionHistoryEntry&) = default;
};

enum class HistoryExportFormat { json, plainText };

// The history window's reducer: pages of stored transcriptions under a search text, filter,
// tag and sort order; edits, deletion and copy; playback of one recording; export; retries of
// transcription and speaker labelling; the sync status and the sync requests. Qt-free.
struct HistoryFeature {
    using Item = TranscriptionHistoryEntry;
    using Filter = core::HistoryFilter;
    using SortOrder = core::HistorySortOrder;

    struct State {
        State();
        State(const State&);
        State(State&&) noexcept;
        State& operator=(const State&);
        State& operator=(State&&) noexcept;
        ~State();

        // The loaded pages: copies share them, so a view's copy of each state and a page
        // appended cost the page, not every loaded entry.
        PagedList<Item> items;
        std::optional<rt::Uuid> selectedItemId;
        std::string searchQuery;
        Filter filter;
        SortOrder sortOrder = SortOrder::dateNewest;
        bool showFavoritesOnly = false;
        std::vector<std::string> availableTags;
        std::optional<std::string> selectedTag;
        PlaybackClientState playbackState;
        std::optional<rt::Uuid> playingItemId;
        bool isSyncing = false;
        std::optional<rt::Date> lastSyncDate;
        std::int64_t unsyncedCount = 0;
        std::optional<std::string> syncError;
        std::int64_t lastSyncCount = 0;
        bool isLoading = false;
        bool isLoadingMore = false;
        std::optional<std::string> error;
        std::optional<rt::Uuid> retryingItemId;
        double retryProgress = 0;
        std::optional<std::string> retryError;
        std::int64_t currentPage = 0;
        std::int64_t pageSize = 50;
        bool hasMoreItems = true;
        // Counts the first-page loads: a page that arrives for an earlier query is dropped.
        std::uint64_t queryGeneration = 0;

        friend bool operator==(const State&, const State&);
    };

#define VELTO_HISTORY_ACTION(name)                                  \
    struct name {                                                   \
        friend bool operator==(const name&, const name&) = default; \
    }
#define VELTO_HISTORY_ACTION1(name, Type, field)                    \
    struct name {                                                   \
        Type field;                                                 \
        friend bool operator==(const name&, const name&) = default; \
    }

    // A view's two-way binding writes one field and starts nothing (the search field sends
    // searchQueryChanged to reload).
    enum class BindableField { searchQuery, selectedItemId };
    struct binding {
        BindableField field;
        std::variant<std::string, std::optional<rt::Uuid>> value;
        friend bool operator==(const binding&, const binding&) = default;
    };
    // Loading, paging and the query (HistoryLoadingHandlers.cpp).
    VELTO_HISTORY_ACTION(loadHistory);
    VELTO_HISTORY_ACTION(loadMoreItems);
    struct historyLoaded {
        std::vector<Item> items;
        std::uint64_t generation = 0;
        friend bool operator==(const historyLoaded&, const historyLoaded&) = default;
    };
    struct moreItemsLoaded {
        std::vector<Item> items;
        std::uint64_t generation = 0;
        friend bool operator==(const moreItemsLoaded&, const moreItemsLoaded&) = default;
    };
    // A page load that failed: its flag clears and the message shows.
    struct historyLoadFailed {
        std::string message;
        bool firstPage = true;
        std::uint64_t generation = 0;
        friend bool operator==(const historyLoadFailed&, const historyLoadFailed&) = default;
    };
    VELTO_HISTORY_ACTION1(searchQueryChanged, std::string, query);
    VELTO_HISTORY_ACTION1(filterChanged, Filter, filter);
    VELTO_HISTORY_ACTION1(sortOrderChanged, SortOrder, order);
    VELTO_HISTORY_ACTION1(selectTag, std::optional<std::string>, tag);
    VELTO_HISTORY_ACTION(toggleFavoritesOnly);
    // Selection and edits (HistoryEditHandlers.cpp).
    VELTO_HISTORY_ACTION1(selectItem, std::optional<rt::Uuid>, id);
    VELTO_HISTORY_ACTION1(itemTapped, rt::Uuid, id);
    VELTO_HISTORY_ACTION1(toggleFavorite, rt::Uuid, id);
    struct addTag {
        rt::Uuid id;
        std::string tag;
        friend bool operator==(const addTag&, const addTag&) = default;
    };
    struct removeTag {
        rt::Uuid id;
        std::string tag;
        friend bool operator==(const removeTag&, const removeTag&) = default;
    };
    VELTO_HISTORY_ACTION1(itemUpdated, Item, item);
    VELTO_HISTORY_ACTION1(deleteItem, rt::Uuid, id);
    VELTO_HISTORY_ACTION1(deleteItems, std::vector<rt::Uuid>, ids);
    VELTO_HISTORY_ACTION(deleteAllItems);
    VELTO_HISTORY_ACTION1(itemDeleted, rt::Uuid, id);
    VELTO_HISTORY_ACTION1(itemsDeleted, std::vector<rt::Uuid>, ids);
    VELTO_HISTORY_ACTION1(copyText, rt::Uuid, id);
    VELTO_HISTORY_ACTION1(shareItem, rt::Uuid, id);
    VELTO_HISTORY_ACTION1(errorOccurred, std::string, message);
    VELTO_HISTORY_ACTION(dismissError);
    // Playback (HistoryPlaybackHandlers.cpp).
    VELTO_HISTORY_ACTION1(playAudio, rt::Uuid, id);
    VELTO_HISTORY_ACTION(pauseAudio);
    VELTO_HISTORY_ACTION(togglePlayback);
    VELTO_HISTORY_ACTION(stopAudio);
    VELTO_HISTORY_ACTION(playbackEnded);
    VELTO_HISTORY_ACTION1(seekAudio, double, time);
    VELTO_HISTORY_ACTION1(skipAudio, double, seconds);
    VELTO_HISTORY_ACTION1(setPlaybackRate, double, rate);
    VELTO_HISTORY_ACTION1(playbackTimeUpdated, double, time);
    VELTO_HISTORY_ACTION1(_playbackStateChanged, PlaybackClientState, state);
    // Export (HistoryExportHandlers.cpp).
    struct exportItems {
        std::optional<std::vector<rt::Uuid>> ids;  // none: every stored item of the query
        HistoryExportFormat format = HistoryExportFormat::json;
        friend bool operator==(const exportItems&, const exportItems&) = default;
    };
    VELTO_HISTORY_ACTION1(exportFailed, std::string, message);
    VELTO_HISTORY_ACTION(exportSucceeded);
    // Retries (HistoryRetryHandlers.cpp).
    VELTO_HISTORY_ACTION1(retryTranscription, rt::Uuid, id);
    VELTO_HISTORY_ACTION1(retrySpeakerLabeling, rt::Uuid, id);
    VELTO_HISTORY_ACTION1(retryProgress, double, value);
    struct retryCompleted {
        rt::Uuid id;
        std::string text;
        friend bool operator==(const retryCompleted&, const retryCompleted&) = default;
    };
    VELTO_HISTORY_ACTION1(retryFailed, std::string, message);
    VELTO_HISTORY_ACTION(cancelRetry);
    VELTO_HISTORY_ACTION(dismissRetryError);
    // Appearing and sync (HistorySyncHandlers.cpp).
    VELTO_HISTORY_ACTION(onAppear);
    VELTO_HISTORY_ACTION(loadSyncStatus);
    struct syncStatusLoaded {
        std::optional<rt::Date> lastSyncDate;
        std::int64_t unsyncedCount = 0;
        friend bool operator==(const syncStatusLoaded&, const syncStatusLoaded&) = default;
    };
    VELTO_HISTORY_ACTION(syncToCloud);
    VELTO_HISTORY_ACTION(syncFromCloud);
    VELTO_HISTORY_ACTION1(syncCompleted, std::int64_t, count);
    VELTO_HISTORY_ACTION1(syncFailed, std::string, message);
#undef VELTO_HISTORY_ACTION
#undef VELTO_HISTORY_ACTION1

    using Action = std::variant<
        binding, loadHistory, loadMoreItems, historyLoaded, moreItemsLoaded, historyLoadFailed,
        searchQueryChanged, filterChanged, sortOrderChanged, selectTag, toggleFavoritesOnly,
        selectItem, itemTapped, toggleFavorite, addTag, removeTag, itemUpdated, deleteItem,
        deleteItems, deleteAllItems, itemDeleted, itemsDeleted, copyText, shareItem,
        errorOccurred, dismissError, playAudio, pauseAudio, togglePlayback, stopAudio,
        playbackEnded, seekAudio, skipAudio, setPlaybackRate, playbackTimeUpdated,
        _playbackStateChanged, exportItems, exportFailed, exportSucceeded, retryTranscription,
        retrySpeakerLabeling, retryProgress, retryCompleted, retryFailed, cancelRetry,
        dismissRetryError, onAppear, loadSyncStatus, syncStatusLoaded, syncToCloud,
        syncFromCloud, syncCompleted, syncFailed>;

    // Cancellation ids.
    static constexpr const char* loadHistoryId = "HistoryFeature.loadHistory";
    static constexpr const char* loadSyncStatusId = "HistoryFeature.loadSyncStatus";
    static constexpr const char* playbackObserverId = "HistoryFeature.playbackObserver";
    static constexpr const char* retryTranscriptionId = "HistoryFeature.retryTranscription";
    // Followed by the item's id in its upper-case text form.
    static constexpr const char* retryDiarizationPrefix = "HistoryFeature.retryDiarization.";

    // The clients, read from the dependencies when the feature is made.
    struct Clients;

    HistoryFeature();

    rt::Effect<Action> reduce(State& state, const Action& action) const;
    // The same, moving a loaded page's entries into the state (the store hands over each
    // action it reduces).
    rt::Effect<Action> reduce(State& state, Action&& action) const;

private:
    std::shared_ptr<const Clients> clients_;
};

}  // namespace velto
