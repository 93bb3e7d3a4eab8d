#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "BetterAuth/AnyCodable.h"
#include "runtime/Date.h"
#include "runtime/Json.h"

namespace betterauth {

using velto::rt::Date;

// Reads a date of a reply: an ISO 8601 date-time with or without fractional seconds, else a
// decimal number of seconds since 1970 (milliseconds when above 1e12). A value that is not a
// string is a type mismatch; a string none of the readings accepts is data-corrupted "Cannot
// decode date from: <text>".
Date flexibleDate(const Json& value, std::string_view key = "");
std::optional<Date> flexibleDateIfPresent(const Json& object, const char* key);
Date requireFlexibleDate(const Json& object, const char* key);
// Dates in request bodies and encoded records: seconds since 2001-01-01.
Json encodeDate(Date date);

// JSON coding of payload types: records with static fromJson/toJson, optionals (null is
// none), lists.
template <class T>
struct Coding {
    static T decode(const Json& json) { return T::fromJson(json); }
    static Json encode(const T& value) { return value.toJson(); }
};

template <class T>
struct Coding<std::optional<T>> {
    static std::optional<T> decode(const Json& json) {
        if (json.is_null()) return std::nullopt;
        return Coding<T>::decode(json);
    }
    static Json encode(const std::optional<T>& value) {
        return value ? Coding<T>::encode(*value) : Json(nullptr);
    }
};

template <class T>
struct Coding<std::vector<T>> {
    static std::vector<T> decode(const Json& json) {
        if (!json.is_array())
            throw velto::rt::DecodingError(velto::rt::DecodingError::Kind::typeMismatch, "",
                                           "expected an array");
        std::vector<T> out;
        for (const auto& element : json) out.push_back(Coding<T>::decode(element));
        return out;
    }
    static Json encode(const std::vector<T>& value) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(Coding<T>::encode(element));
        return out;
    }
};

}  // namespace betterauth
