#pragma once

#include <string>

#include "Velto/Windows/Settings/SettingsPage.h"

namespace velto {

class LanguageFlowPicker;

// Whether transcriptions are translated: the target, normalised ("_" as "-", lower case), is
// set and differs from the source ("auto" while detecting).
bool isTranslationActive(const std::string& translateTo, const std::string& selectedLanguage,
                         bool autoDetect);
// The page's summary line of the chosen flow.
std::string languageSummary(const std::string& selectedLanguage, bool autoDetect,
                            const std::string& translateTo);

// The language spoken (or detection) and the language to translate into.
class LanguagePage final : public SettingsPage {
public:
    LanguagePage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                 QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;

    LanguageFlowPicker* flow() const { return flow_; }

private:
    LanguageFlowPicker* flow_ = nullptr;
    QLabel* summary_ = nullptr;
};

}  // namespace velto
