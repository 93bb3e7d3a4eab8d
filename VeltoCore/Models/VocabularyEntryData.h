#pragma once

#include <optional>
#include <string>

#include "runtime/Date.h"
#include "runtime/Json.h"
#include "runtime/Uuid.h"

namespace velto::core {

// One pair of the personal vocabulary: a word or phrase and what is written in its place.
struct VocabularyEntryData {
    rt::Uuid id;
    std::string input;
    std::optional<std::string> replacement;
    bool isEnabled = true;
    rt::Date createdAt;
    rt::Date updatedAt;

    // "replacement" only when present; unknown keys are ignored on reading. Dates use `dates`.
    rt::Json toJson(rt::DateStrategy dates = rt::DateStrategy::secondsSinceReferenceDate) const;
    static VocabularyEntryData fromJson(const rt::Json& j,
                                        rt::DateStrategy dates = rt::DateStrategy::secondsSinceReferenceDate);

    friend bool operator==(const VocabularyEntryData&, const VocabularyEntryData&) = default;
};

// One vocabulary pair that belongs to a single custom mode.
struct ModeVocabularyEntryData {
    rt::Uuid id;
    std::string input;
    std::optional<std::string> replacement;

    rt::Json toJson() const;
    static ModeVocabularyEntryData fromJson(const rt::Json& j);

    friend bool operator==(const ModeVocabularyEntryData&, const ModeVocabularyEntryData&) = default;
};

inline void to_json(rt::Json& j, const ModeVocabularyEntryData& v) { j = v.toJson(); }
inline void from_json(const rt::Json& j, ModeVocabularyEntryData& v) { v = ModeVocabularyEntryData::fromJson(j); }

}  // namespace velto::core
