#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/Date.h"
#include "runtime/Error.h"
#include "runtime/KindError.h"
#include "runtime/Uuid.h"

namespace velto::rt {

using Json = nlohmann::json;

// How a type writes its dates.
enum class DateStrategy {
    secondsSinceReferenceDate,     // number of seconds since 2001-01-01 (the platform default)
    millisecondsSince1970,         // integer-valued number of milliseconds since 1970
    iso8601,                       // "2024-05-06T07:08:09Z"
    iso8601WithFractionalSeconds,  // "2024-05-06T07:08:09.123Z"
};

// A malformed or missing value while decoding; the text names the key path. A required member
// that is absent is `keyNotFound`; one that is present but null is `valueNotFound`.
struct DecodingErrorCases;
using DecodingError = KindError<DecodingErrorCases>;
struct DecodingErrorCases {
    enum class Kind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
    std::string describe(Kind kind) const;

    std::string path;
    std::string detail;
};

// A value that JSON text cannot carry: a number that is not finite (it would be written as null,
// which no reader takes for a number) or a string that is not valid UTF-8.
class EncodingError : public Error {
public:
    EncodingError(std::string path, std::string detail)
        : path(std::move(path)), detail(std::move(detail)) {}
    std::string description() const override;

    std::string path;
    std::string detail;
};

// Throws EncodingError for a date that is no finite time.
Json encodeDate(Date date, DateStrategy strategy, std::string_view key = "");
Date decodeDate(const Json& value, DateStrategy strategy, std::string_view key = "");

namespace json {

// Parses text, turning a syntax error into a DecodingError.
Json parse(std::string_view text);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF).
bool isValidUtf8(std::string_view text);

// Throws EncodingError (naming `path`) when the value holds a number that is not finite or a
// string or member name that is not UTF-8.
void checkEncodable(const Json& value, std::string_view path = "");

// The compact JSON text of a value; EncodingError where checkEncodable fails, never the JSON
// library's own exception.
std::string dump(const Json& value);

// Writes `value` under `key`, refusing with EncodingError what JSON text cannot carry.
template <class T>
void set(Json& j, const char* key, const T& value) {
    Json v = value;
    checkEncodable(v, key);
    j[key] = std::move(v);
}

// Writes `value` under `key` unless it is absent: absent optionals are omitted, never null.
template <class T>
void setOptional(Json& j, const char* key, const std::optional<T>& value) {
    if (value) set(j, key, *value);
}

inline bool has(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && !it->is_null();
}

// A whole number that fits a 64-bit signed integer (3 and 3.0; never 3.5, 2^63 or a
// non-number), else a DecodingError naming `key`.
std::int64_t toInteger(const Json& value, const char* key);

// A member value converted to T: integers through toInteger (and refused when they do not fit
// T), everything else through the JSON library, whose failures become DecodingErrors.
template <class T>
T decodeAs(const Json& value, const char* key) {
    if constexpr (std::integral<T> && !std::same_as<T, bool>) {
        auto v = toInteger(value, key);
        if (!std::in_range<T>(v))
            throw DecodingError(DecodingError::Kind::dataCorrupted, key,
                                "the number is out of range");
        return static_cast<T>(v);
    } else {
        try {
            return value.template get<T>();
        } catch (const nlohmann::json::exception& e) {
            throw DecodingError(DecodingError::Kind::typeMismatch, key, e.what());
        }
    }
}

// The member under `key` of an object: a DecodingError when `j` is no object, when the member
// is missing (keyNotFound) or when it is null (valueNotFound).
const Json& requireMember(const Json& j, const char* key);
// The member when present and not null; nothing otherwise. `j` must be an object.
const Json* optionalMember(const Json& j, const char* key);

// A required member; a missing, null or mistyped one is a DecodingError naming the key.
template <class T>
T require(const Json& j, const char* key) {
    return decodeAs<T>(requireMember(j, key), key);
}

// An optional member: absent and null both give nullopt; a mistyped value is an error.
template <class T>
std::optional<T> optional(const Json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return decodeAs<T>(*it, key);
}

// An integer member that rejects fractional numbers (3.5), numbers beyond 64 bits and
// non-numbers.
std::int64_t requireInteger(const Json& j, const char* key);
std::optional<std::int64_t> optionalInteger(const Json& j, const char* key);

// Strict readers of typed members: a Boolean is never a number, a number never text; a
// missing or null optional member is absent.
void requireObject(const Json& j);
double requireNumber(const Json& j, const char* key);
std::optional<double> optionalNumber(const Json& j, const char* key);
bool requireBool(const Json& j, const char* key);
std::optional<bool> optionalBool(const Json& j, const char* key);
std::string requireString(const Json& j, const char* key);
std::optional<std::string> optionalString(const Json& j, const char* key);
std::vector<std::string> requireStringArray(const Json& j, const char* key);

Date requireDate(const Json& j, const char* key, DateStrategy strategy);
std::optional<Date> optionalDate(const Json& j, const char* key, DateStrategy strategy);
inline void setDate(Json& j, const char* key, Date d, DateStrategy s) {
    j[key] = encodeDate(d, s, key);
}
inline void setOptionalDate(Json& j, const char* key, const std::optional<Date>& d,
                            DateStrategy s) {
    if (d) j[key] = encodeDate(*d, s, key);
}

Uuid requireUuid(const Json& j, const char* key);
std::optional<Uuid> optionalUuid(const Json& j, const char* key);

}  // namespace json
}  // namespace velto::rt
