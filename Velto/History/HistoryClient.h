#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Velto/History/HistoryClientItem.h"
#include "Velto/History/HistoryQuery.h"
#include "Velto/History/SaveTranscriptionRequest.h"
#include "Velto/Models/TranscriptionHistoryItem.h"
#include "Velto/Services/Transcription/TranscriptionClient.h"
#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Models/HistorySortOrder.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto {

class HistoryManager;

// The shared-domain form of a stored entry (its tags decoded; no segments or speaker data).
core::HistoryItemData toHistoryItemData(const TranscriptionHistoryItem& item);

// Writes a re-transcription into an existing entry: new text, segments, model, language and
// duration; the speaker labels start again and the entry is offered to the server again. A
// result without a namespaced model id keeps the entry's model id.
void applyTranscriptionResult(TranscriptionHistoryItem& item,
                              const TranscriptionClientResult& result, rt::Date now);

// The features' only access to the transcription history (`history`). Every operation may be
// called from any task; the live value does its work on the main thread (fetchAllHistoryItems
// reads on the calling task, with a store context of its own). Errors of the store
// (HistoryError) reach the caller unchanged. Full records (HistoryItemPtr) belong to the main
// thread and are used there only.
struct HistoryClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "history";

    using Item = std::shared_ptr<TranscriptionHistoryItem>;
    using Order = core::HistorySortOrder;
    using Data = core::HistoryItemData;

    std::function<void(const SaveTranscriptionRequest&)> saveTranscription;
    std::function<std::vector<HistoryClientItem>(std::int64_t limit)> fetchRecentItems;
    std::function<void(const rt::Uuid&)> deleteItem;
    std::function<std::vector<HistoryClientItem>(const std::string& query)> searchItems;
    std::function<void()> triggerSync;
    std::function<std::vector<Data>(Order)> fetchAllHistoryItems;
    std::function<std::vector<Data>(Order)> fetchFavorites;
    std::function<std::vector<Data>(const std::string& tag, Order)> fetchItemsWithTag;
    std::function<std::vector<Data>(const std::string& query, Order)> searchHistoryItems;
    std::function<std::optional<Data>(const rt::Uuid&)> toggleFavorite;
    std::function<std::optional<Data>(const rt::Uuid&, const std::string& tag)> addTag;
    std::function<std::optional<Data>(const rt::Uuid&, const std::string& tag)> removeTag;
    std::function<void(const rt::Uuid&, const std::string& text)> updateTranscriptionText;
    std::function<void(const rt::Uuid&, const TranscriptionClientResult&)> updateFullTranscription;
    std::function<void(const rt::Uuid&, DiarizationStatus,
                       const std::optional<std::vector<core::DiarizedUtterance>>&,
                       const std::optional<std::string>& errorMessage)>
        updateDiarization;
    std::function<void(const rt::Uuid&, const std::optional<std::string>& jobId)>
        updateDiarizationJobId;
    std::function<void(const std::vector<rt::Uuid>&)> deleteItems;
    std::function<void()> deleteAllItems;
    std::function<std::int64_t()> getUnsyncedCount;
    std::function<std::optional<rt::Date>()> getLastSyncDate;
    std::function<Item(const rt::Uuid&)> fetchFullItem;
    std::function<std::vector<Item>(std::int64_t page, std::int64_t pageSize, Order)>
        fetchFullItemsPaged;
    std::function<std::vector<Item>(std::int64_t page, std::int64_t pageSize, Order)>
        fetchFullFavoritesPaged;
    std::function<std::vector<Item>(const std::string& tag, std::int64_t page,
                                    std::int64_t pageSize, Order)>
        fetchFullItemsWithTagPaged;
    std::function<std::vector<Item>(const std::string& query, std::int64_t page,
                                    std::int64_t pageSize, Order)>
        searchFullItemsPaged;
    std::function<std::vector<Item>(const HistoryQuery&, std::int64_t page, std::int64_t pageSize,
                                    Order)>
        fetchFullItemsMatchingPaged;
    std::function<Item(const rt::Uuid&)> toggleFavoriteFullItem;
    std::function<Item(const rt::Uuid&, const std::string& tag)> addTagFullItem;
    std::function<Item(const rt::Uuid&, const std::string& tag)> removeTagFullItem;
    std::function<void(std::int64_t keep)> trimAudioToMostRecent;
    // Deletes, here only, what the history settings no longer keep (0 is no limit); favourites
    // stay. A step of at most 50 entries per main-thread turn, so call it off the main thread.
    std::function<void(std::int64_t days, std::int64_t maxItems)> pruneToRetention;

    // What the live value runs on: the store, the debounced upload, the last sync time and
    // the time now. Tests give their own store and record the uploads armed.
    struct Environment {
        std::function<HistoryManager&()> store;
        std::function<void()> scheduleUpload;
        std::function<std::optional<rt::Date>()> lastSyncDate;
        std::function<rt::Date()> now;
    };
    static HistoryClient live(Environment environment);

    static HistoryClient liveValue();
    // Five fixed sample entries; nothing is ever written.
    static HistoryClient previewValue();
    // Empty lists, nothing, 0; never throws.
    static HistoryClient testValue();
};

// The page rule of the paged fetches: positions [page * size, page * size + size) of `count`
// items; empty for a page past the end, a page size of 0 or a negative page or size.
struct HistoryPage {
    std::size_t offset = 0;
    std::size_t limit = 0;
    static HistoryPage of(std::int64_t page, std::int64_t pageSize);
};

}  // namespace velto
