#pragma once

#include <string>
#include <vector>

#include "VeltoCore/Models/HistoryItemData.h"
#include "runtime/Json.h"

namespace velto {

// The content types of the history exports' save panels.
inline constexpr const char* kJsonContentType = "public.json";
inline constexpr const char* kPlainTextContentType = "public.plain-text";

// A history export file's text: the array of records pretty-printed with sorted keys (dates are
// written by the records, as ISO 8601). Throws rt::json's error for a value JSON cannot hold
// (a duration that is not finite).
std::string encodeExportDocument(const rt::Json& records);

// Every field of each entry, as the settings' history export writes it.
std::string encodeHistoryExport(const std::vector<core::HistoryItemData>& items);

}  // namespace velto
