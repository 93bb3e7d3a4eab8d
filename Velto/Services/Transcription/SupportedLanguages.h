#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

    struct Language {
        std::string code;
        std::string name;
        friend bool operator==(const Language&, const Language&) = default;
    };

    // The 57 languages that can be spoken or translated into, in the pickers' order.
    static const std::vector<Language>& all();
    // Names of codes the pickers offer only when a model lists them.
    static const std::vector<std::pair<std::string, std::string>>& additionalNames();

    // "Auto-detect" for "auto", else the name the two tables give, else the code's English
    // name, else the code in upper case.
    static std::string displayName(const std::string& code);
    // The codes as languages in picker order: the table's in table order, then the others by
    // name.
    static std::vector<Language> orderedLanguages(const std::set<std::string>& codes);
    // The codes a model recognises: a catalogue entry's list, or the one language of a
    // single-language on-device model; empty means any language.
    static std::vector<std::string> languageCodes(const TranscriptionModel& model);

    // The multilingual cloud model offered by name where no catalogue is at hand: "cloud/q7-ultra",
    // "V7 Erozi".
    static const CompatibilityResult::SuggestedModel& suggestedModel();

    // "auto" and a model without a language list are compatible; otherwise the list must hold
    // the code, and the suggested model is offered.
    static CompatibilityResult checkCompatibility(const std::string& language,
                                                  const TranscriptionModel& model);
};

}  // namespace velto
