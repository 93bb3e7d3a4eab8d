#include "Velto/Services/Transcription/SupportedLanguages.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "Velto/Services/Transcription/TranscriptionModel.h"

namespace velto {

std::string SupportedLanguages::displayName(const std::string& code) {
    if (code == "auto") return "Auto-detect";
    icu::Locale locale(code.c_str());
    if (locale.isBogus() || code.empty()) return code;
    icu::UnicodeString name;
    locale.getDisplayName(icu::Locale::getEnglish(), name);
    std::string out;
    name.toUTF8String(out);
    return out.empty() ? code : out;
}

SupportedLanguages::CompatibilityResult SupportedLanguages::checkCompatibility(
    const std::string& language, const TranscriptionModel& model) {
    CompatibilityResult result{true, displayName(language), model.displayName(), std::nullopt};
    if (language == "auto") return result;
    const ModelInfo* info = model.modelInfo();
    if (!info || info->languages.empty()) return result;
    if (std::find(info->languages.begin(), info->languages.end(), language) !=
        info->languages.end())
        return result;
    result.isCompatible = false;
    result.suggestedModel = CompatibilityResult::SuggestedModel{"cloud/q7-ultra", "V7 Erozi"};
    return result;
}

}  // namespace velto
