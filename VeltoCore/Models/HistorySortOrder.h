#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Support/RawValue.h"

namespace velto::core {

// The orders the history can be listed in; the raw value is also the display text.
enum class HistorySortOrder { dateNewest, dateOldest, durationLongest, durationShortest, textLength };

template <>
struct RawValueTable<HistorySortOrder> {
    static constexpr std::array entries{
        std::pair{HistorySortOrder::dateNewest, std::string_view("Date (Newest)")},
        std::pair{HistorySortOrder::dateOldest, std::string_view("Date (Oldest)")},
        std::pair{HistorySortOrder::durationLongest, std::string_view("Duration (Longest)")},
        std::pair{HistorySortOrder::durationShortest, std::string_view("Duration (Shortest)")},
        std::pair{HistorySortOrder::textLength, std::string_view("Text Length")},
    };
};

constexpr std::string_view displayName(HistorySortOrder order) { return rawValue(order); }

// Whether `a` comes strictly before `b` in this order; equal keys are unordered (no tie-break).
bool isOrderedBefore(HistorySortOrder order, const HistoryItemData& a, const HistoryItemData& b);

}  // namespace velto::core
