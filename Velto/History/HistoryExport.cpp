#include "Velto/History/HistoryExport.h"

namespace velto {

std::string encodeExportDocument(const rt::Json& records) {
    // Objects keep their members sorted by key.
    rt::json::checkEncodable(records);
    return records.dump(2);
}

std::string encodeHistoryExport(const std::vector<core::HistoryItemData>& items) {
    // Absent optionals are left out by toJson.
    rt::Json array = rt::Json::array();
    for (const auto& item : items) array.push_back(item.toJson(rt::DateStrategy::iso8601));
    return encodeExportDocument(array);
}

}  // namespace velto
