/*
 * Runs the two retries of a history item, a new transcription and a new speaker labeling, and
 * keeps their progress and error in the state. Each start handler takes a copy of the item from
 * the loaded list, marks it as retrying and returns an effect that does the slow work. The effect
 * reports back only through actions, whose handlers update the shared retry fields. A completed
 * retry reloads the history, so the new result reaches the list from the store.
 */
#include "Velto/Features/History/HistoryHandlers.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "runtime/Text.h"

namespace velto::history {

namespace {

constexpr const char* kAudioNotFound = "Audio file not found";
constexpr const char* kInvalidModelMetadata = "This history item has invalid model metadata.";

// Progress marks of a retry: the recording found, the work done, the result stored.
constexpr double kProgressStarted = 0.1;
// Nothing is reported while the recogniser runs, so progress rests at 0.1 and then jumps to 0.75.
// Speaker labeling skips this mark and goes from 0.1 to 1.0.
constexpr double kProgressTranscribed = 0.75;
constexpr double kProgressDone = 1.0;

// The id is built from the item's own id, so a cancel can rebuild it from retryingItemId alone.
std::string diarizationId(const rt::Uuid& id) {
    return Feature::retryDiarizationPrefix + id.uuidString();
}

// The item from the list, else from the store: a retry may name an item no page holds.
std::optional<Item> lookUp(const HistoryClient& history, const std::optional<Item>& loaded,
                           const rt::Uuid& id) {
    // The copy taken when the retry started wins, and the store is not read at all in that case.
    if (loaded) return loaded;
    auto row = history.fetchFullItem(id);
    if (!row) return std::nullopt;
    return entries({row}).front();
}

// The order matters: the first test guards the dereferences after it, and an id of blanks alone is
// refused before its form is checked.
bool hasValidModelId(const Item& item) {
    return item.modelId && !rt::text::trimmed(*item.modelId).empty() &&
           core::TranscriptionModelID::isNamespaced(*item.modelId);
}

// Dereferences modelId unchecked, so call it only after hasValidModelId has accepted the item.
SpeakerLabelingRequest labelingRequest(const Item& item) {
    auto model = core::TranscriptionModelID::canonical(*item.modelId);
    return {.historyItemId = item.id,
            .audioPath = item.audioFilePath,
            .words = item.segments,
            .existingJobId = item.diarizationJobId,
            .modelId = model,
            .provider = item.modelProvider,
            .language = item.language,
            .timingModelId = model};
}

// Returns a copy because the effect outlives this call, while a pointer into the list could dangle
// once the state changes.
std::optional<Item> loadedCopy(const State& s, const rt::Uuid& id) {
    const Item* item = findItem(s, id);
    return item ? std::optional(*item) : std::nullopt;
}

void startRetry(State& s, const rt::Uuid& id) {
    s.retryingItemId = id;
    s.retryProgress = 0;
    s.retryError.reset();
}

}  // namespace

E onRetryTranscription(State& s, const Clients& c, const Feature::retryTranscription& a) {
    auto loaded = loadedCopy(s, a.id);
    if (loaded && !loaded->audioFilePath) return E::send(Feature::retryFailed{kAudioNotFound});
    startRetry(s, a.id);
    auto retry = E::run([c, loaded = std::move(loaded), id = a.id](Send send) {
        try {
            auto item = lookUp(c.history, loaded, id);
            if (!item || !item->audioFilePath) return send(Feature::retryFailed{kAudioNotFound});
            auto url = c.audioStorage.resolveAudioURL(*item->audioFilePath);
            if (!url) return send(Feature::retryFailed{kAudioNotFound});
            send(Feature::retryProgress{kProgressStarted});
            // The model selected now, not the one the item was made with; no language hint.
            auto model = c.transcription.model();
            auto result = c.transcription.transcribe(*url, model.id, std::nullopt);
            // A recogniser that reports no length keeps the one measured when it was recorded.
            if (result.duration <= 0) result.duration = item->duration;
            send(Feature::retryProgress{kProgressTranscribed});
            // The store must be written before retryCompleted is sent, since that action starts
            // the reload that reads it.
            c.history.updateFullTranscription(id, result);
            send(Feature::retryProgress{kProgressDone});
            send(Feature::retryCompleted{id, result.text});
        } catch (...) {
            send(Feature::retryFailed{describe(std::current_exception())});
        }
    });
    return retry.cancellable(Feature::retryTranscriptionId);
}

E onRetrySpeakerLabeling(State& s, const Clients& c, const Feature::retrySpeakerLabeling& a) {
    auto loaded = loadedCopy(s, a.id);
    startRetry(s, a.id);
    // An item that is not loaded passes here and is checked in the effect, once the store has
    // supplied it.
    if (loaded && !hasValidModelId(*loaded)) {
        s.retryingItemId.reset();
        s.retryError = kInvalidModelMetadata;
        return E::none();
    }
    auto retry = E::run([c, loaded = std::move(loaded), id = a.id](Send send) {
        std::optional<Item> item;
        try {
            item = lookUp(c.history, loaded, id);
        } catch (...) {
            return send(Feature::retryFailed{describe(std::current_exception())});
        }
        if (!item) return send(Feature::retryFailed{"History item not found"});
        if (!hasValidModelId(*item)) return send(Feature::retryFailed{kInvalidModelMetadata});
        send(Feature::retryProgress{kProgressStarted});
        // Never fails: the outcome is written on the item and shows after the reload.
        c.speakerLabeling.labelHistoryItem(labelingRequest(*item));
        send(Feature::retryProgress{kProgressDone});
        send(Feature::retryCompleted{id, ""});
    });
    return retry.cancellable(diarizationId(a.id), true);
}

E apply(State& s, const Feature::retryProgress& a) {
    s.retryProgress = a.value;
    return E::none();
}

E apply(State& s, const Feature::retryCompleted&) {
    s.retryingItemId.reset();
    s.retryProgress = 0;
    return E::send(Feature::loadHistory{});
}

E apply(State& s, const Feature::retryFailed& a) {
    s.retryingItemId.reset();
    s.retryProgress = 0;
    s.retryError = a.message;
    return E::none();
}

E onCancelRetry(State& s) {
    // The id is taken out before it is cleared, because the labeling's cancel id is derived from
    // it.
    auto running = std::exchange(s.retryingItemId, std::nullopt);
    s.retryProgress = 0;
    if (!running) return E::cancel(Feature::retryTranscriptionId);
    // The state does not record which kind of retry is running, so both are cancelled.
    return E::merge(E::cancel(Feature::retryTranscriptionId), E::cancel(diarizationId(*running)));
}

E apply(State& s, const Feature::dismissRetryError&) {
    s.retryError.reset();
    return E::none();
}

}  // namespace velto::history
