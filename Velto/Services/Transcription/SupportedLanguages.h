#pragma once

#include <optional>
#include <string>

namespace velto {

class TranscriptionModel;

// The language table the model cards and the dictation's language check share.
struct SupportedLanguages {
    struct CompatibilityResult {
        struct SuggestedModel {
            std::string id;
            std::string displayName;
            friend bool operator==(const SuggestedModel&, const SuggestedModel&) = default;
        };
        bool isCompatible = true;
        std::string languageName;
        std::string modelName;
        std::optional<SuggestedModel> suggestedModel;
        friend bool operator==(const CompatibilityResult&, const CompatibilityResult&) = default;
    };

    // "Auto-detect" for "auto", else the code's English display name (the code itself when
    // unknown).
    static std::string displayName(const std::string& code);

    // "auto", a model that is not a server catalogue entry and one without a language list are
    // compatible; otherwise the list must hold the code, and "cloud/q7-ultra" is suggested.
    static CompatibilityResult checkCompatibility(const std::string& language,
                                                  const TranscriptionModel& model);
};

}  // namespace velto
