/*
 * Converts the two vocabulary records to and from JSON through one table of keys and members per
 * record. The same table drives encoding and decoding, so both directions use the same keys.
 */
#include "VeltoCore/Models/VocabularyEntryData.h"

#include "runtime/JsonFields.h"

namespace velto::core {
namespace {

// The strings are the JSON keys: a member can be renamed freely, but changing a string means data
// written under the old key no longer matches.
constexpr std::tuple vocabularyEntryDataFields{
    rt::json::Field{"id", &VocabularyEntryData::id},
    rt::json::Field{"input", &VocabularyEntryData::input},
    rt::json::Field{"replacement", &VocabularyEntryData::replacement},
    rt::json::Field{"isEnabled", &VocabularyEntryData::isEnabled},
    rt::json::Field{"createdAt", &VocabularyEntryData::createdAt},
    rt::json::Field{"updatedAt", &VocabularyEntryData::updatedAt}};

// A member added to the struct stays out of the JSON until it is listed here.
constexpr std::tuple modeVocabularyEntryDataFields{
    rt::json::Field{"id", &ModeVocabularyEntryData::id},
    rt::json::Field{"input", &ModeVocabularyEntryData::input},
    rt::json::Field{"replacement", &ModeVocabularyEntryData::replacement}};

}  // namespace

rt::Json VocabularyEntryData::toJson(rt::DateStrategy dates) const {
    return rt::json::encodeFields(*this, vocabularyEntryDataFields, dates);
}

VocabularyEntryData VocabularyEntryData::fromJson(const rt::Json& j, rt::DateStrategy dates) {
    return rt::json::decodeFields(j, vocabularyEntryDataFields, dates);
}

rt::Json ModeVocabularyEntryData::toJson() const {
    return rt::json::encodeFields(*this, modeVocabularyEntryDataFields);
}

ModeVocabularyEntryData ModeVocabularyEntryData::fromJson(const rt::Json& j) {
    return rt::json::decodeFields(j, modeVocabularyEntryDataFields);
}

}  // namespace velto::core
