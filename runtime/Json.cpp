#include "runtime/Json.h"

#include <cmath>

namespace velto::rt {

std::string DecodingError::description() const {
    switch (kind) {
        case Kind::keyNotFound: return "No value for key \"" + path + "\".";
        case Kind::typeMismatch:
            return "The value for key \"" + path + "\" has the wrong type (" + detail + ").";
        case Kind::dataCorrupted:
            return path.empty() ? "The data is not valid: " + detail + "."
                                : "The value for key \"" + path + "\" is not valid: " + detail + ".";
    }
    return "The data could not be read.";
}

Json encodeDate(Date date, DateStrategy strategy) {
    switch (strategy) {
        case DateStrategy::secondsSinceReferenceDate: return date.timeIntervalSinceReferenceDate();
        case DateStrategy::millisecondsSince1970:
            return static_cast<std::int64_t>(std::llround(date.timeIntervalSince1970() * 1000.0));
        case DateStrategy::iso8601: return formatISO8601(date, false);
        case DateStrategy::iso8601WithFractionalSeconds: return formatISO8601(date, true);
    }
    return nullptr;
}

Date decodeDate(const Json& v, DateStrategy strategy, std::string_view key) {
    std::string k(key);
    switch (strategy) {
        case DateStrategy::secondsSinceReferenceDate:
            if (!v.is_number())
                throw DecodingError(DecodingError::Kind::typeMismatch, k, "expected a number");
            return Date::fromTimeIntervalSinceReferenceDate(v.get<double>());
        case DateStrategy::millisecondsSince1970:
            if (!v.is_number())
                throw DecodingError(DecodingError::Kind::typeMismatch, k, "expected a number");
            return Date::fromTimeIntervalSince1970(v.get<double>() / 1000.0);
        case DateStrategy::iso8601:
        case DateStrategy::iso8601WithFractionalSeconds: {
            if (!v.is_string())
                throw DecodingError(DecodingError::Kind::typeMismatch, k, "expected a date string");
            auto d = parseISO8601(v.get<std::string>(),
                                  strategy == DateStrategy::iso8601WithFractionalSeconds);
            if (!d)
                throw DecodingError(DecodingError::Kind::dataCorrupted, k,
                                    "expected an ISO-8601 date");
            return *d;
        }
    }
    throw DecodingError(DecodingError::Kind::dataCorrupted, k, "unknown date strategy");
}

namespace json {

Json parse(std::string_view text) {
    // Every parser failure is a decoding error: syntax, but also numbers beyond a double.
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError(DecodingError::Kind::dataCorrupted, "", e.what());
    }
}

namespace {
std::int64_t toInteger(const Json& v, const char* key) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18)
            return static_cast<std::int64_t>(d);
        throw DecodingError(DecodingError::Kind::dataCorrupted, key,
                            "a whole number was expected");
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an integer");
}
}  // namespace

std::int64_t requireInteger(const Json& j, const char* key) {
    if (!has(j, key)) throw DecodingError(DecodingError::Kind::keyNotFound, key, "missing value");
    return toInteger(j.at(key), key);
}

std::optional<std::int64_t> optionalInteger(const Json& j, const char* key) {
    if (!j.is_object() || !has(j, key)) return std::nullopt;
    return toInteger(j.at(key), key);
}

Date requireDate(const Json& j, const char* key, DateStrategy s) {
    if (!j.is_object() || !has(j, key))
        throw DecodingError(DecodingError::Kind::keyNotFound, key, "missing value");
    return decodeDate(j.at(key), s, key);
}

std::optional<Date> optionalDate(const Json& j, const char* key, DateStrategy s) {
    if (!j.is_object() || !has(j, key)) return std::nullopt;
    return decodeDate(j.at(key), s, key);
}

Uuid requireUuid(const Json& j, const char* key) {
    auto text = require<std::string>(j, key);
    auto u = Uuid::parse(text);
    if (!u) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "expected a UUID");
    return *u;
}

std::optional<Uuid> optionalUuid(const Json& j, const char* key) {
    auto text = optional<std::string>(j, key);
    if (!text) return std::nullopt;
    auto u = Uuid::parse(*text);
    if (!u) throw DecodingError(DecodingError::Kind::dataCorrupted, key, "expected a UUID");
    return u;
}

}  // namespace json
}  // namespace velto::rt
