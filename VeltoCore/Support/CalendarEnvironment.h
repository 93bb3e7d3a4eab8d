#pragma once

#include <string>

#include "runtime/Date.h"

namespace velto::core {

// The locale and time zone that calendar arithmetic and relative dates use. The live value
// follows the user's settings (LC_ALL/LC_TIME/LANG and the host time zone); tests pin them.
// The current instant comes from the `date` dependency (rt::DateKey).
struct CalendarEnvironment {
    std::string localeIdentifier;    // ICU form: "en_US", "de_DE", "en_GB@calendar=gregorian"
    std::string timeZoneIdentifier;  // Olson id: "UTC", "Europe/Berlin"

    static CalendarEnvironment system();

    friend bool operator==(const CalendarEnvironment&, const CalendarEnvironment&) = default;
};

// Dependency key (`calendarEnvironment`): live = the user's locale and time zone; test =
// en_US in UTC, so results are fixed.
struct CalendarEnvironmentKey {
    using Value = CalendarEnvironment;
    static Value liveValue() { return CalendarEnvironment::system(); }
    static Value testValue() { return CalendarEnvironment{"en_US", "UTC"}; }
};

// The current instant and environment from the current dependency values.
rt::Date currentDate();
CalendarEnvironment currentCalendarEnvironment();

}  // namespace velto::core
