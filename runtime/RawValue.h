#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/Json.h"

namespace velto::rt {

// Enumerations whose cases travel as fixed texts. A specialisation lists every case with its
// raw value, in declaration order, and is written from a namespace that encloses this one:
//   template <>
//   struct velto::rt::RawValueTable<core::ContextMode> {
//       static constexpr std::array entries{std::pair{core::ContextMode::code,
//       std::string_view("code")}, ...};
//   };
// The JSON library reads and writes such an enumeration as its raw value (the serializer at
// the end), whatever namespace the enumeration is in.
template <class E>
struct RawValueTable;

template <class E>
concept RawRepresentable = requires {
    RawValueTable<E>::entries;
};

template <RawRepresentable E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [c, raw] : RawValueTable<E>::entries)
        if (c == value) return raw;
    return {};
}

// The case whose raw value equals `raw` exactly (case-sensitive, no trimming).
template <RawRepresentable E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [c, r] : RawValueTable<E>::entries)
        if (r == raw) return c;
    return std::nullopt;
}

// Every case, in declaration order.
template <RawRepresentable E>
constexpr auto allCases() {
    constexpr auto& entries = RawValueTable<E>::entries;
    std::array<E, entries.size()> out{};
    for (std::size_t i = 0; i < entries.size(); ++i) out[i] = entries[i].first;
    return out;
}

// JSON form: the raw value as a single string. Another string, or a value that is no string,
// is a decoding error naming `key`.
template <RawRepresentable E>
E decodeRawValue(const Json& j, const char* key = "") {
    if (!j.is_string())
        throw DecodingError(DecodingError::Kind::typeMismatch, key, "expected a string");
    const auto& text = j.get_ref<const std::string&>();
    if (auto value = fromRawValue<E>(text)) return *value;
    throw DecodingError(DecodingError::Kind::dataCorrupted, key,
                        "cannot initialize from invalid raw value \"" + text + "\"");
}

}  // namespace velto::rt

// Chosen over the library's own enumeration serializer (the underlying number).
template <velto::rt::RawRepresentable E>
struct nlohmann::adl_serializer<E, void> {
    static void to_json(velto::rt::Json& j, const E& value) {
        j = std::string(velto::rt::rawValue(value));
    }
    static void from_json(const velto::rt::Json& j, E& value) {
        value = velto::rt::decodeRawValue<E>(j);
    }
};
