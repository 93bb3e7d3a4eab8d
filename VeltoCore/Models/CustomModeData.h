#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/Models/VocabularyEntryData.h"
#include "runtime/Date.h"
#include "runtime/Uuid.h"

namespace velto::core {

// A custom mode: a named AI-editing instruction with an optional icon (a symbol name).
struct CustomModeData {
    rt::Uuid id;
    std::string name;
    std::string prompt;
    std::optional<std::string> icon;
    bool isEnabled = true;
    rt::Date createdAt;
    rt::Date updatedAt;
    // The mode's own language and translation target; none follows the global settings.
    std::optional<std::string> language;
    std::optional<std::string> translateTo;
    std::vector<ModeVocabularyEntryData> vocabulary;  // the mode's own pairs, in their order

    friend bool operator==(const CustomModeData&, const CustomModeData&) = default;
};

// What the user enters to create a custom mode.
struct CreateModeParams {
    std::string name;
    std::string prompt;
    std::optional<std::string> icon;
    std::optional<std::string> language;
    std::optional<std::string> translateTo;
    std::vector<ModeVocabularyEntryData> vocabulary;

    friend bool operator==(const CreateModeParams&, const CreateModeParams&) = default;
};

// A partial update of a custom mode: an absent field leaves that property unchanged.
struct UpdateModeParams {
    std::optional<std::string> name;
    std::optional<std::string> prompt;
    std::optional<std::string> icon;
    std::optional<bool> isEnabled;
    std::optional<std::string> language;
    std::optional<std::string> translateTo;
    std::optional<std::vector<ModeVocabularyEntryData>> vocabulary;

    friend bool operator==(const UpdateModeParams&, const UpdateModeParams&) = default;
};

}  // namespace velto::core
