#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VeltoCore/Support/CalendarEnvironment.h"
#include "runtime/Date.h"
#include "runtime/Json.h"
#include "runtime/Uuid.h"

namespace velto::core {

// One history entry as a plain value (the shared-domain form of the persistent record).
struct HistoryItemData {
    rt::Uuid id;
    std::string text;
    rt::Date timestamp;
    std::string modelName;
    std::optional<std::string> modelId;
    std::string modelProvider;  // provider label as stored ("parakeet" for on-device)
    double duration = 0;
    std::optional<std::string> audioFilePath;
    std::optional<std::string> language;
    std::optional<double> confidence;
    std::optional<std::int64_t> speed;
    std::optional<std::int64_t> accuracy;
    bool isFavorite = false;
    std::vector<std::string> tags;
    std::optional<std::string> originalText;
    bool wasEdited = false;
    bool isSynced = false;
    rt::Date lastModified;

    // Non-empty pieces between white-space and line-break characters.
    std::size_t wordCount() const;
    // User-perceived characters (grapheme clusters).
    std::size_t characterCount() const;
    // "2 hours ago", "in 3 days": full unit names in the environment's locale. The no-argument
    // form takes the instant and environment from the current dependencies.
    std::string relativeTimestamp() const;
    std::string relativeTimestamp(rt::Date now, const CalendarEnvironment& env) const;
    // "45s" below a minute, else "2m 5s"; whole seconds, truncated.
    std::string formattedDuration() const;
    // "<modelName> (<provider label>)".
    std::string modelDisplayName() const;
    // Empty query matches; else a case-insensitive substring of the text, model name or a tag.
    bool matchesSearch(std::string_view query) const;

    // Keys are exactly the field names; absent optionals are left out. Dates use `dates`.
    rt::Json toJson(rt::DateStrategy dates = rt::DateStrategy::secondsSinceReferenceDate) const;
    static HistoryItemData fromJson(const rt::Json& j,
                                    rt::DateStrategy dates = rt::DateStrategy::secondsSinceReferenceDate);

    friend bool operator==(const HistoryItemData&, const HistoryItemData&) = default;
};

// Relative description of `date` seen from `now` ("5 minutes ago", "in 2 weeks"; abbreviated,
// "5 min. ago"), choosing the largest calendar unit that is not zero (year, month, week, day,
// hour, minute, second).
enum class RelativeUnits { full, abbreviated };
std::string relativeDateString(rt::Date date, rt::Date now, const CalendarEnvironment& env,
                               RelativeUnits units = RelativeUnits::full);

// The locale's numeric date with its short time ("3/14/26, 9:26 AM" in en_US), in the
// environment's time zone.
std::string shortDateTimeString(rt::Date date, const CalendarEnvironment& env);

// The locale's abbreviated date ("Dec 20, 2026", "20. Dez. 2026", "2026年12月20日"), and that date
// with the locale's short time joined as the locale joins a date and the time on it ("Dec 20,
// 2026 at 9:30 PM", "20. Dez. 2026 um 21:30"), in the environment's calendar and time zone.
std::string abbreviatedDateString(rt::Date date, const CalendarEnvironment& env);
std::string abbreviatedDateTimeString(rt::Date date, const CalendarEnvironment& env);
// The locale's numeric date with the whole year and its short time ("1/5/2025, 3:04 PM").
std::string numericDateTimeString(rt::Date date, const CalendarEnvironment& env);

}  // namespace velto::core
