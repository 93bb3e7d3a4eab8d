/*
 * Connects the language picker to the stored settings and sums up the choice in a sentence. A pick
 * is written through bind, and render passes the settings back to the picker and the summary. The
 * picker knows detection as the code "auto", while the settings keep it as a flag beside the
 * language, so this page translates between the two.
 */
#include "Velto/Windows/Settings/LanguagePage.h"

#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

#include "Velto/Services/Transcription/SupportedLanguages.h"
#include "Velto/Windows/Settings/LanguageFlowPicker.h"
#include "VeltoCore/Models/LanguageCode.h"

namespace velto {

using Setting = SettingsFeature::Setting;

// While detecting, the selected language is ignored: target "de" with "de" selected is still
// active, as "de" is compared with "auto".
bool isTranslationActive(const std::string& translateTo, const std::string& selectedLanguage,
                         bool autoDetect) {
    const auto target = core::normalizedLanguageTag(translateTo);
    const auto source =
        autoDetect ? std::string("auto") : core::normalizedLanguageTag(selectedLanguage);
    return !target.empty() && target != source;
}

std::string languageSummary(const std::string& selectedLanguage, bool autoDetect,
                            const std::string& translateTo) {
    const auto source = autoDetect ? std::string("Auto-detect")
                                   : SupportedLanguages::displayName(selectedLanguage);
    // Translation is tested first, so detection with a target reads "translated from Auto-detect
    // to ..." and not as plain detection.
    if (isTranslationActive(translateTo, selectedLanguage, autoDetect))
        return "Transcriptions will be translated from " + source + " to " +
               SupportedLanguages::displayName(translateTo);
    if (!autoDetect) return "Transcribing in " + source;
    return "Language will be automatically detected";
}

LanguagePage::LanguagePage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                           QWidget* parent)
    : SettingsPage(router, environment, parent) {
    auto& flow = section(QStringLiteral("Language Flow"));
    flow_ = new LanguageFlowPicker(SupportedLanguages::all(), true);
    flow_->onSourceChange = [this](const std::string& code) {
        // Detection lives in its own setting; the spoken language keeps the last one chosen.
        if (code == "auto") {
            bind(Setting::autoDetectLanguage, true);
            return;
        }
        // Both writes are needed: while the flag is on, render shows "auto" whatever language is
        // stored.
        bind(Setting::autoDetectLanguage, false);
        bind(Setting::selectedLanguage, code);
    };
    // The empty code is stored as it is and turns translation off.
    flow_->onTargetChange = [this](const std::string& code) { bind(Setting::translateTo, code); };
    flow.addWidget(flow_);
    column().addWidget(caption(QStringLiteral(
        "Select the language you'll speak in and optionally translate to a different language. "
        "Auto-detect works best with multilingual models like V7 Erozi.")));
    summary_ = new QLabel;
    summary_->setObjectName(QStringLiteral("summary"));
    column().addWidget(summary_);
}

void LanguagePage::render(const SettingsFeature::State& s) {
    const bool detect = s.settings.autoDetectLanguage;
    const auto language = s.settings.selectedLanguage;
    const auto target = s.settings.translateTo;
    // setCodes fires no callback, so rendering writes no setting back.
    flow_->setCodes(detect ? std::string("auto") : language, target);
    summary_->setText(QString::fromStdString(languageSummary(language, detect, target)));
}

}  // namespace velto
