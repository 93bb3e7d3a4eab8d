#pragma once

#include <string>

#include "runtime/Json.h"

// Strict readers for the records' JSON forms (internal): a mistyped member is a decoding error.
namespace velto::keyboard::detail {

void requireObject(const rt::Json& j);
bool requireBool(const rt::Json& j, const char* key);
std::string requireString(const rt::Json& j, const char* key);

}  // namespace velto::keyboard::detail
