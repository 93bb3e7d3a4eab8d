/*
 * Builds the history client, a set of callable operations, in a live, a preview and a test form.
 * The live operations mostly hop to the main actor, work on the store there and return summaries,
 * plain copies or the stored rows themselves. Edits share one path that looks the entry up,
 * changes it and saves it. Saving and replacing a transcription also schedule an upload. Encoding
 * a new recording's data and reading the whole history stay on the calling task, and pruning is
 * split over many main-actor turns.
 */
#include "Velto/History/HistoryClient.h"

#include <algorithm>
#include <limits>
#include <set>

#include "Velto/History/HistoryManager.h"
#include "Velto/History/HistorySyncScheduler.h"
#include "Velto/History/HistorySyncService.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "platform/defaults/UserDefaults.h"
#include "runtime/MainActor.h"
#include "runtime/RawValue.h"
#include "runtime/Text.h"

namespace velto {

using K = TranscriptionHistoryItem::Keys;
using core::HistoryItemData;
using core::HistorySortOrder;

// Copies the row's values into a plain struct that callers can keep without holding the stored
// row. Segments and diarization are not filled in here.
core::HistoryItemData toHistoryItemData(const TranscriptionHistoryItem& item) {
    return HistoryItemData{
        .id = item.id(),
        .text = item.text(),
        .timestamp = item.timestamp(),
        .modelName = item.modelName(),
        .modelId = item.modelId(),
        .modelProvider = item.modelProvider(),
        .duration = item.duration(),
        .audioFilePath = item.audioFilePath(),
        .language = item.get(K::language),
        .confidence = item.get(K::confidence),
        .speed = item.get(K::speed),
        .accuracy = item.get(K::accuracy),
        .isFavorite = item.isFavorite(),
        .tags = item.tags(),
        .originalText = item.get(K::originalText),
        .wasEdited = item.get(K::wasEdited),
        .isSynced = item.isSynced(),
        .lastModified = item.lastModified(),
    };
}

// Overwrites an entry with a new transcription of its audio. Favourite, tags, timestamp and audio
// path are left alone, so the entry keeps its place and its marks in the history.
void applyTranscriptionResult(TranscriptionHistoryItem& item,
                              const TranscriptionClientResult& result, rt::Date now) {
    item.set(K::text, result.text);
    item.setSegments(result.segments, now);
    item.set(K::modelName, result.model);
    // Only a namespaced id replaces the stored one: a bare or missing id would leave the entry
    // with a model id that the sync and the model migrations cannot read.
    if (result.modelId) {
        auto id = core::TranscriptionModelID::normalize(*result.modelId);
        if (core::TranscriptionModelID::isNamespaced(id))
            item.set(K::modelId, core::TranscriptionModelID::canonical(id));
    }
    item.set(K::modelProvider, std::string(rt::rawValue(result.provider)));
    item.set(K::language, std::optional(result.language));
    item.set(K::duration, result.duration);
    // Speaker utterances, error and job belong to the earlier transcript, so the diarization state
    // starts over along with them.
    item.setDiarizationState(DiarizationStatus::notRequested);
    item.set(K::diarizedUtterancesData, std::nullopt);
    item.set(K::diarizationErrorMessage, std::nullopt);
    item.set(K::diarizationJobId, std::nullopt);
    item.set(K::lastModified, now);
    // The entry's content has changed, so it counts as unsynced again even if it was uploaded
    // before.
    item.set(K::isSynced, false);
}

// Turns a zero-based page number into an offset and a limit: page 2 of size 50 gives offset 100
// and limit 50. A negative page or a size below one gives the default page, which callers
// recognise by its zero limit.
HistoryPage HistoryPage::of(std::int64_t page, std::int64_t pageSize) {
    if (page < 0 || pageSize <= 0) return {};
    // Dividing instead of multiplying tests for overflow without causing it. The size is known to
    // be positive here, so the division is valid.
    if (page > std::numeric_limits<std::int64_t>::max() / pageSize) return {};
    return {static_cast<std::size_t>(page * pageSize), static_cast<std::size_t>(pageSize)};
}

namespace {

// Cuts one page out of a complete list by moving its items, which is why the list is taken by
// value. A page that starts past the end is empty.
template <class T>
std::vector<T> slice(std::vector<T> items, HistoryPage page) {
    if (page.limit == 0 || page.offset >= items.size()) return {};
    // The offset is below the size here, so the subtraction cannot wrap, and the end never passes
    // the list. With 120 items, offset 100 and limit 50, min(50, 20) gives 20 and the end is 120.
    auto end = page.offset + std::min(page.limit, items.size() - page.offset);
    return std::vector<T>(std::make_move_iterator(items.begin() + page.offset),
                          std::make_move_iterator(items.begin() + end));
}

// Short form of the rows for the recent and search lists, in the order the store returned them.
std::vector<HistoryClientItem> summaries(const std::vector<HistoryItemPtr>& rows) {
    std::vector<HistoryClientItem> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(toHistoryClientItem(*row));
    return out;
}

std::vector<HistoryItemData> datas(const std::vector<HistoryItemPtr>& rows) {
    std::vector<HistoryItemData> out;
    out.reserve(rows.size());
    for (auto& row : rows) out.push_back(toHistoryItemData(*row));
    return out;
}

// Every row stored under the id (rows that share an id are one entry to the user).
std::vector<HistoryItemPtr> rowsWithID(HistoryManager& store, const rt::Uuid& id) {
    try {
        return store.fetchItemsMatchingID(id);
    } catch (const HistoryError&) {
        // A HistoryError already says what went wrong and passes unchanged; other standard
        // exceptions are wrapped as fetchFailed, so callers can handle one type.
        throw;
    } catch (const std::exception& e) {
        throw HistoryError(HistoryError::Kind::fetchFailed, rt::describe(e));
    }
}

}  // namespace

// Builds each operation as a closure over the environment, which supplies the store, the upload
// trigger, the last sync date and the clock. Replacing the environment is enough to run the same
// operations on another store or a fixed time.
HistoryClient HistoryClient::live(Environment environment) {
    // Shared by the closures, so the environment lives as long as any copied operation does.
    auto env = std::make_shared<const Environment>(std::move(environment));
    // Looks the entry up, edits it and saves it; nothing for an id with no entry.
    auto edit = [env](const rt::Uuid& id, auto&& change) -> HistoryItemPtr {
        auto& store = env->store();
        auto item = store.fetchItem(id);
        if (!item) return nullptr;
        // The change runs on the stored row itself, and that same row is returned after saving. If
        // the change throws, the save is skipped.
        change(*item);
        store.updateItem(item);
        return item;
    };
    // The shared helpers do not hop threads themselves; each operation calls them inside its own
    // main-actor turn. A null result means there was no entry.
    auto toggle = [edit](const rt::Uuid& id, rt::Date now) {
        return edit(id, [&](TranscriptionHistoryItem& item) { item.toggleFavorite(now); });
    };
    auto tag = [edit](const rt::Uuid& id, const std::string& t, bool add, rt::Date now) {
        return edit(id, [&](TranscriptionHistoryItem& item) {
            if (add)
                item.addTag(t, now);
            else
                item.removeTag(t, now);
        });
    };

    HistoryClient c;
    c.saveTranscription = [env](const SaveTranscriptionRequest& request) {
        // A long file's words take a while to encode: here, not in the main thread's turn.
        const auto encoded = HistoryManager::encode(request);
        // Save and upload request share one turn, in this order: if saving throws, no upload is
        // scheduled.
        rt::onMainActor([&] {
            env->store().saveTranscription(request, encoded);
            env->scheduleUpload();
        });
    };
    c.fetchRecentItems = [env](std::int64_t limit) {
        // Also protects the cast below: a limit of -1 would become a huge unsigned count and fetch
        // the whole history.
        if (limit <= 0) return std::vector<HistoryClientItem>{};
        return rt::onMainActor([&] {
            return summaries(env->store().fetchItemsPage(HistorySortOrder::dateNewest, 0,
                                                         static_cast<std::size_t>(limit)));
        });
    };
    c.deleteItem = [env](const rt::Uuid& id) {
        rt::onMainActor([&] {
            auto& store = env->store();
            // Deleting just one of several rows with the same id would leave the entry visible to
            // the user, so all of them go. An unknown id is not an error.
            auto rows = rowsWithID(store, id);
            if (rows.empty()) return;
            if (rows.size() == 1)
                store.deleteItem(rows.front());
            else
                store.deleteItems(rows);
        });
    };
    c.searchItems = [env](const std::string& query) {
        return rt::onMainActor([&] {
            return summaries(env->store().searchItems(query, HistorySortOrder::dateNewest));
        });
    };
    // Only asks for an upload; the call does not wait for the sync to happen.
    c.triggerSync = [env] { rt::onMainActor([&] { env->scheduleUpload(); }); };
    c.fetchAllHistoryItems = [env](Order order) {
        // Read and converted on the calling task, on a context of the store's own: the whole
        // history in one main-thread turn held the shortcut, the tray and the windows at launch.
        return datas(env->store().readAllItems(order));
    };
    c.fetchFavorites = [env](Order order) {
        return rt::onMainActor([&] { return datas(env->store().fetchFavorites(order)); });
    };
    c.fetchItemsWithTag = [env](const std::string& t, Order order) {
        return rt::onMainActor([&] { return datas(env->store().fetchItemsWithTag(t, order)); });
    };
    c.searchHistoryItems = [env](const std::string& query, Order order) {
        return rt::onMainActor([&] { return datas(env->store().searchItems(query, order)); });
    };
    // Called inside the main-actor turn, so the row is copied before it can change again. A
    // missing entry becomes an empty optional.
    auto asData = [](const HistoryItemPtr& item) {
        return item ? std::optional(toHistoryItemData(*item)) : std::nullopt;
    };
    c.toggleFavorite = [env, toggle, asData](const rt::Uuid& id) {
        return rt::onMainActor([&] { return asData(toggle(id, env->now())); });
    };
    c.addTag = [env, tag, asData](const rt::Uuid& id, const std::string& t) {
        return rt::onMainActor([&] { return asData(tag(id, t, true, env->now())); });
    };
    c.removeTag = [env, tag, asData](const rt::Uuid& id, const std::string& t) {
        return rt::onMainActor([&] { return asData(tag(id, t, false, env->now())); });
    };
    // An id with no entry changes nothing and reports nothing.
    c.updateTranscriptionText = [env, edit](const rt::Uuid& id, const std::string& text) {
        rt::onMainActor([&] {
            edit(id, [&](TranscriptionHistoryItem& item) {
                item.set(K::text, text);
                item.set(K::lastModified, env->now());
            });
        });
    };
    c.updateFullTranscription = [env, edit](const rt::Uuid& id,
                                            const TranscriptionClientResult& result) {
        rt::onMainActor([&] {
            auto item = edit(id, [&](TranscriptionHistoryItem& item) {
                applyTranscriptionResult(item, result, env->now());
            });
            // An upload is requested only if the entry was found and saved.
            if (item) env->scheduleUpload();
        });
    };
    // Stores the outcome of a diarization step. Utterances exist only in the ready state and the
    // job id only in the pending one: going from pending to ready stores the list and drops the
    // id, while going to any other state clears the utterances.
    c.updateDiarization = [env, edit](
                              const rt::Uuid& id, DiarizationStatus status,
                              const std::optional<std::vector<core::DiarizedUtterance>>& list,
                              const std::optional<std::string>& message) {
        rt::onMainActor([&] {
            edit(id, [&](TranscriptionHistoryItem& item) {
                auto now = env->now();
                item.setDiarizationState(status);
                // Set on every call, so passing no message clears an error left by an earlier
                // attempt.
                item.set(K::diarizationErrorMessage, message);
                if (status == DiarizationStatus::ready) {
                    item.setDiarizedUtterances(list, now);
                } else {
                    item.set(K::diarizedUtterancesData, std::nullopt);
                    item.set(K::lastModified, now);
                }
                // A pending job keeps its id so its result can still be collected.
                if (status != DiarizationStatus::pending)
                    item.set(K::diarizationJobId, std::nullopt);
            });
        });
    };
    // Touches the job id alone and leaves the modification time as it was; passing nothing clears
    // the id.
    c.updateDiarizationJobId = [edit](const rt::Uuid& id, const std::optional<std::string>& job) {
        rt::onMainActor([&] {
            edit(id, [&](TranscriptionHistoryItem& item) { item.set(K::diarizationJobId, job); });
        });
    };
    c.deleteItems = [env](const std::vector<rt::Uuid>& ids) {
        rt::onMainActor([&] {
            auto& store = env->store();
            std::vector<HistoryItemPtr> rows;
            // A repeated id must not add its rows twice: for ids A, A, B the rows of A are
            // gathered once, then those of B. Everything is gathered before anything is deleted,
            // so a failing lookup leaves the history whole.
            std::set<rt::Uuid> seen;
            for (auto& id : ids)
                if (seen.insert(id).second)
                    for (auto& row : rowsWithID(store, id)) rows.push_back(row);
            store.deleteItems(rows);
        });
    };
    c.deleteAllItems = [env] { rt::onMainActor([&] { env->store().deleteAllItems(); }); };
    c.getUnsyncedCount = [env] {
        return rt::onMainActor([&]() -> std::int64_t {
            try {
                return static_cast<std::int64_t>(env->store().unsyncedCount());
            } catch (const std::exception&) {
                // A failed count reads as zero and does not reach the caller as an error.
                return 0;
            }
        });
    };
    // Runs on the calling thread, without a main-actor turn, as it does not touch the store.
    c.getLastSyncDate = [env] { return env->lastSyncDate(); };
    c.fetchFullItem = [env](const rt::Uuid& id) {
        return rt::onMainActor([&]() -> HistoryItemPtr {
            try {
                return env->store().fetchItem(id);
            } catch (const std::exception&) {
                // A failed lookup looks the same to the caller as an id with no entry.
                return nullptr;
            }
        });
    };
    // The paged operations return the stored rows, not copies. The page is checked first, so an
    // invalid one returns empty without taking a main-actor turn.
    c.fetchFullItemsPaged = [env](std::int64_t page, std::int64_t size, Order order) {
        auto p = HistoryPage::of(page, size);
        if (p.limit == 0) return std::vector<HistoryItemPtr>{};
        return rt::onMainActor([&] { return env->store().fetchItemsPage(order, p.offset, p.limit); });
    };
    c.fetchFullFavoritesPaged = [env](std::int64_t page, std::int64_t size, Order order) {
        auto p = HistoryPage::of(page, size);
        if (p.limit == 0) return std::vector<HistoryItemPtr>{};
        return rt::onMainActor(
            [&] { return env->store().fetchFavoritesPage(order, p.offset, p.limit); });
    };
    c.fetchFullItemsWithTagPaged = [env](const std::string& t, std::int64_t page, std::int64_t size,
                                         Order order) {
        auto p = HistoryPage::of(page, size);
        if (p.limit == 0) return std::vector<HistoryItemPtr>{};
        // Unlike its neighbours, this fetches every row with the tag and then cuts out the page,
        // so its cost grows with the number of tagged rows, not the page size.
        return rt::onMainActor([&] { return slice(env->store().fetchItemsWithTag(t, order), p); });
    };
    c.searchFullItemsPaged = [env](const std::string& query, std::int64_t page, std::int64_t size,
                                   Order order) {
        auto p = HistoryPage::of(page, size);
        if (p.limit == 0) return std::vector<HistoryItemPtr>{};
        return rt::onMainActor(
            [&] { return env->store().searchItemsPage(query, order, p.offset, p.limit); });
    };
    c.fetchFullItemsMatchingPaged = [env](const HistoryQuery& query, std::int64_t page,
                                          std::int64_t size, Order order) {
        auto p = HistoryPage::of(page, size);
        if (p.limit == 0) return std::vector<HistoryItemPtr>{};
        // Offset and limit go to the store, which returns just the rows of this page.
        return rt::onMainActor(
            [&] { return env->store().fetchMatchingPage(query, order, p.offset, p.limit); });
    };
    // The full-item edits run the same helpers as the plain ones but hand back the row itself, or
    // null when the id has no entry.
    c.toggleFavoriteFullItem = [env, toggle](const rt::Uuid& id) {
        return rt::onMainActor([&] { return toggle(id, env->now()); });
    };
    c.addTagFullItem = [env, tag](const rt::Uuid& id, const std::string& t) {
        return rt::onMainActor([&] { return tag(id, t, true, env->now()); });
    };
    c.removeTagFullItem = [env, tag](const rt::Uuid& id, const std::string& t) {
        return rt::onMainActor([&] { return tag(id, t, false, env->now()); });
    };
    c.trimAudioToMostRecent = [env](std::int64_t keep) {
        // A negative count has no meaning; it must not remove every recording.
        if (keep < 0) return;
        // Keeping zero is a valid request and reaches the store; the cast is sound because
        // negative counts have returned already.
        rt::onMainActor([&] { env->store().trimAudioToMostRecent(static_cast<std::size_t>(keep)); });
    };
    c.pruneToRetention = [env](std::int64_t days, std::int64_t maxItems) {
        // A step per main-thread turn: the first prune of a long history deletes tens of
        // thousands of entries, seconds of work the main thread must not be held for.
        HistoryManager::RetentionPrune prune{days, maxItems};
        while (rt::onMainActor([&] { return env->store().pruneToRetention(prune); })) {
        }
    };
    return c;
}

// The environment of the running application. The shared store and scheduler are looked up on each
// call, not when the client is built.
HistoryClient HistoryClient::liveValue() {
    return live(Environment{
        .store = []() -> HistoryManager& { return HistoryManager::shared(); },
        .scheduleUpload = [] { HistorySyncScheduler::shared().scheduleDebouncedSync(); },
        .lastSyncDate = []() -> std::optional<rt::Date> {
            auto stored =
                platform::UserDefaults::standard()->object(HistorySyncService::lastSyncDateKey);
            if (stored)
                if (auto* seconds = std::get_if<double>(&*stored))
                    return rt::Date::fromTimeIntervalSince1970(*seconds);
            return std::nullopt;
        },
        .now = [] { return rt::Date::systemNow(); },
    });
}

namespace {

// Built once and kept, so the random ids stay the same between calls and an id from a fetched
// sample can be found again when a preview toggles it or changes its tags.
const std::vector<HistoryItemData>& previewSamples() {
    static const std::vector<HistoryItemData> samples = [] {
        auto now = rt::Date::systemNow();
        std::vector<HistoryItemData> out;
        for (int i = 0; i < 5; ++i) {
            HistoryItemData d;
            d.id = rt::Uuid::random();
            d.text = "Preview transcription " + std::to_string(i + 1) +
                     ". This is some sample text that would have been transcribed from audio.";
            // Each sample is an hour older than the one before and was last modified halfway
            // between then and now. For i = 2 that is two hours ago, modified one hour ago, with a
            // duration of 20.
            d.timestamp = now - i * 3600.0;
            d.lastModified = now - i * 1800.0;
            d.duration = 10 + 5 * i;
            // Samples alternate between two models, and only the even ones have an audio path, so
            // a preview shows both kinds of row.
            bool even = i % 2 == 0;
            d.modelName = even ? "Parakeet V2" : "Q7 Pro";
            d.modelProvider = even ? "parakeet" : "assemblyai";
            if (even) d.audioFilePath = "/path/to/audio.m4a";
            d.language = "en";
            d.confidence = 0.95;
            d.isFavorite = i == 0 || i == 2;
            if (i == 0) d.tags = {"meeting", "important"};
            if (i == 1) d.tags = {"personal"};
            d.wasEdited = i == 0 || i == 3;
            d.isSynced = i < 3;
            out.push_back(std::move(d));
        }
        return out;
    }();
    return samples;
}

// Copies the samples that pass the test, in sample order.
template <class Keep>
std::vector<HistoryItemData> previewWhere(Keep keep) {
    std::vector<HistoryItemData> out;
    for (auto& s : previewSamples())
        if (keep(s)) out.push_back(s);
    return out;
}

// Works on a copy of the sample, so the change shows only in the returned item. Toggling the same
// sample twice therefore gives the same answer both times.
template <class Change>
std::optional<HistoryItemData> previewChanged(const rt::Uuid& id, Change change) {
    for (auto s : previewSamples())
        if (s.id == id) {
            change(s);
            return s;
        }
    return std::nullopt;
}

}  // namespace

// Starts from the inert client and replaces the operations that have sample data; the others keep
// doing nothing. Sort orders are ignored, so lists come back in sample order.
HistoryClient HistoryClient::previewValue() {
    HistoryClient c = testValue();
    c.fetchRecentItems = [](std::int64_t limit) {
        auto now = rt::Date::systemNow();
        std::vector<HistoryClientItem> out;
        // At most five items: a limit of 3 gives three, 20 gives five, and zero or less gives
        // none. Their ids are new on every call and do not match the shared samples.
        for (std::int64_t i = 0; i < std::min<std::int64_t>(limit, 5); ++i)
            out.push_back({.id = rt::Uuid::random(),
                           .text = "Preview transcription " + std::to_string(i + 1),
                           .date = now - static_cast<double>(i) * 3600.0,
                           .duration = 10.0 + 5.0 * static_cast<double>(i),
                           .model = "Parakeet V2",
                           .language = "en",
                           .hasAudio = i % 2 == 0,
                           .wasEdited = i == 0 || i == 3});
        return out;
    };
    // One made-up hit that echoes the query, whatever it is.
    c.searchItems = [](const std::string& query) {
        return std::vector<HistoryClientItem>{{.id = rt::Uuid::random(),
                                               .text = "Search result for: " + query,
                                               .date = rt::Date::systemNow(),
                                               .duration = 15,
                                               .model = "Parakeet V2",
                                               .language = "en"}};
    };
    c.fetchAllHistoryItems = [](Order) { return previewSamples(); };
    c.fetchFavorites = [](Order) { return previewWhere([](auto& s) { return s.isFavorite; }); };
    c.fetchItemsWithTag = [](const std::string& t, Order) {
        return previewWhere(
            [&](auto& s) { return std::find(s.tags.begin(), s.tags.end(), t) != s.tags.end(); });
    };
    c.searchHistoryItems = [](const std::string& query, Order) {
        // Query and text are both lowercased, so case does not matter.
        auto q = rt::text::lowercased(query);
        return previewWhere(
            [&](auto& s) { return rt::text::lowercased(s.text).find(q) != std::string::npos; });
    };
    c.toggleFavorite = [](const rt::Uuid& id) {
        return previewChanged(id, [](HistoryItemData& s) { s.isFavorite = !s.isFavorite; });
    };
    c.addTag = [](const rt::Uuid& id, const std::string& t) {
        return previewChanged(id, [&](HistoryItemData& s) { s.tags.push_back(t); });
    };
    c.removeTag = [](const rt::Uuid& id, const std::string& t) {
        // Removes every tag equal to t, not just the first.
        return previewChanged(id, [&](HistoryItemData& s) { std::erase(s.tags, t); });
    };
    c.getUnsyncedCount = [] { return std::int64_t{3}; };
    c.getLastSyncDate = [] { return std::optional(rt::Date::systemNow() - 3600.0); };
    return c;
}

// A client that touches no store: its actions do nothing and its queries return empty values. It
// suits tests that replace only the operations they care about, and it is the base of the preview
// client.
HistoryClient HistoryClient::testValue() {
    HistoryClient c;
    c.saveTranscription = [](const SaveTranscriptionRequest&) {};
    c.fetchRecentItems = [](std::int64_t) { return std::vector<HistoryClientItem>{}; };
    c.deleteItem = [](const rt::Uuid&) {};
    c.searchItems = [](const std::string&) { return std::vector<HistoryClientItem>{}; };
    c.triggerSync = [] {};
    c.fetchAllHistoryItems = [](Order) { return std::vector<HistoryItemData>{}; };
    c.fetchFavorites = [](Order) { return std::vector<HistoryItemData>{}; };
    c.fetchItemsWithTag = [](const std::string&, Order) { return std::vector<HistoryItemData>{}; };
    c.searchHistoryItems = [](const std::string&, Order) { return std::vector<HistoryItemData>{}; };
    // An empty result is also what the live client gives for an unknown id, so callers take their
    // no-entry path.
    c.toggleFavorite = [](const rt::Uuid&) { return std::optional<HistoryItemData>{}; };
    c.addTag = [](const rt::Uuid&, const std::string&) { return std::optional<HistoryItemData>{}; };
    c.removeTag = [](const rt::Uuid&, const std::string&) {
        return std::optional<HistoryItemData>{};
    };
    c.updateTranscriptionText = [](const rt::Uuid&, const std::string&) {};
    c.updateFullTranscription = [](const rt::Uuid&, const TranscriptionClientResult&) {};
    c.updateDiarization = [](const rt::Uuid&, DiarizationStatus,
                             const std::optional<std::vector<core::DiarizedUtterance>>&,
                             const std::optional<std::string>&) {};
    c.updateDiarizationJobId = [](const rt::Uuid&, const std::optional<std::string>&) {};
    c.deleteItems = [](const std::vector<rt::Uuid>&) {};
    c.deleteAllItems = [] {};
    c.getUnsyncedCount = [] { return std::int64_t{0}; };
    c.getLastSyncDate = [] { return std::optional<rt::Date>{}; };
    // The full-item operations answer with an empty item, matching the live client's reply when
    // nothing is found.
    c.fetchFullItem = [](const rt::Uuid&) { return Item{}; };
    c.fetchFullItemsPaged = [](std::int64_t, std::int64_t, Order) { return std::vector<Item>{}; };
    c.fetchFullFavoritesPaged = [](std::int64_t, std::int64_t, Order) {
        return std::vector<Item>{};
    };
    c.fetchFullItemsWithTagPaged = [](const std::string&, std::int64_t, std::int64_t, Order) {
        return std::vector<Item>{};
    };
    c.fetchFullItemsMatchingPaged = [](const HistoryQuery&, std::int64_t, std::int64_t, Order) {
        return std::vector<Item>{};
    };
    c.searchFullItemsPaged = [](const std::string&, std::int64_t, std::int64_t, Order) {
        return std::vector<Item>{};
    };
    c.toggleFavoriteFullItem = [](const rt::Uuid&) { return Item{}; };
    c.addTagFullItem = [](const rt::Uuid&, const std::string&) { return Item{}; };
    c.removeTagFullItem = [](const rt::Uuid&, const std::string&) { return Item{}; };
    c.trimAudioToMostRecent = [](std::int64_t) {};
    c.pruneToRetention = [](std::int64_t, std::int64_t) {};
    return c;
}

}  // namespace velto
