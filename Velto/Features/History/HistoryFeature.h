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
// record on the main thread, so the list never shares a record the store may change. A field
// added here is compared in sameAs too.
struct TranscriptionHistoryEntry : core::HistoryItemData {
    std::optional<std::vector<core::TranscriptionSegment>> segments;
    DiarizationStatus diarizationStatus = DiarizationStatus::notRequested;
    std::optional<std::vector<core::DiarizedUtterance>> diarizedUtterances;
    std::optional<std::string> diarizationErrorMessage;
    std::optional<std::string> diarizationJobId;
    // The streaming diagnostics report as stored (JSON text); the window decodes it when shown.
    std::optional<std::string> diagnosticsData;

    static TranscriptionHistoryEntry of(const TranscriptionHistoryItem& item);
    // The same in two steps: what the record holds, read on the thread that owns it, with its
    // JSON columns still encoded; then their decoding, anywhere. A long recording's words are
    // megabytes of JSON, which need not hold up the record's thread.
    struct Stored;
    static Stored read(const TranscriptionHistoryItem& item);
    static TranscriptionHistoryEntry decode(Stored stored);

    // A hash of the JSON columns `segments` and `diarizedUtterances` were decoded from; none
    // for an entry made otherwise. A key for `sameAs`, not content: it takes no part in ==.
    struct StoredWords {
        std::optional<std::uint64_t> digest;
        friend bool operator==(const StoredWords&, const StoredWords&) { return true; }
    };
    StoredWords storedWords;

    // Whether the entries are equal, as == tells, without comparing a long recording's words
    // one by one where both were decoded from the same stored columns.
    bool sameAs(const TranscriptionHistoryEntry& other) const;
    friend bool operator==(const TranscriptionHistoryEntry&,
                           const TranscriptionHistoryEntry&) = default;
};

struct TranscriptionHistoryEntry::Stored {
    TranscriptionHistoryEntry entry;  // every field but the two below
    std::optional<TranscriptionHistoryItem::Data> segmentsData;
    std::optional<TranscriptionHistoryItem::Data> diarizedUtterancesData;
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
        // The loaded pages: copies share them, so a view's copy of each state and a page
        // appended cost the page, not every loaded entry. Declared last so that the comparison,
        // which goes in declaration order, checks the flags most actions change first.
        PagedList<Item> items;

        friend bool operator==(const State&, const State&);
    };

    // A view's two-way binding writes one field and starts nothing (the search field sends
    // searchQueryChanged to reload).
    enum class BindableField { searchQuery, selectedItemId };
    struct binding {
        BindableField field;
        std::variant<std::string, std::optional<rt::Uuid>> value;
        friend bool operator==(const binding&, const binding&) = default;
    };
    // Loading, paging and the query (HistoryLoadingHandlers.cpp).
    struct loadHistory {
        friend bool operator==(const loadHistory&, const loadHistory&) = default;
    };
    struct loadMoreItems {
        friend bool operator==(const loadMoreItems&, const loadMoreItems&) = default;
    };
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
    struct searchQueryChanged {
        std::string query;
        friend bool operator==(const searchQueryChanged&, const searchQueryChanged&) = default;
    };
    struct filterChanged {
        Filter filter;
        friend bool operator==(const filterChanged&, const filterChanged&) = default;
    };
    struct sortOrderChanged {
        SortOrder order;
        friend bool operator==(const sortOrderChanged&, const sortOrderChanged&) = default;
    };
    struct selectTag {
        std::optional<std::string> tag;
        friend bool operator==(const selectTag&, const selectTag&) = default;
    };
    struct toggleFavoritesOnly {
        friend bool operator==(const toggleFavoritesOnly&, const toggleFavoritesOnly&) = default;
    };
    // Selection and edits (HistoryEditHandlers.cpp).
    struct selectItem {
        std::optional<rt::Uuid> id;
        friend bool operator==(const selectItem&, const selectItem&) = default;
    };
    struct itemTapped {
        rt::Uuid id;
        friend bool operator==(const itemTapped&, const itemTapped&) = default;
    };
    struct toggleFavorite {
        rt::Uuid id;
        friend bool operator==(const toggleFavorite&, const toggleFavorite&) = default;
    };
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
    struct itemUpdated {
        Item item;
        friend bool operator==(const itemUpdated&, const itemUpdated&) = default;
    };
    struct deleteItem {
        rt::Uuid id;
        friend bool operator==(const deleteItem&, const deleteItem&) = default;
    };
    struct deleteItems {
        std::vector<rt::Uuid> ids;
        friend bool operator==(const deleteItems&, const deleteItems&) = default;
    };
    struct deleteAllItems {
        friend bool operator==(const deleteAllItems&, const deleteAllItems&) = default;
    };
    struct itemDeleted {
        rt::Uuid id;
        friend bool operator==(const itemDeleted&, const itemDeleted&) = default;
    };
    struct itemsDeleted {
        std::vector<rt::Uuid> ids;
        friend bool operator==(const itemsDeleted&, const itemsDeleted&) = default;
    };
    struct copyText {
        rt::Uuid id;
        friend bool operator==(const copyText&, const copyText&) = default;
    };
    struct shareItem {
        rt::Uuid id;
        friend bool operator==(const shareItem&, const shareItem&) = default;
    };
    struct errorOccurred {
        std::string message;
        friend bool operator==(const errorOccurred&, const errorOccurred&) = default;
    };
    struct dismissError {
        friend bool operator==(const dismissError&, const dismissError&) = default;
    };
    // Playback (HistoryPlaybackHandlers.cpp).
    struct playAudio {
        rt::Uuid id;
        friend bool operator==(const playAudio&, const playAudio&) = default;
    };
    struct pauseAudio {
        friend bool operator==(const pauseAudio&, const pauseAudio&) = default;
    };
    struct togglePlayback {
        friend bool operator==(const togglePlayback&, const togglePlayback&) = default;
    };
    struct stopAudio {
        friend bool operator==(const stopAudio&, const stopAudio&) = default;
    };
    struct playbackEnded {
        friend bool operator==(const playbackEnded&, const playbackEnded&) = default;
    };
    struct seekAudio {
        double time;
        friend bool operator==(const seekAudio&, const seekAudio&) = default;
    };
    struct skipAudio {
        double seconds;
        friend bool operator==(const skipAudio&, const skipAudio&) = default;
    };
    struct setPlaybackRate {
        double rate;
        friend bool operator==(const setPlaybackRate&, const setPlaybackRate&) = default;
    };
    struct playbackTimeUpdated {
        double time;
        friend bool operator==(const playbackTimeUpdated&, const playbackTimeUpdated&) = default;
    };
    struct _playbackStateChanged {
        PlaybackClientState state;
        friend bool operator==(const _playbackStateChanged&,
                               const _playbackStateChanged&) = default;
    };
    // Export (HistoryExportHandlers.cpp).
    struct exportItems {
        std::optional<std::vector<rt::Uuid>> ids;  // none: every stored item of the query
        HistoryExportFormat format = HistoryExportFormat::json;
        friend bool operator==(const exportItems&, const exportItems&) = default;
    };
    struct exportFailed {
        std::string message;
        friend bool operator==(const exportFailed&, const exportFailed&) = default;
    };
    struct exportSucceeded {
        friend bool operator==(const exportSucceeded&, const exportSucceeded&) = default;
    };
    // Retries (HistoryRetryHandlers.cpp).
    struct retryTranscription {
        rt::Uuid id;
        friend bool operator==(const retryTranscription&, const retryTranscription&) = default;
    };
    struct retrySpeakerLabeling {
        rt::Uuid id;
        friend bool operator==(const retrySpeakerLabeling&, const retrySpeakerLabeling&) = default;
    };
    struct retryProgress {
        double value;
        friend bool operator==(const retryProgress&, const retryProgress&) = default;
    };
    struct retryCompleted {
        rt::Uuid id;
        std::string text;
        friend bool operator==(const retryCompleted&, const retryCompleted&) = default;
    };
    struct retryFailed {
        std::string message;
        friend bool operator==(const retryFailed&, const retryFailed&) = default;
    };
    struct cancelRetry {
        friend bool operator==(const cancelRetry&, const cancelRetry&) = default;
    };
    struct dismissRetryError {
        friend bool operator==(const dismissRetryError&, const dismissRetryError&) = default;
    };
    // Appearing and sync (HistorySyncHandlers.cpp).
    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    struct loadSyncStatus {
        friend bool operator==(const loadSyncStatus&, const loadSyncStatus&) = default;
    };
    struct syncStatusLoaded {
        std::optional<rt::Date> lastSyncDate;
        std::int64_t unsyncedCount = 0;
        friend bool operator==(const syncStatusLoaded&, const syncStatusLoaded&) = default;
    };
    struct syncToCloud {
        friend bool operator==(const syncToCloud&, const syncToCloud&) = default;
    };
    struct syncFromCloud {
        friend bool operator==(const syncFromCloud&, const syncFromCloud&) = default;
    };
    struct syncCompleted {
        std::int64_t count;
        friend bool operator==(const syncCompleted&, const syncCompleted&) = default;
    };
    struct syncFailed {
        std::string message;
        friend bool operator==(const syncFailed&, const syncFailed&) = default;
    };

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
