#pragma once

#include "runtime/Text.h"

// Text rules of the shared store (internal): the runtime's Unicode trimming and lower-casing.
namespace velto::keyboard::detail {

using rt::text::lowercased;
using rt::text::trimmed;

}  // namespace velto::keyboard::detail
