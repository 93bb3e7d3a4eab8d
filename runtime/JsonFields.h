#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/Json.h"

// Records whose JSON form is one member per field, written and read in the order of a field list:
//
//     constexpr std::tuple speakerTurnFields{
//         rt::json::Field{"speakerId", &SpeakerTurn::speakerId},
//         rt::json::Field{"confidence", &SpeakerTurn::confidence}};
//     rt::Json SpeakerTurn::toJson() const { return rt::json::encodeFields(*this, speakerTurnFields); }
//
// Writing refuses what JSON text cannot carry and leaves absent optionals out. Reading is strict:
// the value must be an object, a Boolean is never a number nor a number text, a whole number must
// be whole, and a missing or null optional member is absent.
namespace velto::rt::json {

// A member of a record and the key it goes under.
template <class Record, class Member>
struct Field {
    const char* key;
    Member Record::*member;
};
template <class Record, class Member>
Field(const char*, Member Record::*) -> Field<Record, Member>;

// A record with its own JSON form, read and written as a whole.
template <class T>
concept JsonRecord = requires(const T& value, const Json& j) {
    { value.toJson() } -> std::same_as<Json>;
    { T::fromJson(j) } -> std::same_as<T>;
};

// How one member type is written and read.
template <class Member>
struct FieldCoder;

template <>
struct FieldCoder<std::string> {
    static void write(Json& j, const char* key, const std::string& v, DateStrategy) {
        set(j, key, v);
    }
    static std::string read(const Json& j, const char* key, DateStrategy) {
        return requireString(j, key);
    }
};

template <>
struct FieldCoder<bool> {
    static void write(Json& j, const char* key, bool v, DateStrategy) { set(j, key, v); }
    static bool read(const Json& j, const char* key, DateStrategy) { return requireBool(j, key); }
};

template <>
struct FieldCoder<double> {
    static void write(Json& j, const char* key, double v, DateStrategy) { set(j, key, v); }
    static double read(const Json& j, const char* key, DateStrategy) {
        return requireNumber(j, key);
    }
};

template <>
struct FieldCoder<std::int64_t> {
    static void write(Json& j, const char* key, std::int64_t v, DateStrategy) { set(j, key, v); }
    static std::int64_t read(const Json& j, const char* key, DateStrategy) {
        return requireInteger(j, key);
    }
};

template <>
struct FieldCoder<std::vector<std::string>> {
    static void write(Json& j, const char* key, const std::vector<std::string>& v, DateStrategy) {
        set(j, key, v);
    }
    static std::vector<std::string> read(const Json& j, const char* key, DateStrategy) {
        return requireStringArray(j, key);
    }
};

// Written as its upper-case text.
template <>
struct FieldCoder<Uuid> {
    static void write(Json& j, const char* key, const Uuid& v, DateStrategy) {
        set(j, key, v.uuidString());
    }
    static Uuid read(const Json& j, const char* key, DateStrategy) { return requireUuid(j, key); }
};

// In the date strategy the record is coded with.
template <>
struct FieldCoder<Date> {
    static void write(Json& j, const char* key, Date v, DateStrategy dates) {
        setDate(j, key, v, dates);
    }
    static Date read(const Json& j, const char* key, DateStrategy dates) {
        return requireDate(j, key, dates);
    }
};

// An array of records, each in its own form.
template <JsonRecord Element>
struct FieldCoder<std::vector<Element>> {
    static void write(Json& j, const char* key, const std::vector<Element>& v, DateStrategy) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(e.toJson());
        set(j, key, out);
    }
    static std::vector<Element> read(const Json& j, const char* key, DateStrategy) {
        const auto& v = requireMember(j, key);
        if (!v.is_array())
            throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected an array");
        std::vector<Element> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(Element::fromJson(e));
        return out;
    }
};

template <class T>
struct OptionalFieldCoder {
    static void write(Json& j, const char* key, const std::optional<T>& v, DateStrategy dates) {
        if (v) FieldCoder<T>::write(j, key, *v, dates);
    }
};

template <>
struct FieldCoder<std::optional<std::string>> : OptionalFieldCoder<std::string> {
    static std::optional<std::string> read(const Json& j, const char* key, DateStrategy) {
        return optionalString(j, key);
    }
};

template <>
struct FieldCoder<std::optional<bool>> : OptionalFieldCoder<bool> {
    static std::optional<bool> read(const Json& j, const char* key, DateStrategy) {
        return optionalBool(j, key);
    }
};

template <>
struct FieldCoder<std::optional<double>> : OptionalFieldCoder<double> {
    static std::optional<double> read(const Json& j, const char* key, DateStrategy) {
        return optionalNumber(j, key);
    }
};

template <>
struct FieldCoder<std::optional<std::int64_t>> : OptionalFieldCoder<std::int64_t> {
    static std::optional<std::int64_t> read(const Json& j, const char* key, DateStrategy) {
        if (auto* m = optionalMember(j, key)) return toInteger(*m, key);
        return std::nullopt;
    }
};

// The record's object: its fields in list order.
template <class Record, class... Members>
Json encodeFields(const Record& record, const std::tuple<Field<Record, Members>...>& fields,
                  DateStrategy dates = DateStrategy::secondsSinceReferenceDate) {
    Json j = Json::object();
    std::apply(
        [&](const auto&... field) {
            (FieldCoder<std::remove_cvref_t<decltype(record.*field.member)>>::write(
                 j, field.key, record.*field.member, dates),
             ...);
        },
        fields);
    return j;
}

// The record read from its object, field by field in list order; the first failure is thrown.
template <class Record, class... Members>
Record decodeFields(const Json& j, const std::tuple<Field<Record, Members>...>& fields,
                    DateStrategy dates = DateStrategy::secondsSinceReferenceDate) {
    requireObject(j);
    Record record;
    std::apply(
        [&](const auto&... field) {
            ((record.*field.member =
                  FieldCoder<std::remove_cvref_t<decltype(record.*field.member)>>::read(
                      j, field.key, dates)),
             ...);
        },
        fields);
    return record;
}

}  // namespace velto::rt::json
