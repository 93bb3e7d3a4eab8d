#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Support/RawValue.h"
#include "runtime/Json.h"

// Strict readers for the shared values' JSON forms: a mistyped member is a decoding error
// (booleans are not numbers), a missing or null optional member is absent.
namespace velto::core::json {

void requireObject(const rt::Json& j);

double requireNumber(const rt::Json& j, const char* key);
std::optional<double> optionalNumber(const rt::Json& j, const char* key);

bool requireBool(const rt::Json& j, const char* key);
std::optional<bool> optionalBool(const rt::Json& j, const char* key);

std::string requireString(const rt::Json& j, const char* key);
std::optional<std::string> optionalString(const rt::Json& j, const char* key);

std::vector<std::string> requireStringArray(const rt::Json& j, const char* key);

template <RawRepresentable E>
E requireRaw(const rt::Json& j, const char* key) {
    requireObject(j);
    auto it = j.find(key);
    if (it == j.end() || it->is_null())
        throw rt::DecodingError(rt::DecodingError::Kind::keyNotFound, key, "missing value");
    return decodeRawValue<E>(*it, key);
}

template <RawRepresentable E>
std::optional<E> optionalRaw(const rt::Json& j, const char* key) {
    requireObject(j);
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return decodeRawValue<E>(*it, key);
}

}  // namespace velto::core::json
