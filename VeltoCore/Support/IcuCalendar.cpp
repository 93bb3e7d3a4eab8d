/*
 * Turns a CalendarEnvironment into ICU's locale and calendar objects.
 */
#include "VeltoCore/Support/IcuCalendar.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace velto::core::icu_support {

icu::Locale makeLocale(const CalendarEnvironment& env) {
    return icu::Locale::createCanonical(env.localeIdentifier.c_str());
}

std::unique_ptr<icu::Calendar> makeCalendar(const CalendarEnvironment& env) {
    // createInstance adopts the zone even when it fails, so deleting it here would free it twice.
    // An unknown id gives ICU's unknown zone, which behaves like GMT.
    auto* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(env.timeZoneIdentifier));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(zone, makeLocale(env), status));
    if (U_FAILURE(status)) return nullptr;
    return cal;
}

}  // namespace velto::core::icu_support
