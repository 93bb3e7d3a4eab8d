#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/Date.h"
#include "runtime/Error.h"
#include "runtime/Uuid.h"

namespace velto::rt {

using Json = nlohmann::json;

// How a type writes its dates.
enum class DateStrategy {
    secondsSinceReferenceDate,  // number of seconds since 2001-01-01 (the platform default)
    millisecondsSince1970,      // integer-valued number of milliseconds since 1970
    iso8601,                    // "2024-05-06T07:08:09Z"
    iso8601WithFractionalSeconds,  // "2024-05-06T07:08:09.123Z"
};

// A malformed or missing value while decoding; the text names the key path.
class DecodingError : public Error {
public:
    enum class Kind { keyNotFound, typeMismatch, dataCorrupted };
    DecodingError(Kind kind, std::string path, std::string detail)
        : kind(kind), path(std::move(path)), detail(std::move(detail)) {}
    std::string description() const override;

    Kind kind;
    std::string path;
    std::string detail;
};

Json encodeDate(Date date, DateStrategy strategy);
Date decodeDate(const Json& value, DateStrategy strategy, std::string_view key = "");

namespace json {

// Parses text, turning a syntax error into a DecodingError.
Json parse(std::string_view text);

// Writes `value` under `key` unless it is absent: absent optionals are omitted, never null.
template <class T>
void setOptional(Json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

inline bool has(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && !it->is_null();
}

// A required member; a missing or mistyped one is a DecodingError naming the key.
template <class T>
T require(const Json& j, const char* key) {
    if (!j.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an object");
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        throw DecodingError(DecodingError::Kind::keyNotFound, key, "missing value");
    try {
        return it->template get<T>();
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError(DecodingError::Kind::typeMismatch, key, e.what());
    }
}

// An optional member: absent and null both give nullopt; a mistyped value is an error.
template <class T>
std::optional<T> optional(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    try {
        return it->template get<T>();
    } catch (const nlohmann::json::exception& e) {
        throw DecodingError(DecodingError::Kind::typeMismatch, key, e.what());
    }
}

// An integer member that rejects fractional numbers (3.5) and non-numbers.
std::int64_t requireInteger(const Json& j, const char* key);
std::optional<std::int64_t> optionalInteger(const Json& j, const char* key);

Date requireDate(const Json& j, const char* key, DateStrategy strategy);
std::optional<Date> optionalDate(const Json& j, const char* key, DateStrategy strategy);
inline void setDate(Json& j, const char* key, Date d, DateStrategy s) { j[key] = encodeDate(d, s); }
inline void setOptionalDate(Json& j, const char* key, const std::optional<Date>& d, DateStrategy s) {
    if (d) j[key] = encodeDate(*d, s);
}

Uuid requireUuid(const Json& j, const char* key);
std::optional<Uuid> optionalUuid(const Json& j, const char* key);

}  // namespace json
}  // namespace velto::rt
