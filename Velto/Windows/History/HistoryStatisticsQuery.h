#pragma once

#include <cstddef>
#include <optional>

#include "Velto/Windows/History/HistoryViewModel.h"

namespace velto {

class HistoryManager;

namespace history_view {

// The statistics of every entry in the store, read in batches of `batch` rows so a long
// history is never held at once; none for an empty store. Main thread, as the store.
std::optional<HistoryStatistics> storedHistoryStatistics(HistoryManager& store,
                                                         std::size_t batch = 2000);

}  // namespace history_view
}  // namespace velto
