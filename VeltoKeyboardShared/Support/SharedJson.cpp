/*
 * Reads required members of a JSON object without converting them. Each typed reader first goes
 * through `required`, which checks the object and then the key, and only then tests the type.
 */
#include "VeltoKeyboardShared/Support/SharedJson.h"

namespace velto::keyboard::detail {
namespace {
using Kind = rt::DecodingError::Kind;

// The reference points into `j`, so it must not outlive it.
const rt::Json& required(const rt::Json& j, const char* key) {
    requireObject(j);
    if (!rt::json::has(j, key)) throw rt::DecodingError(Kind::keyNotFound, key, "missing value");
    return j.at(key);
}
}  // namespace

void requireObject(const rt::Json& j) {
    if (!j.is_object()) throw rt::DecodingError(Kind::typeMismatch, "", "expected an object");
}

bool requireBool(const rt::Json& j, const char* key) {
    const auto& v = required(j, key);
    // The number 1 is refused, not read as true.
    if (!v.is_boolean()) throw rt::DecodingError(Kind::typeMismatch, key, "expected a boolean");
    return v.get<bool>();
}

std::string requireString(const rt::Json& j, const char* key) {
    const auto& v = required(j, key);
    if (!v.is_string()) throw rt::DecodingError(Kind::typeMismatch, key, "expected a string");
    return v.get<std::string>();
}

}  // namespace velto::keyboard::detail
