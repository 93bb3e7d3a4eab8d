/*
 * Produces what a history item shows: counts, dates, duration, model label, search matches and
 * JSON. Three of the date strings draw on formats cached per thread, while the short and relative
 * ones build their formatter on every call. When ICU cannot build a formatter, the date string
 * comes back empty and no error is raised.
 */
#include "VeltoCore/Models/HistoryItemData.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "VeltoCore/Support/IcuCalendar.h"
#include "runtime/JsonFields.h"
#include "runtime/Text.h"

namespace velto::core {
namespace {

// Both toJson and fromJson walk this table, so a new member stays out of the JSON until it gets a
// line here.
constexpr std::tuple historyItemDataFields{
    rt::json::Field{"id", &HistoryItemData::id},
    rt::json::Field{"text", &HistoryItemData::text},
    rt::json::Field{"timestamp", &HistoryItemData::timestamp},
    rt::json::Field{"modelName", &HistoryItemData::modelName},
    rt::json::Field{"modelId", &HistoryItemData::modelId},
    rt::json::Field{"modelProvider", &HistoryItemData::modelProvider},
    rt::json::Field{"duration", &HistoryItemData::duration},
    rt::json::Field{"audioFilePath", &HistoryItemData::audioFilePath},
    rt::json::Field{"language", &HistoryItemData::language},
    rt::json::Field{"confidence", &HistoryItemData::confidence},
    rt::json::Field{"speed", &HistoryItemData::speed},
    rt::json::Field{"accuracy", &HistoryItemData::accuracy},
    rt::json::Field{"isFavorite", &HistoryItemData::isFavorite},
    rt::json::Field{"tags", &HistoryItemData::tags},
    rt::json::Field{"originalText", &HistoryItemData::originalText},
    rt::json::Field{"wasEdited", &HistoryItemData::wasEdited},
    rt::json::Field{"isSynced", &HistoryItemData::isSynced},
    rt::json::Field{"lastModified", &HistoryItemData::lastModified}};

}  // namespace

std::size_t HistoryItemData::wordCount() const {
    return rt::text::wordCount(text);
}

// Counts graphemes, not bytes, so the result can be smaller than text.size().
std::size_t HistoryItemData::characterCount() const {
    return rt::text::graphemeCount(text);
}

// Reads the clock at each call, so the text ages and must be asked for again; pass now and the
// environment for a repeatable result.
std::string HistoryItemData::relativeTimestamp() const {
    return relativeTimestamp(currentDate(), currentCalendarEnvironment());
}

std::string HistoryItemData::relativeTimestamp(rt::Date now, const CalendarEnvironment& env) const {
    return relativeDateString(timestamp, now, env);
}

std::string shortDateTimeString(rt::Date date, const CalendarEnvironment& env) {
    std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kShort, icu::DateFormat::kShort, icu_support::makeLocale(env)));
    if (!formatter) return {};
    // The formatter takes ownership of the zone. For an identifier it does not know, ICU supplies
    // a zone that behaves like GMT.
    formatter->adoptTimeZone(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(env.timeZoneIdentifier)));
    icu::UnicodeString out;
    formatter->format(icu_support::toUDate(date), out);
    std::string s;
    out.toUTF8String(s);
    return s;
}

namespace {

// Either all three are set or, after any ICU failure, all are null.
struct AbbreviatedFormats {
    std::unique_ptr<icu::SimpleDateFormat> date, dateTime, numericDateTime;
};

AbbreviatedFormats makeAbbreviatedFormats(const CalendarEnvironment& env) {
    UErrorCode status = U_ZERO_ERROR;
    const auto locale = icu_support::makeLocale(env);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return {};
    // These are skeletons, not patterns: they name the wanted fields and the locale picks order
    // and punctuation, such as "MMM d, y" for US English. The "j" below stands for the locale's
    // preferred hour cycle.
    const auto datePattern = generator->getBestPattern(u"yMMMd", status);
    auto timePattern = generator->getBestPattern(u"jmm", status);
    // CLDR 42 puts a narrow no-break space before the day period ("9:30\u202FPM"); the History
    // window's other times are written with a plain one, and so were these until now.
    timePattern.findAndReplace(u"\u202F", u" ");
    // The long styles' glue, with its word for "at" ("{1} 'at' {0}", "{1} 'um' {0}"): the
    // medium one would join with a bare comma.
    auto pattern = generator->getDateTimeFormat(UDAT_LONG, status);
    // In the glue {1} is the date and {0} the time, so US English gives "MMM d, y 'at' h:mm a".
    // The quotes must stay, or the formatter would read the letters of "at" as pattern fields.
    pattern.findAndReplace(u"{1}", datePattern).findAndReplace(u"{0}", timePattern);
    // The numeric date keeps the whole year ("1/5/2025, 3:04 PM"), where the short style cuts it
    // to two digits; joined as the medium style joins.
    auto numericPattern = generator->getDateTimeFormat(UDAT_MEDIUM, status);
    // Reuses the time pattern that already has its plain space, so both date-time forms write the
    // time alike.
    numericPattern.findAndReplace(u"{1}", generator->getBestPattern(u"yMd", status))
        .findAndReplace(u"{0}", timePattern);
    if (U_FAILURE(status)) return {};

    AbbreviatedFormats formats;
    formats.date = std::make_unique<icu::SimpleDateFormat>(datePattern, locale, status);
    formats.dateTime = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
    formats.numericDateTime = std::make_unique<icu::SimpleDateFormat>(numericPattern, locale, status);
    // A constructor can fail and still leave an object behind, so the whole set is dropped rather
    // than returned half usable.
    if (U_FAILURE(status)) return {};
    // Each format owns and deletes its zone, so each needs a new one; a shared zone would be
    // deleted three times.
    for (auto* f : {formats.date.get(), formats.dateTime.get(), formats.numericDateTime.get()})
        f->adoptTimeZone(
            icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(env.timeZoneIdentifier)));
    return formats;
}

// Building the formats reads the locale's data (about a third of a millisecond), and a history
// list writes a date per row: each thread keeps those of the last environment it used.
const AbbreviatedFormats& abbreviatedFormats(const CalendarEnvironment& env) {
    // Holds a single environment: alternating between two rebuilds the formats on every call. The
    // returned reference ends when this thread next asks for another environment. A failed build
    // is cached too and is not retried until the environment changes.
    thread_local std::optional<std::pair<CalendarEnvironment, AbbreviatedFormats>> cached;
    if (!cached || cached->first != env) cached.emplace(env, makeAbbreviatedFormats(env));
    return cached->second;
}

std::string formatted(const icu::SimpleDateFormat* format, rt::Date date) {
    // Null when the formats could not be built for this environment.
    if (!format) return {};
    icu::UnicodeString out;
    format->format(icu_support::toUDate(date), out);
    std::string s;
    out.toUTF8String(s);
    return s;
}

}  // namespace

std::string abbreviatedDateString(rt::Date date, const CalendarEnvironment& env) {
    return formatted(abbreviatedFormats(env).date.get(), date);
}

std::string abbreviatedDateTimeString(rt::Date date, const CalendarEnvironment& env) {
    return formatted(abbreviatedFormats(env).dateTime.get(), date);
}

std::string numericDateTimeString(rt::Date date, const CalendarEnvironment& env) {
    return formatted(abbreviatedFormats(env).numericDateTime.get(), date);
}

std::string relativeDateString(rt::Date date, rt::Date now, const CalendarEnvironment& env, RelativeUnits style) {
    UErrorCode status = U_ZERO_ERROR;
    auto locale = icu_support::makeLocale(env);
    icu::RelativeDateTimeFormatter formatter(locale, nullptr,
                                             style == RelativeUnits::abbreviated ? UDAT_STYLE_SHORT : UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    auto cal = icu_support::makeCalendar(env);
    // One check serves both the formatter and the calendar, before either is used.
    if (U_FAILURE(status) || !cal) return {};

    // Calendar differences from now to the date, largest unit first, each taken off before the
    // next (as calendar component differences are).
    struct UnitField {
        UCalendarDateFields field;
        URelativeDateTimeUnit unit;
    };
    static constexpr UnitField units[] = {
        {UCAL_YEAR, UDAT_REL_UNIT_YEAR},         {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
        {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK}, {UCAL_DATE, UDAT_REL_UNIT_DAY},
        {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},  {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
        {UCAL_SECOND, UDAT_REL_UNIT_SECOND},
    };
    // The calendar starts at now and the differences run towards the date, so a past date gives
    // negative values.
    cal->setTime(icu_support::toUDate(now), status);
    UDate target = icu_support::toUDate(date);
    // Stays at zero seconds when the two instants are less than a second apart.
    int32_t value = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    // fieldDifference also moves the calendar forward or back by the units it counted, so the next
    // field sees only the rest. From 10 March noon to 1 March noon, year and month give 0 and week
    // gives -1; the loop stops there and the two remaining days are not shown.
    for (const auto& u : units) {
        int32_t diff = cal->fieldDifference(target, u.field, status);
        if (U_FAILURE(status)) return {};
        if (diff != 0) {
            value = diff;
            unit = u.unit;
            break;
        }
    }
    icu::UnicodeString out;
    // The sign selects the wording, "1 week ago" or "in 1 week". formatNumeric keeps the number,
    // so a day back reads "1 day ago" and not "yesterday".
    formatter.formatNumeric(static_cast<double>(value), unit, out, status);
    if (U_FAILURE(status)) return {};
    std::string s;
    out.toUTF8String(s);
    return s;
}

std::string HistoryItemData::formattedDuration() const {
    // Durations that are no finite 64-bit number of seconds do not occur in recorded history;
    // they show as zero rather than overflow.
    long long s = 0;
    // The bound lies just below 2^63, about 9.22e18, beyond which the cast would be undefined. The
    // cast drops the fraction, so 59.9 shows as "59s".
    if (std::isfinite(duration) && std::fabs(duration) < 9.2e18)
        s = static_cast<long long>(duration);
    char buf[64];
    // There is no hour part: 125.7 gives "2m 5s" and 3725 gives "62m 5s".
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%llds", s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lldm %llds", s / 60, s % 60);
    return buf;
}

// The provider is matched without regard to case, so model "base" with provider "PARAKEET" gives
// "base (Local)". A provider not in the list is shown capitalized from its stored spelling.
std::string HistoryItemData::modelDisplayName() const {
    auto lower = rt::text::lowercased(modelProvider);
    std::string label;
    if (lower == "parakeet")
        label = "Local";
    else if (lower == "groq")
        label = "Groq";
    else if (lower == "openai")
        label = "OpenAI";
    else if (lower == "deepgram")
        label = "Deepgram";
    else if (lower == "assemblyai")
        label = "AssemblyAI";
    else
        label = rt::text::capitalized(modelProvider);
    return modelName + " (" + label + ")";
}

// Looks for the whole query as one substring, ignoring case, in the text, the model name and each
// tag separately. "red car" therefore needs those words side by side in one field. The original
// text is not searched.
bool HistoryItemData::matchesSearch(std::string_view query) const {
    // An empty query matches every item, so a blank search box hides nothing.
    if (query.empty()) return true;
    auto q = rt::text::lowercased(query);
    if (rt::text::lowercased(text).find(q) != std::string::npos) return true;
    if (rt::text::lowercased(modelName).find(q) != std::string::npos) return true;
    for (const auto& tag : tags)
        if (rt::text::lowercased(tag).find(q) != std::string::npos) return true;
    return false;
}

// The caller chooses how dates are written; fromJson needs the matching strategy to read them
// back.
rt::Json HistoryItemData::toJson(rt::DateStrategy dates) const {
    return rt::json::encodeFields(*this, historyItemDataFields, dates);
}

HistoryItemData HistoryItemData::fromJson(const rt::Json& j, rt::DateStrategy dates) {
    return rt::json::decodeFields(j, historyItemDataFields, dates);
}

}  // namespace velto::core
