#pragma once

#include "runtime/Json.h"

// Strict readers for the records' JSON forms (internal): a mistyped member is a decoding error.
namespace velto::keyboard::detail {

using rt::json::requireBool;
using rt::json::requireObject;
using rt::json::requireString;

}  // namespace velto::keyboard::detail
