/*
 * Compares two history entries by the one key that the chosen order names.
 */
#include "VeltoCore/Models/HistorySortOrder.h"

namespace velto::core {

bool isOrderedBefore(HistorySortOrder order, const HistoryItemData& a, const HistoryItemData& b) {
    switch (order) {
        case HistorySortOrder::dateNewest: return a.timestamp > b.timestamp;
        case HistorySortOrder::dateOldest: return a.timestamp < b.timestamp;
        case HistorySortOrder::durationLongest: return a.duration > b.duration;
        case HistorySortOrder::durationShortest: return a.duration < b.duration;
        // Longest first, measured in user-perceived characters, so multi-byte letters do not rank
        // a text higher.
        case HistorySortOrder::textLength: return a.characterCount() > b.characterCount();
    }
    return false;
}

}  // namespace velto::core
