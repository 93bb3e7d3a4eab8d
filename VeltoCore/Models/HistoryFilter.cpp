/*
 * Tells whether a filter restricts anything, and turns a named period into its start and end. The
 * short forms fetch the current instant and calendar environment and pass them on. The long
 * startDate sets one calendar to now, changes its fields for the chosen period and reads the
 * instant back.
 */
#include "VeltoCore/Models/HistoryFilter.h"

#include "VeltoCore/Support/IcuCalendar.h"

namespace velto::core {

// Any value that is set counts, even one that excludes nothing, such as a minimum duration of 0 or
// the custom range.
bool HistoryFilter::isActive() const {
    return dateRange.has_value() || !providers.empty() || !languages.empty() || minDuration.has_value() ||
           maxDuration.has_value() || onlyWithAudio || onlyEdited;
}

rt::Date startDate(HistoryFilter::DateRange range) {
    return startDate(range, currentDate(), currentCalendarEnvironment());
}

rt::Date endDate(HistoryFilter::DateRange range) { return endDate(range, currentDate()); }

rt::Date startDate(HistoryFilter::DateRange range, rt::Date now, const CalendarEnvironment& env) {
    using R = HistoryFilter::DateRange;
    // A custom range carries no dates of its own, so its start equals its end.
    if (range == R::custom) return now;
    auto cal = icu_support::makeCalendar(env);
    if (!cal) return now;
    // ICU calls do nothing once the status holds a failure, so the single check after the switch
    // covers every step.
    UErrorCode status = U_ZERO_ERROR;
    cal->setTime(icu_support::toUDate(now), status);

    auto startOfDay = [&] {
        cal->set(UCAL_HOUR_OF_DAY, 0);
        cal->set(UCAL_MINUTE, 0);
        cal->set(UCAL_SECOND, 0);
        cal->set(UCAL_MILLISECOND, 0);
    };
    // Builds a date from the given fields alone, as a calendar does from date components.
    auto fromFields = [&](std::initializer_list<UCalendarDateFields> fields) {
        // Room for eight fields at most; a longer list would overrun the array. All values are
        // read before clear() wipes them.
        int32_t values[8] = {};
        std::size_t n = 0;
        for (auto f : fields) values[n++] = cal->get(f, status);
        cal->clear();
        n = 0;
        for (auto f : fields) cal->set(f, values[n++]);
    };

    switch (range) {
        case R::today: startOfDay(); break;
        case R::yesterday:
            // Stepping back a calendar day, not 24 hours, still lands on midnight when the clocks
            // changed in between.
            startOfDay();
            cal->add(UCAL_DATE, -1, status);
            break;
        // Needs the week's own year: under ISO rules 30 December 2024 lies in week 1 of 2025,
        // which the calendar year 2024 would place almost a year too early.
        case R::thisWeek: fromFields({UCAL_YEAR_WOY, UCAL_WEEK_OF_YEAR}); break;
        case R::thisMonth: fromFields({UCAL_ERA, UCAL_YEAR, UCAL_MONTH}); break;
        // Keeps the time of day, unlike the cases above: 31 March 14:20 gives 1 March 14:20.
        case R::last30Days: cal->add(UCAL_DATE, -30, status); break;
        case R::last90Days: cal->add(UCAL_DATE, -90, status); break;
        case R::thisYear: fromFields({UCAL_ERA, UCAL_YEAR}); break;
        case R::custom: break;
    }
    UDate result = cal->getTime(status);
    if (U_FAILURE(status)) return now;
    return icu_support::fromUDate(result);
}

}  // namespace velto::core
