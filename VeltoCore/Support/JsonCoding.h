#pragma once

#include <optional>

#include "runtime/Json.h"
#include "runtime/RawValue.h"

// Strict readers for the shared values' JSON forms: a mistyped member is a decoding error
// (booleans are not numbers), a missing or null optional member is absent. The typed readers
// are the runtime's; the raw-value readers are the values' own.
namespace velto::core::json {

using rt::json::optionalBool;
using rt::json::optionalNumber;
using rt::json::optionalString;
using rt::json::requireBool;
using rt::json::requireNumber;
using rt::json::requireObject;
using rt::json::requireString;
using rt::json::requireStringArray;

template <rt::RawRepresentable E>
E requireRaw(const rt::Json& j, const char* key) {
    return rt::decodeRawValue<E>(rt::json::requireMember(j, key), key);
}

template <rt::RawRepresentable E>
std::optional<E> optionalRaw(const rt::Json& j, const char* key) {
    if (auto* m = rt::json::optionalMember(j, key)) return rt::decodeRawValue<E>(*m, key);
    return std::nullopt;
}

}  // namespace velto::core::json
