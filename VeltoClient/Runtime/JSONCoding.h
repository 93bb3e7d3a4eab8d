#pragma once

// Strict JSON coding of the wire records. Every record reads a JSON object member by member:
// a required member must be present and not null, an optional one is absent when missing or
// null, a present value must have the member's JSON type (a Boolean is never read as a number,
// a number never as text), integers refuse fractional numbers, and members that no field names
// are ignored. Writing leaves absent optionals out (never null).

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/Error.h"
#include "runtime/Json.h"

namespace velto::client {

using rt::Json;

// A value that cannot be written as JSON (a number that is not finite, text that is not UTF-8).
using EncodingError = rt::EncodingError;

// A string enumeration: specialise with the cases and their raw values in declaration order.
//   template <> struct StringEnumCases<E> {
//       static constexpr std::array<std::pair<E, std::string_view>, 2> values{{...}};
//   };
template <class E>
struct StringEnumCases;

template <class E>
concept StringEnum = requires {
    StringEnumCases<E>::values;
};

template <StringEnum E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [c, raw] : StringEnumCases<E>::values)
        if (c == value) return raw;
    return {};
}

// The case whose raw value is exactly `raw` (letter case counts), or nothing.
template <StringEnum E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [c, text] : StringEnumCases<E>::values)
        if (text == raw) return c;
    return std::nullopt;
}

// Every case in declaration order.
template <StringEnum E>
constexpr auto allCases() {
    std::array<E, StringEnumCases<E>::values.size()> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = StringEnumCases<E>::values[i].first;
    return out;
}

// How request bodies are written. Object members always come out in ascending key order.
struct JSONEncodingOptions {
    bool prettyPrinted = true;
    // Slashes inside strings are written as "\/" unless this is set.
    bool withoutEscapingSlashes = false;
    friend bool operator==(const JSONEncodingOptions&, const JSONEncodingOptions&) = default;
};

// The JSON text of a value (keys sorted; pretty-printed with two spaces and " : " when asked).
std::string writeJSON(const Json& value, const JSONEncodingOptions& options = {});

namespace coding {

// "a.b", "a[3]": key paths for error texts.
std::string memberPath(const std::string& path, std::string_view key);
std::string elementPath(const std::string& path, std::size_t index);

// The value as an object; a type-mismatch error otherwise.
const Json& object(const Json& value, const std::string& path);

template <class T>
struct Coder;

// A record reads itself with `static T decode(const Json&, const std::string& path)` and, unless
// it is only ever read, writes itself with `Json encode() const`.
template <class T>
concept Record = requires(const Json& json, const std::string& path) {
    { T::decode(json, path) } -> std::same_as<T>;
};

template <>
struct Coder<std::string> {
    static std::string decode(const Json& j, const std::string& path);
    static Json encode(const std::string& v) { return v; }
};

// A JSON number of any form, read as a double.
template <>
struct Coder<double> {
    static double decode(const Json& j, const std::string& path);
    static Json encode(double v, const std::string& path = {});
};

template <>
struct Coder<bool> {
    static bool decode(const Json& j, const std::string& path);
    static Json encode(bool v) { return v; }
};

// A whole JSON number that fits a 64-bit signed integer (3 and 3.0; never 3.5).
template <>
struct Coder<std::int64_t> {
    static std::int64_t decode(const Json& j, const std::string& path);
    static Json encode(std::int64_t v) { return v; }
};

template <StringEnum E>
struct Coder<E> {
    static E decode(const Json& j, const std::string& path) {
        auto text = Coder<std::string>::decode(j, path);
        if (auto value = fromRawValue<E>(text)) return *value;
        throw rt::DecodingError(rt::DecodingError::Kind::dataCorrupted, path,
                                "\"" + text + "\" is not one of the allowed values");
    }
    static Json encode(E v) { return std::string(rawValue(v)); }
};

template <Record T>
struct Coder<T> {
    static T decode(const Json& j, const std::string& path) { return T::decode(j, path); }
    static Json encode(const T& v) requires requires { v.encode(); }
    { return v.encode(); }
};

template <class T>
struct Coder<std::vector<T>> {
    static std::vector<T> decode(const Json& j, const std::string& path) {
        if (!j.is_array())
            throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, path,
                                    "expected an array");
        std::vector<T> out;
        out.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i)
            out.push_back(Coder<T>::decode(j[i], elementPath(path, i)));
        return out;
    }
    static Json encode(const std::vector<T>& v) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(Coder<T>::encode(e));
        return out;
    }
};

// An open object: every member is one entry.
template <class T>
struct Coder<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Json& j, const std::string& path) {
        std::map<std::string, T> out;
        for (const auto& [key, value] : object(j, path).items())
            out.emplace(key, Coder<T>::decode(value, memberPath(path, key)));
        return out;
    }
    static Json encode(const std::map<std::string, T>& v) {
        Json out = Json::object();
        for (const auto& [key, value] : v) out[key] = Coder<T>::encode(value);
        return out;
    }
};

// A required member of an object: present and not null.
template <class T>
T required(const Json& obj, const char* key, const std::string& path) {
    auto keyPath = memberPath(path, key);
    auto it = obj.find(key);
    if (it == obj.end())
        throw rt::DecodingError(rt::DecodingError::Kind::keyNotFound, keyPath, "missing value");
    if (it->is_null())
        throw rt::DecodingError(rt::DecodingError::Kind::valueNotFound, keyPath, "null value");
    return Coder<T>::decode(*it, keyPath);
}

// An optional member: missing or null gives nothing; a present value must decode.
template <class T>
std::optional<T> optional(const Json& obj, const char* key, const std::string& path) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return Coder<T>::decode(*it, memberPath(path, key));
}

template <class T>
void set(Json& obj, const char* key, const T& value) {
    if constexpr (std::is_same_v<T, double>)
        obj[key] = Coder<double>::encode(value, key);
    else
        obj[key] = Coder<T>::encode(value);
}

template <class T>
void setOptional(Json& obj, const char* key, const std::optional<T>& value) {
    if (value) set(obj, key, *value);
}

}  // namespace coding

// A value (record, enumeration, array or map of them) to JSON and back.
template <class T>
Json encodeJSON(const T& value) {
    if constexpr (std::is_same_v<T, double>)
        return coding::Coder<double>::encode(value);
    else
        return coding::Coder<T>::encode(value);
}

template <class T>
T decodeJSON(const Json& json) {
    return coding::Coder<T>::decode(json, "");
}

// The JSON value of a text. Anything that is not JSON text, a number too large for a double
// included, is a DecodingError.
Json parseJSONText(std::string_view text);

// Parses the text and decodes it; malformed JSON is a DecodingError too.
template <class T>
T decodeJSONText(std::string_view text) {
    return decodeJSON<T>(parseJSONText(text));
}

}  // namespace velto::client
