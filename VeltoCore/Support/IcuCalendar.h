#pragma once

#include <memory>

#include <unicode/calendar.h>
#include <unicode/locid.h>

#include "VeltoCore/Support/CalendarEnvironment.h"

// ICU calendars for a CalendarEnvironment (internal to VeltoCore).
namespace velto::core::icu_support {

icu::Locale makeLocale(const CalendarEnvironment& env);

// The environment's calendar (its locale's calendar system, first weekday and week rules, in
// its time zone); nullptr when ICU cannot build one.
std::unique_ptr<icu::Calendar> makeCalendar(const CalendarEnvironment& env);

inline UDate toUDate(rt::Date d) { return d.timeIntervalSince1970() * 1000.0; }
inline rt::Date fromUDate(UDate u) { return rt::Date::fromTimeIntervalSince1970(u / 1000.0); }

}  // namespace velto::core::icu_support
