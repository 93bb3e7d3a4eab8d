#pragma once

#include <optional>

#include "runtime/Date.h"

namespace velto::rt {

// A time sent as milliseconds since 1970 (as servers send them), when it lies within the years
// 1 to 9999 that every date format here can write; nothing otherwise (nor when not finite).
std::optional<Date> dateFromMillisecondsSince1970(double milliseconds);

}  // namespace velto::rt
