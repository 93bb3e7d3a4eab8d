/*
 * Turns the date forms a server reply may hold into Date values, and writes dates out as one
 * number. Both object lookups hand their member to flexibleDate, which tries ISO 8601 first and a
 * plain number last; they differ in how they treat a missing member.
 */
#include "BetterAuth/Coding.h"

#include <cctype>

#include "runtime/Text.h"

namespace betterauth {

using velto::rt::DecodingError;

namespace {
// strtod in the C locale's syntax, the whole text, no leading blank.
std::optional<double> wholeNumber(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    char* end = nullptr;
    double v = velto::rt::text::parseCNumber(text.c_str(), &end);
    // Parsing must stop exactly at the end of the text: "12abc" stops after two characters and is
    // refused.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return v;
}
}  // namespace

Date flexibleDate(const Json& value, std::string_view key) {
    if (!value.is_string())
        throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key),
                            "expected a date string");
    auto text = value.get<std::string>();
    if (auto d = velto::rt::parseISO8601(text, true)) return *d;
    if (auto d = velto::rt::parseISO8601(text, false)) return *d;
    if (auto n = wholeNumber(text)) {
        // For example, "1700000000000" is above 1e12 and becomes 1700000000 seconds, while
        // "1700000000" is used as it stands.
        double seconds = *n > 1e12 ? *n / 1000.0 : *n;
        return Date::fromTimeIntervalSince1970(seconds);
    }
    throw DecodingError(DecodingError::Kind::dataCorrupted, std::string(key),
                        "Cannot decode date from: " + text);
}

std::optional<Date> flexibleDateIfPresent(const Json& object, const char* key) {
    if (!velto::rt::json::has(object, key)) return std::nullopt;
    return flexibleDate(object.at(key), key);
}

Date requireFlexibleDate(const Json& object, const char* key) {
    if (!object.is_object())
        throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an object");
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw DecodingError(DecodingError::Kind::keyNotFound, key, "missing value");
    return flexibleDate(*it, key);
}

// The result is a JSON number, which flexibleDate would refuse, since it takes strings only.
Json encodeDate(Date date) {
    return date.timeIntervalSinceReferenceDate();
}

}  // namespace betterauth
