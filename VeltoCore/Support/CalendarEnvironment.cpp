/*
 * Builds the locale and time zone used for calendar work from the process environment and the
 * host, and reads the current instant and environment through the dependency values, so replacing
 * a dependency changes what callers get without touching these functions.
 */
#include "VeltoCore/Support/CalendarEnvironment.h"

#include <cstdlib>
#include <memory>

#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "runtime/Dependencies.h"

namespace velto::core {
namespace {

// "de_DE.UTF-8@euro" -> "de_DE@euro"; "C"/"POSIX" -> "en_US_POSIX".
std::string localeFromEnvironment() {
    // The first variable that is set and not empty wins, so an empty LC_ALL with LC_TIME=de_DE
    // gives de_DE, whatever LANG says.
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* v = std::getenv(name);
        if (!v || !*v) continue;
        std::string s(v);
        if (s == "C" || s == "POSIX" || s.starts_with("C.")) return "en_US_POSIX";
        auto dot = s.find('.');
        if (dot != std::string::npos) {
            auto at = s.find('@', dot);
            s = s.substr(0, dot) + (at != std::string::npos ? s.substr(at) : "");
        }
        return s;
    }
    return icu::Locale::getDefault().getName();
}

}  // namespace

CalendarEnvironment CalendarEnvironment::system() {
    CalendarEnvironment env;
    env.localeIdentifier = localeFromEnvironment();
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    icu::UnicodeString id;
    // A zone that could not be detected leaves the id empty, which ends as "UTC" below.
    if (zone) zone->getID(id);
    id.toUTF8String(env.timeZoneIdentifier);
    if (env.timeZoneIdentifier.empty()) env.timeZoneIdentifier = "UTC";
    return env;
}

rt::Date currentDate() { return rt::dependency<rt::DateKey>()(); }

CalendarEnvironment currentCalendarEnvironment() { return rt::dependency<CalendarEnvironmentKey>(); }

}  // namespace velto::core
