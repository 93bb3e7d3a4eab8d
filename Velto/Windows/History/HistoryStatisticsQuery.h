#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "Velto/Windows/History/HistoryViewModel.h"

namespace velto {

class HistoryManager;

namespace rt {
class MainExecutor;
}

namespace history_view {

// The rows a batch of the count reads: a few milliseconds of the main thread.
inline constexpr std::size_t statisticsBatch = 10'000;

// The statistics of every entry in the store, read in batches of `batch` rows; none for an
// empty store. Main thread, as the store.
std::optional<HistoryStatistics> storedHistoryStatistics(HistoryManager& store,
                                                         std::size_t batch = statisticsBatch);

// The same counted one batch per turn of `main` (the store's thread), so the window stays
// responsive over a long history; `reply` gets the result there. Dropping the returned handle
// stops the count and `reply` is never called. A batch reads only the three columns it sums:
// large batches mean fewer turns, in which the window draws fewer frames meanwhile.
using StatisticsReply = std::function<void(std::optional<HistoryStatistics>)>;
std::shared_ptr<void> countStoredHistoryStatistics(HistoryManager& store, rt::MainExecutor& main,
                                                   StatisticsReply reply,
                                                   std::size_t batch = statisticsBatch);

}  // namespace history_view
}  // namespace velto
