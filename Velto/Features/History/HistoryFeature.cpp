/*
 * Turns store records into the entries the history window holds, and routes each action to its
 * handler. A record is read on the main thread into a Stored value with its JSON still encoded,
 * then decoded on the calling thread, where a digest of the encoded columns is kept for cheap
 * comparison. Loaded pages that arrive as rvalues move straight into the state; other actions go
 * through one visit over the variant. The handlers work with a set of clients shared through
 * clients_.
 */
#include "Velto/Features/History/HistoryFeature.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "Velto/Features/History/HistoryHandlers.h"
#include "runtime/MainActor.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"

namespace velto {

namespace rt {
// HistoryHandlers.h declares these two instantiations extern, so the files that include it rely on
// the definitions emitted here to link.
template class Effect<HistoryFeature::Action>;
template class Send<HistoryFeature::Action>;
}  // namespace rt

using Feature = HistoryFeature;
using K = TranscriptionHistoryItem::Keys;

TranscriptionHistoryEntry TranscriptionHistoryEntry::of(const TranscriptionHistoryItem& item) {
    // Both steps run on the calling thread, so this has to be called on the thread that owns the
    // record.
    return decode(read(item));
}

TranscriptionHistoryEntry::Stored TranscriptionHistoryEntry::read(
    const TranscriptionHistoryItem& item) {
    Stored stored;
    auto& e = stored.entry;
    // Assigns the base part only; the fields that the entry adds to HistoryItemData are filled one
    // by one below, and a new one needs its own line.
    static_cast<core::HistoryItemData&>(e) = toHistoryItemData(item);
    e.diarizationStatus = item.diarizationState();
    e.diarizationErrorMessage = item.get(K::diarizationErrorMessage);
    e.diarizationJobId = item.get(K::diarizationJobId);
    if (auto data = item.get(K::diagnosticsData)) e.diagnosticsData = std::string(data->begin(), data->end());
    stored.segmentsData = item.get(K::segmentsData);
    stored.diarizedUtterancesData = item.get(K::diarizedUtterancesData);
    return stored;
}

namespace {

// The result serves comparisons within one run: std::hash need not give the same value in another
// run of the program, so it must not be stored.
std::uint64_t digestOf(const std::optional<TranscriptionHistoryItem::Data>& data) {
    // An absent column gets a fixed value of its own instead of being hashed as if it were empty.
    if (!data) return 0x9e3779b97f4a7c15ULL;
    const std::string_view bytes(reinterpret_cast<const char*>(data->data()), data->size());
    return std::hash<std::string_view>{}(bytes) ^ (data->size() * 0x100000001b3ULL);
}

}  // namespace

TranscriptionHistoryEntry TranscriptionHistoryEntry::decode(Stored stored) {
    // Only the entry is moved out; the two encoded columns are separate members of stored and stay
    // intact for the decoding and hashing below.
    auto e = std::move(stored.entry);
    e.segments = TranscriptionHistoryItem::decodeSegments(stored.segmentsData);
    e.diarizedUtterances = TranscriptionHistoryItem::decodeUtterances(stored.diarizedUtterancesData);
    // Equal columns decode to equal values: the hash stands for them in sameAs.
    const auto words = digestOf(stored.segmentsData);
    const auto speakers = digestOf(stored.diarizedUtterancesData);
    // The mix is lopsided on purpose: a plain XOR would give 0 whenever both columns have the same
    // digest, as when both are absent, and could not tell the two columns swapped. Unsigned
    // overflow simply wraps.
    e.storedWords.digest = words ^ (speakers + 0x9e3779b97f4a7c15ULL + (words << 6) + (words >> 2));
    return e;
}

bool TranscriptionHistoryEntry::sameAs(const TranscriptionHistoryEntry& o) const {
    if (this == &o) return true;
    // The cast selects the base type's ==. Comparing the entries themselves would call the
    // defaulted ==, which walks the segments and utterances this method tries to avoid.
    if (!(static_cast<const core::HistoryItemData&>(*this) == o) ||
        diarizationStatus != o.diarizationStatus ||
        diarizationErrorMessage != o.diarizationErrorMessage ||
        diarizationJobId != o.diarizationJobId || diagnosticsData != o.diagnosticsData)
        return false;
    // The first test asks whether a digest is present, not whether it is nonzero. A match settles
    // the answer, so code that changes the segments or utterances of a decoded entry must also
    // reset its digest. A mismatch proves nothing, since different JSON bytes can decode to equal
    // values, and falls through to the full comparison.
    if (storedWords.digest && storedWords.digest == o.storedWords.digest) return true;
    return segments == o.segments && diarizedUtterances == o.diarizedUtterances;
}

// Out of line: the state is large and every user would otherwise compile these.
Feature::State::State() = default;
Feature::State::State(const State&) = default;
Feature::State::State(State&&) noexcept = default;
Feature::State& Feature::State::operator=(const State&) = default;
Feature::State& Feature::State::operator=(State&&) noexcept = default;
Feature::State::~State() = default;
// Defaulted, so a field added to State takes part in the comparison without a change here.
bool operator==(const Feature::State&, const Feature::State&) = default;

// The dependencies are read once, here. pageOrder is not named and takes its default, a new
// PageOrder, which copies of this feature share through clients_.
Feature::HistoryFeature()
    : clients_(std::make_shared<const Clients>(Clients{
          .history = rt::dependency<HistoryClient>(),
          .historySync = rt::dependency<HistorySyncClient>(),
          .clipboard = rt::dependency<ClipboardClient>(),
          .audioPlayback = rt::dependency<AudioPlaybackClient>(),
          .audioStorage = rt::dependency<AudioStorageClient>(),
          .transcription = rt::dependency<TranscriptionClient>(),
          .speakerLabeling = rt::dependency<SpeakerLabelingClient>(),
          .file = rt::dependency<FileClient>(),
      })) {}

namespace history {

// The pointer leads into the state's own items, so use it before they change.
const Item* findItem(const State& s, const rt::Uuid& id) {
    for (const auto& item : s.items)
        if (item.id == id) return &item;
    return nullptr;
}

std::vector<Item::Stored> storedEntries(std::vector<HistoryClient::Item> rows) {
    // The lambda captures rows by reference and its result is returned, so the calling thread
    // waits for the main thread. Null rows are skipped, which can make the result shorter than the
    // input.
    return rt::onMainActor([&] {
        std::vector<Item::Stored> out;
        out.reserve(rows.size());
        for (const auto& row : rows)
            if (row) out.push_back(Item::read(*row));
        // Drops these references while still on the main thread; left to the parameter's
        // destructor, they would be released on the calling thread.
        rows.clear();
        return out;
    });
}

std::vector<Item> decoded(std::vector<Item::Stored> stored) {
    std::vector<Item> out;
    out.reserve(stored.size());
    for (auto& s : stored) out.push_back(Item::decode(std::move(s)));
    return out;
}

std::vector<Item> entries(std::vector<HistoryClient::Item> rows) {
    return decoded(storedEntries(std::move(rows)));
}

}  // namespace history

rt::Effect<Feature::Action> Feature::reduce(State& s, Action&& action) const {
    // Moving the page picks the && overload of apply, which spares a copy of every entry. The
    // action's page is moved from afterwards, so the method returns at once.
    if (auto* page = std::get_if<historyLoaded>(&action)) return history::apply(s, std::move(*page));
    if (auto* page = std::get_if<moreItemsLoaded>(&action))
        return history::apply(s, std::move(*page));
    return reduce(s, std::as_const(action));
}

rt::Effect<Feature::Action> Feature::reduce(State& s, const Action& action) const {
    using namespace history;
    // This reference lasts only as long as clients_, so an effect that outlives the call must copy
    // the clients it needs, as onExportItems does. The two load handlers take the shared pointer
    // itself.
    const Clients& c = *clients_;
    // A named case wins over the generic one at the end, which calls the apply overload for its
    // action; an action type with neither fails to compile. history::onAppear is qualified because
    // inside this class the bare name means the action struct.
    return std::visit(
        rt::overloaded{
            // Loading, paging and the query.
            [&](const loadHistory&) { return onLoadHistory(s, clients_); },
            [&](const loadMoreItems&) { return onLoadMoreItems(s, clients_); },
            // Selection and edits.
            [&](const toggleFavorite& a) { return onToggleFavorite(c, a); },
            [&](const addTag& a) { return onAddTag(c, a); },
            [&](const removeTag& a) { return onRemoveTag(c, a); },
            [&](const deleteItem& a) { return onDeleteItem(s, c, a); },
            [&](const deleteItems& a) { return onDeleteItems(s, c, a); },
            [&](const deleteAllItems&) { return onDeleteAllItems(s, c); },
            [&](const copyText& a) { return onCopyText(s, c, a); },
            [&](const shareItem&) { return E::none(); },
            // Playback.
            [&](const playAudio& a) { return onPlayAudio(s, c, a); },
            [&](const pauseAudio&) { return onPauseAudio(c); },
            [&](const togglePlayback&) { return onTogglePlayback(s, c); },
            [&](const stopAudio&) { return onStopAudio(s, c); },
            [&](const seekAudio& a) { return onSeekAudio(c, a); },
            [&](const skipAudio& a) { return onSkipAudio(s, c, a); },
            [&](const setPlaybackRate& a) { return onSetPlaybackRate(c, a); },
            // Export.
            [&](const exportItems& a) { return onExportItems(s, c, a); },
            [&](const exportSucceeded&) { return E::none(); },
            // Retries.
            [&](const retryTranscription& a) { return onRetryTranscription(s, c, a); },
            [&](const retrySpeakerLabeling& a) { return onRetrySpeakerLabeling(s, c, a); },
            [&](const cancelRetry&) { return onCancelRetry(s); },
            // Appearing and sync.
            [&](const onAppear&) { return history::onAppear(); },
            [&](const loadSyncStatus&) { return onLoadSyncStatus(c); },
            [&](const syncToCloud&) { return onSyncToCloud(s, c); },
            [&](const syncFromCloud&) { return onSyncFromCloud(s, c); },
            // The cases that only write what they carry into the state.
            [&](const auto& a) { return apply(s, a); },
        },
        action);
}

}  // namespace velto
