#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Velto/Windows/Settings/SettingsPage.h"

class QPushButton;
class QStackedWidget;

namespace velto {

// One model as the page lists it: its selection id ("local/" or "cloud/" and the name).
struct ModelChoice {
    std::string selectionId;
    std::string name;
    std::string displayName;
    std::string description;
    friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};

// The on-device catalogue, then the state's cloud models.
std::vector<ModelChoice> localModelChoices();
std::vector<ModelChoice> cloudModelChoices(const SettingsFeature::State& state);
// Whether the card of a model shows as selected. An empty stored id is the model the
// dictation really uses: the default on-device model.
bool isModelSelected(const ModelChoice& model, const std::string& selectedModelId);
// The part after the last "/" of a model name.
std::string baseModelName(const std::string& name);
// Which of the cloud section's views shows.
enum class CloudSection { loading, signInRequired, error, list, empty };
CloudSection cloudSection(const SettingsFeature::State& state, bool hasError);
// The line under a download: "Downloading…" or the percentage, and the phase.
std::string downloadStatusText(const ModelDownloadState& state);
// The warning of a cloud card whose model does not take the spoken language, if any.
std::optional<std::string> languageWarning(const ModelChoice& model,
                                           const SettingsFeature::State& state);

// The transcription model: the preview and memory cards, the on-device models with their
// download, and the cloud models (or why they are not listed).
class ModelsPage final : public SettingsPage {
public:
    ModelsPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
               std::function<void()> navigateToAccount, QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;
    void appeared() override;

private:
    void fillCards(QVBoxLayout* into, const std::vector<ModelChoice>& models,
                   const SettingsFeature::State& state, bool cloud);

    std::function<void()> navigateToAccount_;
    AccentToggle* preview_ = nullptr;
    QComboBox* keepLoaded_ = nullptr;
    QVBoxLayout* localCards_ = nullptr;
    QLabel* download_ = nullptr;
    QPushButton* retryDownload_ = nullptr;
    QStackedWidget* cloud_ = nullptr;
    QLabel* cloudError_ = nullptr;
    QWidget* cloudList_ = nullptr;
    QVBoxLayout* cloudCards_ = nullptr;
    std::map<CloudSection, QWidget*> cloudViews_;
    std::map<QVBoxLayout*, std::vector<ModelChoice>> shownModels_;
};

}  // namespace velto
