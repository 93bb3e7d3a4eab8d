#include "VeltoCore/Models/VocabularyEntryData.h"

#include "VeltoCore/Support/JsonCoding.h"

namespace velto::core {

rt::Json VocabularyEntryData::toJson(rt::DateStrategy dates) const {
    rt::Json j = rt::Json::object();
    rt::json::set(j, "id", id.uuidString());
    rt::json::set(j, "input", input);
    rt::json::setOptional(j, "replacement", replacement);
    rt::json::set(j, "isEnabled", isEnabled);
    rt::json::setDate(j, "createdAt", createdAt, dates);
    rt::json::setDate(j, "updatedAt", updatedAt, dates);
    return j;
}

VocabularyEntryData VocabularyEntryData::fromJson(const rt::Json& j, rt::DateStrategy dates) {
    json::requireObject(j);
    VocabularyEntryData e;
    e.id = rt::json::requireUuid(j, "id");
    e.input = json::requireString(j, "input");
    e.replacement = json::optionalString(j, "replacement");
    e.isEnabled = json::requireBool(j, "isEnabled");
    e.createdAt = rt::json::requireDate(j, "createdAt", dates);
    e.updatedAt = rt::json::requireDate(j, "updatedAt", dates);
    return e;
}

rt::Json ModeVocabularyEntryData::toJson() const {
    rt::Json j = rt::Json::object();
    rt::json::set(j, "id", id.uuidString());
    rt::json::set(j, "input", input);
    rt::json::setOptional(j, "replacement", replacement);
    return j;
}

ModeVocabularyEntryData ModeVocabularyEntryData::fromJson(const rt::Json& j) {
    json::requireObject(j);
    ModeVocabularyEntryData e;
    e.id = rt::json::requireUuid(j, "id");
    e.input = json::requireString(j, "input");
    e.replacement = json::optionalString(j, "replacement");
    return e;
}

}  // namespace velto::core
