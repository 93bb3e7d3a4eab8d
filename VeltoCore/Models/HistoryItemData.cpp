#include "VeltoCore/Models/HistoryItemData.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include "VeltoCore/Support/IcuCalendar.h"
#include "VeltoCore/Support/JsonCoding.h"
#include "VeltoCore/Support/UnicodeText.h"

namespace velto::core {

std::size_t HistoryItemData::wordCount() const {
    return text::splitOnWhitespace(text).size();
}

std::size_t HistoryItemData::characterCount() const {
    return text::graphemeCount(text);
}

std::string HistoryItemData::relativeTimestamp() const {
    return relativeTimestamp(currentDate(), currentCalendarEnvironment());
}

std::string HistoryItemData::relativeTimestamp(rt::Date now, const CalendarEnvironment& env) const {
    return relativeDateString(timestamp, now, env);
}

std::string relativeDateString(rt::Date date, rt::Date now, const CalendarEnvironment& env) {
    UErrorCode status = U_ZERO_ERROR;
    auto locale = icu_support::makeLocale(env);
    icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    auto cal = icu_support::makeCalendar(env);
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
    cal->setTime(icu_support::toUDate(now), status);
    UDate target = icu_support::toUDate(date);
    int32_t value = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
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
    if (std::isfinite(duration) && std::fabs(duration) < 9.2e18)
        s = static_cast<long long>(duration);
    char buf[64];
    if (s < 60)
        std::snprintf(buf, sizeof buf, "%llds", s % 60);
    else
        std::snprintf(buf, sizeof buf, "%lldm %llds", s / 60, s % 60);
    return buf;
}

std::string HistoryItemData::modelDisplayName() const {
    auto lower = text::lowercased(modelProvider);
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
        label = text::capitalized(modelProvider);
    return modelName + " (" + label + ")";
}

bool HistoryItemData::matchesSearch(std::string_view query) const {
    if (query.empty()) return true;
    auto q = text::lowercased(query);
    if (text::lowercased(text).find(q) != std::string::npos) return true;
    if (text::lowercased(modelName).find(q) != std::string::npos) return true;
    for (const auto& tag : tags)
        if (text::lowercased(tag).find(q) != std::string::npos) return true;
    return false;
}

rt::Json HistoryItemData::toJson(rt::DateStrategy dates) const {
    rt::Json j = rt::Json::object();
    rt::json::set(j, "id", id.uuidString());
    rt::json::set(j, "text", text);
    rt::json::setDate(j, "timestamp", timestamp, dates);
    rt::json::set(j, "modelName", modelName);
    rt::json::setOptional(j, "modelId", modelId);
    rt::json::set(j, "modelProvider", modelProvider);
    rt::json::set(j, "duration", duration);
    rt::json::setOptional(j, "audioFilePath", audioFilePath);
    rt::json::setOptional(j, "language", language);
    rt::json::setOptional(j, "confidence", confidence);
    rt::json::setOptional(j, "speed", speed);
    rt::json::setOptional(j, "accuracy", accuracy);
    rt::json::set(j, "isFavorite", isFavorite);
    rt::json::set(j, "tags", tags);
    rt::json::setOptional(j, "originalText", originalText);
    rt::json::set(j, "wasEdited", wasEdited);
    rt::json::set(j, "isSynced", isSynced);
    rt::json::setDate(j, "lastModified", lastModified, dates);
    return j;
}

HistoryItemData HistoryItemData::fromJson(const rt::Json& j, rt::DateStrategy dates) {
    json::requireObject(j);
    HistoryItemData h;
    h.id = rt::json::requireUuid(j, "id");
    h.text = json::requireString(j, "text");
    h.timestamp = rt::json::requireDate(j, "timestamp", dates);
    h.modelName = json::requireString(j, "modelName");
    h.modelId = json::optionalString(j, "modelId");
    h.modelProvider = json::requireString(j, "modelProvider");
    h.duration = json::requireNumber(j, "duration");
    h.audioFilePath = json::optionalString(j, "audioFilePath");
    h.language = json::optionalString(j, "language");
    h.confidence = json::optionalNumber(j, "confidence");
    h.speed = rt::json::optionalInteger(j, "speed");
    h.accuracy = rt::json::optionalInteger(j, "accuracy");
    h.isFavorite = json::requireBool(j, "isFavorite");
    h.tags = json::requireStringArray(j, "tags");
    h.originalText = json::optionalString(j, "originalText");
    h.wasEdited = json::requireBool(j, "wasEdited");
    h.isSynced = json::requireBool(j, "isSynced");
    h.lastModified = rt::json::requireDate(j, "lastModified", dates);
    return h;
}

}  // namespace velto::core
