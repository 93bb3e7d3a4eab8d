#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/Json.h"

namespace velto::keyboard {

// Enumerations stored as fixed texts in the shared suite. A specialisation lists every case
// with its raw value, in declaration order.
template <class E>
struct RawValueTable;

template <class E>
concept RawRepresentable = requires { RawValueTable<E>::entries; };

template <RawRepresentable E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [c, raw] : RawValueTable<E>::entries)
        if (c == value) return raw;
    return {};
}

// Exact, case-sensitive match; any other text gives nothing.
template <RawRepresentable E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [c, r] : RawValueTable<E>::entries)
        if (r == raw) return c;
    return std::nullopt;
}

// A raw value from JSON; another string or a non-string is a decoding error naming `key`.
template <RawRepresentable E>
E decodeRawValue(const rt::Json& j, const char* key) {
    if (!j.is_string())
        throw rt::DecodingError(rt::DecodingError::Kind::typeMismatch, key, "expected a string");
    const auto& text = j.get_ref<const std::string&>();
    if (auto value = fromRawValue<E>(text)) return *value;
    throw rt::DecodingError(rt::DecodingError::Kind::dataCorrupted, key,
                            "cannot initialize from invalid raw value \"" + text + "\"");
}

template <RawRepresentable E>
void to_json(rt::Json& j, const E& value) {
    j = std::string(rawValue(value));
}

template <RawRepresentable E>
void from_json(const rt::Json& j, E& value) {
    value = decodeRawValue<E>(j, "");
}

}  // namespace velto::keyboard
