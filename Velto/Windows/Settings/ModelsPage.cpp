/*
 * Derives what the models page shows from the settings state and keeps its widgets in step with
 * it. The free functions work out the model lists, the cloud section, notices, warnings and
 * download text without touching a widget. The constructor builds the page once, and `render` then
 * applies a state to it, with `fillCards` creating cards again only when their list has changed.
 * User actions leave as sent actions or bound settings, and their effect appears when `render`
 * gets the resulting state.
 */
#include "Velto/Windows/Settings/ModelsPage.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <tuple>

#include "Velto/DesignSystem/AccentToggle.h"
#include "Velto/DesignSystem/Theme.h"
#include "Velto/Services/Transcription/ModelInfo.h"
#include "Velto/Services/Transcription/ParakeetModel.h"
#include "Velto/Services/Transcription/SupportedLanguages.h"
#include "Velto/Windows/Settings/LanguagePage.h"
#include "Velto/Windows/Settings/ModelCard.h"
#include "Velto/Windows/Settings/WrappedLabel.h"
#include "VeltoCore/Models/LanguageCode.h"
#include "VeltoCore/Models/TranscriptionModelID.h"

namespace velto {

using Setting = SettingsFeature::Setting;

// `fillCards` uses this to decide whether cards must be rebuilt, so a field that a card shows from
// its model has to be listed here. Fields left out, such as the info's languages, can change
// without a rebuild.
bool operator==(const ModelChoice& a, const ModelChoice& b) {
    // `std::tie` returns references into its argument, so the choice must be taken by reference; a
    // by-value parameter would leave them dangling once the lambda returns.
    auto fields = [](const ModelChoice& c) {
        const auto& i = c.info;
        return std::tie(c.selectionId, c.name, c.displayName, c.description, i.provider,
                        i.displayName, i.description, i.speed, i.accuracy, i.attribution,
                        i.supportsStreamingOutput, i.parameters);
    };
    return fields(a) == fields(b);
}

std::vector<ModelChoice> localModelChoices() {
    std::vector<ModelChoice> out;
    for (const auto& model : ParakeetModel::availableModels()) {
        // Ratings are cut, not rounded, when turned into percent: 0.956 becomes 95.
        ModelInfo info{.id = model.id,
                       .provider = model.provider,
                       .name = model.name,
                       .displayName = model.displayName,
                       // The catalogue rates from 0 to 1, the cards in percent.
                       .speed = static_cast<std::int64_t>(std::trunc(model.speed * 100)),
                       .accuracy = static_cast<std::int64_t>(std::trunc(model.accuracy * 100)),
                       .supportsStreamingInput = model.supportsStreamingInput,
                       .supportsStreamingOutput = model.supportsStreamingOutput};
        // The label depends on having fewer than two languages, so an empty list reads as English
        // too.
        info.description = "On-device \u2022 " + std::string(model.supportedLanguages.size() < 2
                                                                  ? "English"
                                                                  : "25+ languages");
        for (const auto& language : model.supportedLanguages)
            info.languages.push_back(language.first);
        // The choice holds its own copy of `info`, so the description and languages must be filled
        // in before this line. The "local/" prefix is what `isModelSelected` puts before the
        // default model's name.
        out.push_back({"local/" + model.name, model.name, model.displayName, info.description, info});
    }
    return out;
}

// Keeps the order of the state's list, which is also the order of the cards.
std::vector<ModelChoice> cloudModelChoices(const SettingsFeature::State& state) {
    std::vector<ModelChoice> out;
    for (const auto& model : state.cloudModels) {
        const auto info = ModelInfo::fromAPIModel(model);
        out.push_back({info.selectionId(), info.name, info.displayName, info.description, info});
    }
    return out;
}

// The model is matched by its last name segment, so "x/s1" qualifies and "s1-x" does not. The
// output style hooks use this test to leave other models and parameters alone.
bool outputStyleApplies(const std::string& modelName, const std::string& key) {
    return key == outputStyleKey && baseModelName(modelName) == "s1";
}

// The change hook drops a value outside this set, so a new style must be added here before it can
// be stored from a card.
bool isSupportedOutputStyle(const std::string& value) {
    return value == "transcribe" || value == "verbatim" || value == "translit" || value == "codemix";
}

// Auto-detect outranks the selected language, which can still hold a value while detection is on.
std::string outputStyleExampleLanguageCode(const SettingsFeature::State& s) {
    return s.settings.autoDetectLanguage ? std::string("auto")
                                         : core::normalizedLanguageTag(s.settings.selectedLanguage);
}

// The first condition that fits wins: an active translation, then auto-detect, then romanization
// with English selected. With translation and auto-detect both on, only the translation hint
// appears.
std::optional<std::string> outputStyleHint(const SettingsFeature::State& s,
                                           const std::string& value) {
    if (isTranslationActive(s.settings.translateTo, s.settings.selectedLanguage,
                            s.settings.autoDetectLanguage))
        return "Translation in Language Flow overrides Output Style.";
    if (s.settings.autoDetectLanguage)
        return "Examples reflect mixed English + Indic speech for auto-detect. Actual output "
               "follows detected language(s).";
    if (value == "translit" && core::normalizedLanguageTag(s.settings.selectedLanguage) == "en")
        return "English input remains English. Romanization applies to Indic scripts.";
    return std::nullopt;
}

// With nothing stored, the default on-device model counts as selected. A stored id is compared as
// it stands, so one that matches no choice leaves every card unselected.
bool isModelSelected(const ModelChoice& model, const std::string& selectedModelId) {
    if (!selectedModelId.empty()) return model.selectionId == selectedModelId;
    return model.selectionId == "local/" + ParakeetModel::defaultModel().name;
}

// Returns the last segment that is not empty, so trailing slashes are ignored. For "x/s1/" the
// loop finds "x", then "s1", then an empty segment it skips, and returns "s1". A name that is
// empty or only slashes comes back unchanged.
std::string baseModelName(const std::string& name) {
    std::string last;
    std::size_t start = 0;
    while (start <= name.size()) {
        // `find` returns npos when no slash is left. Capping it at the size makes `end + 1` pass
        // the loop's limit; npos + 1 would wrap to 0 and the loop would never end.
        const auto end = std::min(name.find('/', start), name.size());
        if (end > start) last = name.substr(start, end - start);
        start = end + 1;
    }
    return last.empty() ? name : last;
}

// The order of the tests sets the priority. Loading comes first, so a retry hides the previous
// error; being signed out hides both an error and models still in the state; an error hides a list
// loaded earlier.
CloudSection cloudSection(const SettingsFeature::State& s, bool hasError) {
    if (s.isLoadingModels) return CloudSection::loading;
    if (!s.isAuthenticated) return CloudSection::signInRequired;
    if (hasError) return CloudSection::error;
    if (!s.cloudModels.empty()) return CloudSection::list;
    return CloudSection::empty;
}

// Tells the user when the stored model is not among the choices. An empty id gives no notice,
// because the default model stands in for it. The name shown is the id's local name, else its
// cloud name, else the stored text, unless it is the suggested model, which goes by its display
// name.
std::optional<std::string> unavailableModelNotice(const SettingsFeature::State& s,
                                                  CloudSection section) {
    using ID = core::TranscriptionModelID;
    const std::string stored = s.settings.selectedModelId;
    if (stored.empty()) return std::nullopt;
    const std::string id = ID::canonical(stored);
    auto offers = [&id](const std::vector<ModelChoice>& choices) {
        return std::any_of(choices.begin(), choices.end(),
                           [&id](const ModelChoice& c) { return c.selectionId == id; });
    };
    if (offers(localModelChoices())) return std::nullopt;
    if (!ID::isLocal(id)) {
        // A cloud model can be called missing only once the cloud list is known. While it is
        // loading, signed out or failed, its absence from the state proves nothing. An on-device
        // id skips this check, since the local choices are always at hand.
        if (section != CloudSection::list && section != CloudSection::empty) return std::nullopt;
        if (offers(cloudModelChoices(s))) return std::nullopt;
    }
    // Named as the person met it when choosing it (the onboarding offers the suggested cloud
    // model by its display name); a model the app never named goes by its id's name.
    std::string name = ID::localModelName(id).value_or(ID::cloudModelName(id).value_or(stored));
    if (const auto& suggested = SupportedLanguages::suggestedModel(); suggested.id == id)
        name = suggested.displayName;
    return "The selected model \u201c" + name +
           "\u201d is not available. Choose one of the models below.";
}

// An empty result means there is nothing to report, and `render` then hides the whole download
// row.
std::string downloadStatusText(const ModelDownloadState& state) {
    if (const auto* d = std::get_if<ModelDownloadState::downloading>(&state.value)) {
        if (!d->progress) return "Downloading\u2026 Preparing local speech models";
        // Rounded to the nearest percent: a fraction of 0.426 shows as 43%.
        return std::to_string(std::lround(d->progress->fractionCompleted * 100)) + "% " +
               d->progress->phaseDescription;
    }
    if (const auto* f = std::get_if<ModelDownloadState::failed>(&state.value))
        return "Download failed: " + f->message;
    if (state.is<ModelDownloadState::ready>()) return "Model ready";
    return {};
}

// Finds the card that the download row belongs under. An id without a local name falls back to the
// default model, so the row then sits under that card. No result means the list lacks the model,
// and `render` puts the row at the end.
std::optional<std::size_t> downloadRowCard(const std::vector<ModelChoice>& local,
                                           const std::string& selectedModelId) {
    using ID = core::TranscriptionModelID;
    const auto name = ID::localModelName(ID::canonical(selectedModelId))
                          .value_or(ParakeetModel::defaultModel().name);
    for (std::size_t i = 0; i < local.size(); ++i)
        if (local[i].name == name) return i;
    return std::nullopt;
}

// Concerns a single cloud model, and only with a language chosen by hand. With that model, "fr"
// gives no warning, while "ja" gives its display name followed by the message.
std::optional<std::string> languageWarning(const ModelChoice& model,
                                           const SettingsFeature::State& s) {
    static const std::vector<std::string> accepted{"en", "es", "fr", "de", "it", "pt"};
    if (s.settings.autoDetectLanguage || model.name != "v7-uza") return std::nullopt;
    const auto language = s.settings.selectedLanguage;
    if (std::find(accepted.begin(), accepted.end(), language) != accepted.end())
        return std::nullopt;
    return SupportedLanguages::displayName(language) + " not supported by this model";
}

namespace {

// Gives a lone widget a page of its own for the stacked widget; the layout makes the box its
// parent.
QWidget* centred(QWidget* child) {
    auto* box = new QWidget;
    auto* row = new QVBoxLayout(box);
    row->addWidget(child);
    return box;
}

}  // namespace

// Builds each section in the order it appears on the page. Parts that depend on state start out
// without their content, and `render` fills them.
ModelsPage::ModelsPage(SettingsErrorRouter& router, const SettingsEnvironment& environment,
                       std::function<void()> navigateToAccount, QWidget* parent)
    : SettingsPage(router, environment, parent), navigateToAccount_(std::move(navigateToAccount)) {
    header(QStringLiteral("Transcription Model"),
           QStringLiteral("Choose the model that best fits your needs"));
    unavailable_ = errorLabel();
    unavailable_->setObjectName(QStringLiteral("unavailableModel"));
    column().addWidget(unavailable_);

    auto& preview = section(QStringLiteral("Real-time preview"));
    preview_ = toggle(preview, QStringLiteral("Real-time preview"), Setting::realtimePreviewEnabled);
    preview.addWidget(caption(QStringLiteral("See your transcription as you speak (streaming models only)")));

    auto& memory = section(QStringLiteral("Keep models loaded"));
    keepLoaded_ = picker(memory, QStringLiteral("Keep models loaded"));
    // Each choice carries its length in seconds as item data, so 30 minutes is 1800; "Until quit"
    // carries -1 instead of a length. `render` selects the entry by this data, not by its label.
    for (const auto& [label, seconds] :
         {std::pair{"30 minutes", 1800.0}, std::pair{"1 hour", 3600.0},
          std::pair{"2 hours", 7200.0}, std::pair{"4 hours", 14400.0},
          std::pair{"Until quit", -1.0}})
        keepLoaded_->addItem(QString::fromUtf8(label), seconds);
    // `activated` fires only for a choice made by the user, so the selection that `render` makes
    // does not write the setting back.
    connect(keepLoaded_, &QComboBox::activated, this, [this](int index) {
        bind(Setting::modelCacheTimeout, keepLoaded_->itemData(index).toDouble());
    });
    memory.addWidget(caption(QStringLiteral("How long to keep ML models in memory after use")));

    auto& local = section(QStringLiteral("ON-DEVICE MODELS"));
    local.addWidget(caption(QStringLiteral("Free forever")));
    // The cards have a layout apart from the section's caption, because `fillCards` clears the
    // whole layout it is given.
    localCards_ = new QVBoxLayout;
    local.addLayout(localCards_);
    // Moved among the cards by render, under the card of the model it downloads.
    downloadRow_ = new QWidget;
    downloadRow_->setObjectName(QStringLiteral("downloadRow"));
    auto* downloadRow = new QHBoxLayout(downloadRow_);
    downloadRow->setContentsMargins(0, 0, 0, 0);
    download_ = caption(QString());
    download_->setObjectName(QStringLiteral("download"));
    wrapWithinGivenWidth(download_);  // a failure names the hub's file
    downloadRow->addWidget(download_, 1);
    retryDownload_ = new QPushButton(QStringLiteral("Retry"));
    retryDownload_->setObjectName(QStringLiteral("retryDownload"));
    connect(retryDownload_, &QPushButton::clicked, this,
            [this] { send(SettingsFeature::retryModelDownload{}); });
    downloadRow->addWidget(retryDownload_);
    localCards_->addWidget(downloadRow_);

    auto& cloud = section(QStringLiteral("CLOUD MODELS"));
    cloud_ = new QStackedWidget;
    cloud.addWidget(cloud_);
    // Records each view under its section as well as in the stack, because `render` looks the view
    // up by the section it computed. A new CloudSection value needs a view added here.
    auto add = [&](CloudSection which, QWidget* view) {
        cloudViews_[which] = view;
        cloud_->addWidget(view);
    };
    add(CloudSection::loading, centred(caption(QStringLiteral("Loading cloud models..."))));
    {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        auto* title = new QLabel(QStringLiteral("Sign in to access cloud models"));
        title->setFont(Theme::Typography::headline());
        col->addWidget(title);
        col->addWidget(caption(QStringLiteral("Cloud models require authentication")));
        auto* signIn = new QPushButton(QStringLiteral("Sign In"));
        signIn->setObjectName(QStringLiteral("Sign In"));
        connect(signIn, &QPushButton::clicked, this, [this] {
            // The callback may be empty, and calling an empty std::function would throw.
            if (navigateToAccount_) navigateToAccount_();
        });
        col->addWidget(signIn, 0, Qt::AlignLeft);
        add(CloudSection::signInRequired, box);
    }
    {
        auto* box = new QWidget;
        auto* col = new QVBoxLayout(box);
        auto* title = new QLabel(QStringLiteral("Failed to load cloud models"));
        title->setFont(Theme::Typography::headline());
        col->addWidget(title);
        cloudError_ = caption(QString());
        cloudError_->setObjectName(QStringLiteral("cloudError"));
        col->addWidget(cloudError_);
        auto* retry = new QPushButton(QStringLiteral("Retry"));
        retry->setObjectName(QStringLiteral("retryCloud"));
        connect(retry, &QPushButton::clicked, this, [this] { send(SettingsFeature::loadModels{}); });
        col->addWidget(retry, 0, Qt::AlignLeft);
        add(CloudSection::error, box);
    }
    // The cards' layout holds cards alone, since `fillCards` matches its items to models by
    // position.
    cloudList_ = new QWidget;
    cloudCards_ = new QVBoxLayout(cloudList_);
    cloudCards_->setContentsMargins(0, 0, 0, 0);
    add(CloudSection::list, cloudList_);
    add(CloudSection::empty, centred(caption(QStringLiteral("No cloud models available"))));
}

// The download status concerns the on-device models and is checked whether or not the user is
// signed in; cloud models are requested only with a signed-in account.
void ModelsPage::appeared() {
    send(SettingsFeature::checkModelDownloadStatus{});
    if (state().isAuthenticated) send(SettingsFeature::loadModels{});
}

// The output style's hooks of a cloud card: they act for the "s1" model's style only.
ModelParameterHooks ModelsPage::outputStyleHooks(const std::string& modelName) {
    // The hooks read `state()` on each call instead of capturing values, because a card and its
    // hooks outlive many state changes. The model name is copied into each hook, so they do not
    // depend on the list the card was built from.
    return ModelParameterHooks{
        .value = [this, modelName](const std::string& key) -> std::optional<std::string> {
            if (!outputStyleApplies(modelName, key)) return std::nullopt;
            return state().settings.sarvamOutputStyle;
        },
        .change =
            [this, modelName](const std::string& key, const std::string& value) {
                // Both the target and the value are checked before the setting is written;
                // anything else is dropped without notice.
                if (outputStyleApplies(modelName, key) && isSupportedOutputStyle(value))
                    bind(Setting::sarvamOutputStyle, value);
            },
        .exampleLanguageCode = [this, modelName](const std::string& key) -> std::optional<std::string> {
            if (!outputStyleApplies(modelName, key)) return std::nullopt;
            return outputStyleExampleLanguageCode(state());
        },
        .hideExample =
            [this, modelName](const std::string& key) {
                // The example is hidden under the same condition that makes `outputStyleHint` say
                // translation overrides the style, so the two do not contradict each other.
                const auto& s = state();
                return outputStyleApplies(modelName, key) &&
                       isTranslationActive(s.settings.translateTo, s.settings.selectedLanguage,
                                           s.settings.autoDetectLanguage);
            },
        .hint = [this, modelName](const std::string& key,
                                  const std::string& value) -> std::optional<std::string> {
            if (!outputStyleApplies(modelName, key)) return std::nullopt;
            return outputStyleHint(state(), value);
        },
    };
}

// Works in two steps: rebuild the cards if the list differs from the one last shown in this
// layout, then render each card. A change of selection or settings alone keeps the existing
// widgets.
void ModelsPage::fillCards(QVBoxLayout* into, const std::vector<ModelChoice>& models,
                           const SettingsFeature::State& s, bool cloud) {
    auto& shown = shownModels_[into];
    // Comparing first also means that selecting a model, which leaves the list as it was, does not
    // clear the card whose click is being handled.
    if (shown != models) {
        clearRows(into);
        for (const auto& model : models) {
            auto* card = new ModelCard(model.info, cloud ? outputStyleHooks(model.name)
                                                         : ModelParameterHooks{});
            card->setObjectName(QString::fromStdString(model.selectionId));
            // The id is captured by value because the handler outlives the loop and its list. The
            // card's look does not change here; that waits for the next render.
            connect(card, &QAbstractButton::clicked, this,
                    [this, id = model.selectionId] { send(SettingsFeature::selectModel{id}); });
            into->addWidget(card);
        }
        shown = models;
    }
    const auto selected = s.settings.selectedModelId;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& model = models[i];
        // The unchecked cast relies on item i being the card of model i. Any other widget in this
        // layout would break it, which is why `render` takes the download row out first.
        auto* card = static_cast<ModelCard*>(into->itemAt(int(i))->widget());
        // Only cloud cards are given a language warning; on-device cards get none.
        card->render(isModelSelected(model, selected),
                     cloud ? languageWarning(model, s) : std::nullopt);
    }
}

// Some steps depend on earlier ones: the download row leaves before the cards are filled and
// returns after, and the cloud section is worked out before the list and the notice that rely on
// it.
void ModelsPage::render(const SettingsFeature::State& s) {
    setToggle(preview_, s.settings.realtimePreviewEnabled);
    selectData(keepLoaded_, s.settings.modelCacheTimeout);
    // Out of the cards' layout while they are refreshed, which counts on cards alone.
    localCards_->removeWidget(downloadRow_);
    // The same list fills the cards and finds the download row's place, so the index found matches
    // the card's position.
    const auto local = localModelChoices();
    fillCards(localCards_, local, s, false);
    const auto under = downloadRowCard(local, s.settings.selectedModelId);
    // The row goes right after its card: index 0 puts it at position 1. Without a matching card it
    // goes to the end.
    localCards_->insertWidget(under ? int(*under) + 1 : localCards_->count(), downloadRow_);
    const auto download = downloadStatusText(s.downloadState);
    download_->setText(QString::fromStdString(download));
    // Retry shows only after a failure. The failure text is never empty, so the row that holds the
    // button is visible then too.
    retryDownload_->setVisible(s.downloadState.is<ModelDownloadState::failed>());
    downloadRow_->setVisible(!download.empty());

    const auto error = errorFor(SettingsErrorOrigin::models);
    const auto which = cloudSection(s, error.has_value());
    cloud_->setCurrentWidget(cloudViews_[which]);
    if (error) cloudError_->setText(QString::fromStdString(*error));
    // The cloud cards are refreshed only while their section is the one shown; otherwise they keep
    // their last look until the list returns.
    if (which == CloudSection::list) fillCards(cloudCards_, cloudModelChoices(s), s, true);
    // Takes the section computed above, so a cloud model is not reported missing while the list is
    // still loading.
    const auto unavailable = unavailableModelNotice(s, which);
    unavailable_->setText(QString::fromStdString(unavailable.value_or("")));
    unavailable_->setVisible(unavailable.has_value());
}

}  // namespace velto
