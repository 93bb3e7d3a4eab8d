#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "VeltoCore/Models/HistoryItemData.h"
#include "runtime/RawValue.h"

namespace velto::core {

// The orders the history can be listed in; the raw value is also the display text.
enum class HistorySortOrder {
    dateNewest,
    dateOldest,
    durationLongest,
    durationShortest,
    textLength
};

}  // namespace velto::core

template <>
struct velto::rt::RawValueTable<velto::core::HistorySortOrder> {
    static constexpr std::array entries{
        std::pair{core::HistorySortOrder::dateNewest, std::string_view("Date (Newest)")},
        std::pair{core::HistorySortOrder::dateOldest, std::string_view("Date (Oldest)")},
        std::pair{core::HistorySortOrder::durationLongest, std::string_view("Duration (Longest)")},
        std::pair{core::HistorySortOrder::durationShortest,
                  std::string_view("Duration (Shortest)")},
        std::pair{core::HistorySortOrder::textLength, std::string_view("Text Length")},
    };
};

namespace velto::core {

constexpr std::string_view displayName(HistorySortOrder order) {
    return rt::rawValue(order);
}

// Whether `a` comes strictly before `b` in this order; equal keys are unordered (no tie-break).
bool isOrderedBefore(HistorySortOrder order, const HistoryItemData& a, const HistoryItemData& b);

}  // namespace velto::core
