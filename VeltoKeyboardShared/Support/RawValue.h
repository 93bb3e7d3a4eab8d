#pragma once

#include "runtime/RawValue.h"

namespace velto::keyboard {

using rt::decodeRawValue;
using rt::from_json;
using rt::fromRawValue;
using rt::RawRepresentable;
using rt::rawValue;
using rt::RawValueTable;
using rt::to_json;

}  // namespace velto::keyboard
