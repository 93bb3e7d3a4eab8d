#pragma once

#include <string>

namespace velto::core {

// Raised before a dictation when the chosen language does not fit the selected model.
struct LanguageWarning {
    std::string languageName;
    std::string currentModelName;
    std::string suggestedModelId;  // a model id that supports the language
    std::string suggestedModelName;

    friend bool operator==(const LanguageWarning&, const LanguageWarning&) = default;
};

}  // namespace velto::core
