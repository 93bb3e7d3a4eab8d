#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "VeltoCore/Support/CalendarEnvironment.h"
#include "runtime/Date.h"
#include "runtime/RawValue.h"

namespace velto::core {

// A selection of history entries. The history feature stores, compares and reports it; how a
// filter matches an entry is up to whoever applies it.
struct HistoryFilter {
    // A period ending now; the raw value is also the display text.
    enum class DateRange {
        today,
        yesterday,
        thisWeek,
        thisMonth,
        last30Days,
        last90Days,
        thisYear,
        custom
    };

    std::optional<DateRange> dateRange;
    std::set<std::string> providers;  // empty: no restriction
    std::set<std::string> languages;  // empty: no restriction
    std::optional<double> minDuration;
    std::optional<double> maxDuration;
    bool onlyWithAudio = false;
    bool onlyEdited = false;

    bool isActive() const;
    void reset() { *this = HistoryFilter(); }

    friend bool operator==(const HistoryFilter&, const HistoryFilter&) = default;
};

}  // namespace velto::core

template <>
struct velto::rt::RawValueTable<velto::core::HistoryFilter::DateRange> {
    using R = core::HistoryFilter::DateRange;
    static constexpr std::array entries{
        std::pair{R::today, std::string_view("Today")},
        std::pair{R::yesterday, std::string_view("Yesterday")},
        std::pair{R::thisWeek, std::string_view("This Week")},
        std::pair{R::thisMonth, std::string_view("This Month")},
        std::pair{R::last30Days, std::string_view("Last 30 Days")},
        std::pair{R::last90Days, std::string_view("Last 90 Days")},
        std::pair{R::thisYear, std::string_view("This Year")},
        std::pair{R::custom, std::string_view("Custom")},
    };
};

namespace velto::core {

// The first instant of the period, computed from `now` with the environment's calendar (time
// zone, first weekday, week rules); `now` itself where the calendar cannot build the date.
// The one-argument form takes the instant and environment from the current dependencies.
rt::Date startDate(HistoryFilter::DateRange range);
rt::Date startDate(HistoryFilter::DateRange range, rt::Date now, const CalendarEnvironment& env);
// The current instant, for every period.
rt::Date endDate(HistoryFilter::DateRange range);
inline rt::Date endDate(HistoryFilter::DateRange, rt::Date now) {
    return now;
}

}  // namespace velto::core
