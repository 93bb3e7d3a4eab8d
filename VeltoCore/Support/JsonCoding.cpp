/*
 * Reads typed members out of a JSON object and throws a decoding error when one does not fit. A
 * public reader joins two steps: a lookup, which decides what a missing member means, and a
 * converter, which checks the type before it extracts the value.
 */
#include "VeltoCore/Support/JsonCoding.h"

namespace velto::core::json {
namespace {

using Kind = rt::DecodingError::Kind;

// The result points into j, so it must not outlive it. An explicit null counts as missing: {"a":
// null} and {} read the same for "a".
const rt::Json* member(const rt::Json& j, const char* key) {
    requireObject(j);
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

const rt::Json& required(const rt::Json& j, const char* key) {
    if (auto* m = member(j, key)) return *m;
    // A member that is present but null also ends here, as keyNotFound and not as a type mismatch.
    throw rt::DecodingError(Kind::keyNotFound, key, "missing value");
}

double asNumber(const rt::Json& v, const char* key) {
    // Whole numbers pass as well, so 3 reads as 3.0; integers beyond 2^53 may be rounded.
    if (!v.is_number()) throw rt::DecodingError(Kind::typeMismatch, key, "expected a number");
    return v.get<double>();
}

bool asBool(const rt::Json& v, const char* key) {
    if (!v.is_boolean()) throw rt::DecodingError(Kind::typeMismatch, key, "expected a boolean");
    return v.get<bool>();
}

std::string asString(const rt::Json& v, const char* key) {
    if (!v.is_string()) throw rt::DecodingError(Kind::typeMismatch, key, "expected a string");
    return v.get<std::string>();
}

}  // namespace

void requireObject(const rt::Json& j) {
    if (!j.is_object()) throw rt::DecodingError(Kind::typeMismatch, "", "expected an object");
}

double requireNumber(const rt::Json& j, const char* key) { return asNumber(required(j, key), key); }

std::optional<double> optionalNumber(const rt::Json& j, const char* key) {
    // Only absence gives nullopt; a present member of the wrong type still throws.
    if (auto* m = member(j, key)) return asNumber(*m, key);
    return std::nullopt;
}

bool requireBool(const rt::Json& j, const char* key) { return asBool(required(j, key), key); }

std::optional<bool> optionalBool(const rt::Json& j, const char* key) {
    if (auto* m = member(j, key)) return asBool(*m, key);
    return std::nullopt;
}

std::string requireString(const rt::Json& j, const char* key) {
    return asString(required(j, key), key);
}

std::optional<std::string> optionalString(const rt::Json& j, const char* key) {
    if (auto* m = member(j, key)) return asString(*m, key);
    return std::nullopt;
}

std::vector<std::string> requireStringArray(const rt::Json& j, const char* key) {
    const auto& v = required(j, key);
    if (!v.is_array()) throw rt::DecodingError(Kind::typeMismatch, key, "expected an array");
    std::vector<std::string> out;
    out.reserve(v.size());
    // One bad element fails the whole array: ["a", null] throws under the array's key and does not
    // skip the null.
    for (const auto& e : v) out.push_back(asString(e, key));
    return out;
}

}  // namespace velto::core::json
