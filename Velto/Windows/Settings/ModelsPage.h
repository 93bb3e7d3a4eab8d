#pragma once

#include <functional>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Velto/Services/Transcription/ModelInfo.h"
#include "Velto/Windows/Settings/SettingsPage.h"

class QPushButton;
class QStackedWidget;

namespace velto {

struct ModelParameterHooks;

// One model as the page lists it: its selection id ("local/" or "cloud/" and the name).
struct ModelChoice {
    std::string selectionId;
    std::string name;
    std::string displayName;
    std::string description;
    ModelInfo info;  // what its card shows
    // The same card: the info's fresh id of each conversion does not count.
    friend bool operator==(const ModelChoice& a, const ModelChoice& b);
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
// What the page says of a stored model that neither list offers (an on-device name the
// catalogue lacks, or a cloud model the server's list lacks), else nothing. While the cloud list
// is loading, failed or needs a sign-in, a cloud model is not judged.
std::optional<std::string> unavailableModelNotice(const SettingsFeature::State& state,
                                                  CloudSection section);
// The line under a download: "Downloading…" or the percentage, and the phase.
std::string downloadStatusText(const ModelDownloadState& state);
// The on-device card the download row stands under: the model whose files the download
// manager fetches (the selected on-device model, or the default one while a cloud model is
// selected). Nothing when the catalogue lacks it: the row then ends the list.
std::optional<std::size_t> downloadRowCard(const std::vector<ModelChoice>& local,
                                           const std::string& selectedModelId);
// The warning of a cloud card whose model does not take the spoken language, if any.
std::optional<std::string> languageWarning(const ModelChoice& model,
                                           const SettingsFeature::State& state);

// The output style of the cloud model whose base name is "s1": the one model parameter the
// page stores ("sarvamOutputStyle"). Other parameters show their default and store nothing.
inline constexpr const char* outputStyleKey = "sarvam_output_style";
bool outputStyleApplies(const std::string& modelName, const std::string& key);
bool isSupportedOutputStyle(const std::string& value);
// The example's language: "auto" while detecting, else the spoken one ("pt_BR" as "pt-br").
std::string outputStyleExampleLanguageCode(const SettingsFeature::State& state);
// Why the style's output may differ from its example, if it may.
std::optional<std::string> outputStyleHint(const SettingsFeature::State& state,
                                           const std::string& value);

// The transcription model: the preview and memory cards, the on-device models with their
// download, and the cloud models (or why they are not listed).
class ModelsPage final : public SettingsPage {
public:
    ModelsPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
               std::function<void()> navigateToAccount, QWidget* parent = nullptr);
    void render(const SettingsFeature::State& state) override;
    void appeared() override;

private:
    ModelParameterHooks outputStyleHooks(const std::string& modelName);
    void fillCards(QVBoxLayout* into, const std::vector<ModelChoice>& models,
                   const SettingsFeature::State& state, bool cloud);

    std::function<void()> navigateToAccount_;
    AccentToggle* preview_ = nullptr;
    QComboBox* keepLoaded_ = nullptr;
    QVBoxLayout* localCards_ = nullptr;
    QLabel* unavailable_ = nullptr;
    QWidget* downloadRow_ = nullptr;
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
