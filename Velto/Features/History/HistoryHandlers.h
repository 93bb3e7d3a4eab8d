#pragma once

// The history reducer's handlers, grouped by topic in files of their own. Internal to the
// history feature: HistoryFeature::reduce is the one place that visits the action and calls them.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Velto/Audio/AudioPlaybackClient.h"
#include "Velto/Audio/AudioStorageClient.h"
#include "Velto/Features/History/HistoryFeature.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/History/HistorySyncClient.h"
#include "Velto/History/SpeakerLabelingClient.h"
#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "Velto/System/ClipboardClient.h"
#include "Velto/System/FileClient.h"
#include "runtime/Effect.h"
#include "runtime/Error.h"

namespace velto {
namespace rt {
// Instantiated once, in HistoryFeature.cpp, instead of in every handler file.
extern template class Effect<HistoryFeature::Action>;
extern template class Send<HistoryFeature::Action>;
}  // namespace rt

namespace history {

// Page loads decode their rows on tasks of their own, and a later load's rows may be ready
// first: each load takes a turn when it starts, in the reducer, and delivers its page only
// after every earlier load has delivered or ended, so pages arrive in the order they were
// asked for (a superseded query's page is still dropped by its generation).
class PageOrder {
public:
    class Turn {
    public:
        Turn(std::shared_ptr<PageOrder> order, std::uint64_t number)
            : order_(std::move(order)), number_(number) {}
        ~Turn() { end(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Returns once every earlier turn has ended, or the current task is cancelled.
        void await() const;
        void end();

    private:
        std::shared_ptr<PageOrder> order_;
        std::uint64_t number_;
        bool ended_ = false;
    };
    static std::shared_ptr<Turn> next(const std::shared_ptr<PageOrder>& order);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t issued_ = 0;
    std::set<std::uint64_t> open_;
};

}  // namespace history

struct HistoryFeature::Clients {
    HistoryClient history;
    HistorySyncClient historySync;
    ClipboardClient clipboard;
    AudioPlaybackClient audioPlayback;
    AudioStorageClient audioStorage;
    TranscriptionClient transcription;
    SpeakerLabelingClient speakerLabeling;
    FileClient file;
    std::shared_ptr<history::PageOrder> pageOrder = std::make_shared<history::PageOrder>();
};

namespace history {

using Feature = HistoryFeature;
using Action = Feature::Action;
using State = Feature::State;
using Clients = Feature::Clients;
using Item = Feature::Item;
using E = rt::Effect<Action>;
using Send = rt::Send<Action>;

// The text the user is shown for a caught error.
inline std::string describe(std::exception_ptr error) {
    return rt::describe(std::move(error));
}
// The first loaded item with the id, or null.
const Item* findItem(const State& s, const rt::Uuid& id);
// Copies of the store's records, made on the main thread that owns them; the records are
// released there too. The JSON columns are decoded on the calling thread.
std::vector<Item> entries(std::vector<HistoryClient::Item> rows);
// The same in its two steps: the records read on the main thread, then decoded.
std::vector<Item::Stored> storedEntries(std::vector<HistoryClient::Item> rows);
std::vector<Item> decoded(std::vector<Item::Stored> stored);

// What a page load asks the store for: the window's query when the load starts. Without an
// active filter it is one of the four plain loads; with one, a single store query of all.
struct PageQuery {
    std::string searchQuery;
    bool showFavoritesOnly = false;
    std::optional<std::string> selectedTag;
    core::HistoryFilter filter;
    core::HistorySortOrder sortOrder = core::HistorySortOrder::dateNewest;
    rt::Date since, until;  // the filter's period, when it has one
    static PageQuery of(const State& s);
    // The store's form of a filtered load.
    HistoryQuery storeQuery() const;
};
// One page of the query, as the store's records (for the main thread) or as entries. Throw the
// store's error.
std::vector<HistoryClient::Item> fetchRows(const HistoryClient& client, const PageQuery& query,
                                           std::int64_t page, std::int64_t pageSize);
std::vector<Item> fetchPage(const HistoryClient& client, const PageQuery& query,
                            std::int64_t page, std::int64_t pageSize);

// ---- loading, paging and the query (HistoryLoadingHandlers.cpp) ----
// The loads share the feature's clients rather than copying the history client into each one.
E onLoadHistory(State&, const std::shared_ptr<const Clients>&);
E onLoadMoreItems(State&, const std::shared_ptr<const Clients>&);
E apply(State&, const Feature::historyLoaded&);
E apply(State&, const Feature::moreItemsLoaded&);
E apply(State&, Feature::historyLoaded&&);  // the entries move into the state
E apply(State&, Feature::moreItemsLoaded&&);
E apply(State&, const Feature::historyLoadFailed&);
E apply(State&, const Feature::searchQueryChanged&);
E apply(State&, const Feature::filterChanged&);
E apply(State&, const Feature::sortOrderChanged&);
E apply(State&, const Feature::selectTag&);
E apply(State&, const Feature::toggleFavoritesOnly&);

// ---- selection, edits, deletion, copy and errors (HistoryEditHandlers.cpp) ----
E apply(State&, const Feature::binding&);
E apply(State&, const Feature::selectItem&);
E apply(State&, const Feature::itemTapped&);
E apply(State&, const Feature::itemUpdated&);
E apply(State&, const Feature::itemDeleted&);
E apply(State&, const Feature::itemsDeleted&);
E apply(State&, const Feature::errorOccurred&);
E apply(State&, const Feature::dismissError&);
E onToggleFavorite(const Clients&, const Feature::toggleFavorite&);
E onAddTag(const Clients&, const Feature::addTag&);
E onRemoveTag(const Clients&, const Feature::removeTag&);
E onDeleteItem(State&, const Clients&, const Feature::deleteItem&);
E onDeleteItems(State&, const Clients&, const Feature::deleteItems&);
E onDeleteAllItems(State&, const Clients&);
E onCopyText(const State&, const Clients&, const Feature::copyText&);

// ---- playback (HistoryPlaybackHandlers.cpp) ----
E onPlayAudio(State&, const Clients&, const Feature::playAudio&);
E onPauseAudio(const Clients&);
E onTogglePlayback(const State&, const Clients&);
E onStopAudio(State&, const Clients&);
E apply(State&, const Feature::playbackEnded&);
E onSeekAudio(const Clients&, const Feature::seekAudio&);
E onSkipAudio(const State&, const Clients&, const Feature::skipAudio&);
E onSetPlaybackRate(const Clients&, const Feature::setPlaybackRate&);
E apply(State&, const Feature::playbackTimeUpdated&);
E apply(State&, const Feature::_playbackStateChanged&);
// The seek target of a skip: within [0, duration], 0 for a target that is not a number.
double skipTarget(const PlaybackClientState& state, double seconds);

// ---- export (HistoryExportHandlers.cpp) ----
E onExportItems(State&, const Clients&, const Feature::exportItems&);
E apply(State&, const Feature::exportFailed&);

// ---- retries (HistoryRetryHandlers.cpp) ----
E onRetryTranscription(State&, const Clients&, const Feature::retryTranscription&);
E onRetrySpeakerLabeling(State&, const Clients&, const Feature::retrySpeakerLabeling&);
E apply(State&, const Feature::retryProgress&);
E apply(State&, const Feature::retryCompleted&);
E apply(State&, const Feature::retryFailed&);
E onCancelRetry(State&);
E apply(State&, const Feature::dismissRetryError&);

// ---- appearing and sync (HistorySyncHandlers.cpp) ----
E onAppear();
E onLoadSyncStatus(const Clients&);
E apply(State&, const Feature::syncStatusLoaded&);
E onSyncToCloud(State&, const Clients&);
E onSyncFromCloud(State&, const Clients&);
E apply(State&, const Feature::syncCompleted&);
E apply(State&, const Feature::syncFailed&);

}  // namespace history
}  // namespace velto
