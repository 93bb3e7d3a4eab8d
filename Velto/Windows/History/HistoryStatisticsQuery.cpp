#include "Velto/Windows/History/HistoryStatisticsQuery.h"

#include "Velto/History/HistoryClient.h"
#include "Velto/History/HistoryManager.h"

#include <algorithm>

namespace velto::history_view {

std::optional<HistoryStatistics> storedHistoryStatistics(HistoryManager& store, std::size_t batch) {
    batch = std::max<std::size_t>(batch, 1);
    std::int64_t count = 0, words = 0, favorites = 0;
    double duration = 0;
    for (std::size_t offset = 0;; offset += batch) {
        const auto rows = store.fetchItemsPage(core::HistorySortOrder::dateNewest, offset, batch);
        for (const auto& row : rows) {
            const auto data = toHistoryItemData(*row);
            ++count;
            duration += data.duration;
            words += static_cast<std::int64_t>(data.wordCount());
            if (data.isFavorite) ++favorites;
        }
        if (rows.size() < batch) break;
    }
    return statisticsOf(count, duration, words, favorites);
}

}  // namespace velto::history_view
