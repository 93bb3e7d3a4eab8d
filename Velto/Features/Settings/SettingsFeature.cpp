/*
 * Takes each settings action, changes the settings state and returns an effect for the work that
 * follows. The constructor gathers the clients once into a shared constant set, and reduce passes
 * that set, the state or both to the handler of the action; an action with no case of its own is
 * written to the state by apply. A new state fills its persisted part through Settings::load,
 * which has a default for each key. The tables in the unnamed namespace pair enum values with
 * their texts and serve both directions. The dependencies must be in place before a state or a
 * feature is made, since both constructors read them.
 */
#include "Velto/Features/Settings/SettingsFeature.h"

#include <array>
#include <utility>

#include "Velto/Features/Settings/SettingsHandlers.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"

namespace velto {

namespace rt {
// An explicit instantiation compiles the template's members for this action type here, used or
// not. The program may hold only one such definition for the same argument, so it belongs in a
// source file and not in a header.
template class Effect<SettingsFeature::Action>;
// Action is a variant of complete types, so the header with all the action structs has to come
// before this point.
template class Send<SettingsFeature::Action>;
}  // namespace rt

using Feature = SettingsFeature;

// The argument is copied into id first and moved into value after that. Members are initialised in
// the order the struct declares them, so id must stay declared before value: the other way round,
// id would be copied from a string already moved from. With "fast" passed in, both end up as
// "fast".
Feature::ModelParameterOptionData::ModelParameterOptionData(std::string value, std::string label,
                                                            std::optional<std::string> description,
                                                            std::optional<std::string> example)
    : id(value),
      value(std::move(value)),
      label(std::move(label)),
      description(std::move(description)),
      example(std::move(example)) {}

// The same copy-then-move as for an option: id takes its copy of key before key is moved, which
// holds only while id is declared first. The names inside the parentheses are the parameters, not
// the members they hide.
Feature::ModelParameterData::ModelParameterData(std::string key, std::string label,
                                                std::optional<std::string> description,
                                                ParameterType type,
                                                std::optional<PreferredControl> preferredControl,
                                                std::optional<std::string> defaultValue,
                                                std::vector<ModelParameterOptionData> options)
    : id(key),
      key(std::move(key)),
      label(std::move(label)),
      description(std::move(description)),
      type(type),
      preferredControl(preferredControl),
      defaultValue(std::move(defaultValue)),
      options(std::move(options)) {}

// Out of line: the state is large and every user would otherwise compile these.
// A new state holds the stored settings: every reader of it, before the observation's first
// load arrives, sees what the user chose. Read through the settings client of the dependencies
// current where the state is made, the one the feature made there reads and writes.
Feature::State::State() : settings(Settings::load(rt::dependency<SettingsClient>())) {}
// Copying takes the values as they are and does not go back to the settings store; only the
// default constructor loads.
Feature::State::State(const State&) = default;
Feature::State::State(State&&) noexcept = default;
Feature::State& Feature::State::operator=(const State&) = default;
Feature::State& Feature::State::operator=(State&&) noexcept = default;
Feature::State::~State() = default;
// Compares all fields of the state, so a new field takes part without a change here, provided its
// type has an operator== of its own.
bool operator==(const Feature::State&, const Feature::State&) = default;

namespace {
// One row for each tab, in the order allSettingsTabs returns them. The first row is also what
// rawOf falls back to. The size is written out: a row too many does not compile, but a row too few
// leaves a last pair of home and an empty text, so change the 7 together with the rows.
constexpr std::array<std::pair<Feature::SettingsTab, std::string_view>, 7> kTabs{{
    {Feature::SettingsTab::home, "home"},
    {Feature::SettingsTab::general, "general"},
    {Feature::SettingsTab::models, "models"},
    {Feature::SettingsTab::language, "language"},
    {Feature::SettingsTab::behavior, "behavior"},
    {Feature::SettingsTab::vocabulary, "vocabulary"},
    {Feature::SettingsTab::modes, "modes"},
}};
using Control = Feature::ModelParameterData::PreferredControl;
// The enumerator is auto_ because auto is a keyword; its text has no underscore. Being first, it
// is also the fallback for a control that has no row.
constexpr std::array<std::pair<Control, std::string_view>, 3> kControls{{
    {Control::auto_, "auto"},
    {Control::chips, "chips"},
    {Control::menu, "menu"},
}};

// Searches the rows from the front and returns the text of the first match. The views point at
// string literals, so callers may keep them as long as they like. The table must have at least one
// row, as the fallback reads its front.
template <class T, std::size_t N>
std::string_view rawOf(const std::array<std::pair<T, std::string_view>, N>& table, T value) {
    for (const auto& [v, raw] : table)
        if (v == value) return raw;
    // Reached for a value without a row, such as a number cast to the enum: it reads as the first
    // row, "home" for tabs and "auto" for controls.
    return table.front().second;
}
// The reverse search, by exact text: "models" gives SettingsTab::models, while "Models" matches no
// row and gives nullopt. Unlike rawOf it has no fallback row, so the caller decides what an
// unknown text means.
template <class T, std::size_t N>
std::optional<T> parseRaw(const std::array<std::pair<T, std::string_view>, N>& table,
                          std::string_view raw) {
    for (const auto& [v, text] : table)
        if (text == raw) return v;
    return std::nullopt;
}
}  // namespace

std::string_view rawValue(Feature::SettingsTab tab) {
    return rawOf(kTabs, tab);
}
std::optional<Feature::SettingsTab> settingsTab(std::string_view raw) {
    return parseRaw(kTabs, raw);
}
// The list is built from kTabs on the first call and kept, so callers get a reference to the same
// vector each time and a new row in the table shows up here by itself.
const std::vector<Feature::SettingsTab>& allSettingsTabs() {
    static const std::vector<Feature::SettingsTab> all = [] {
        std::vector<Feature::SettingsTab> v;
        for (const auto& [tab, raw] : kTabs) v.push_back(tab);
        return v;
    }();
    return all;
}
// The argument is ignored because the enum has a single value. A second enumerator would also read
// "select" until this function and parameterType tell them apart.
std::string_view rawValue(Feature::ModelParameterData::ParameterType) {
    return "select";
}
std::optional<Feature::ModelParameterData::ParameterType> parameterType(std::string_view raw) {
    if (raw == "select") return Feature::ModelParameterData::ParameterType::select;
    return std::nullopt;
}
std::string_view rawValue(Control control) {
    return rawOf(kControls, control);
}
// An unknown text gives nullopt and not auto_, so "no known preference" stays distinct from an
// explicit "auto".
std::optional<Control> preferredControl(std::string_view raw) {
    return parseRaw(kControls, raw);
}

// Each dependency is read once, here, so replacing one later does not reach a feature already
// made. Copies of the feature share the one constant set. The initialisers have to follow the
// order in which Clients declares its members, as the language requires of designated
// initialisers.
Feature::SettingsFeature()
    : clients_(std::make_shared<const Clients>(Clients{
          .auth = rt::dependency<AuthClient>(),
          .model = rt::dependency<ModelClient>(),
          .vocabulary = rt::dependency<VocabularyClient>(),
          .customMode = rt::dependency<CustomModeClient>(),
          .history = rt::dependency<HistoryClient>(),
          .diarization = rt::dependency<DiarizationClient>(),
          .audioDevice = rt::dependency<AudioDeviceClient>(),
          .historySync = rt::dependency<HistorySyncClient>(),
          .vocabularySync = rt::dependency<VocabularySyncClient>(),
          .changelog = rt::dependency<ChangelogClient>(),
          .file = rt::dependency<FileClient>(),
          .app = rt::dependency<AppClient>(),
          .settings = rt::dependency<SettingsClient>(),
      })) {}

// Each field is read under its own key with the field's initial value as the default, so with
// nothing stored autoDismissDelay comes out as 3.0. A field added to Settings needs a line here
// too, or it would show its default whatever is stored.
Feature::Settings Feature::Settings::load(const SettingsClient& c) {
    namespace K = core::SettingsKey;
    // An untouched set that supplies the defaults, so they are written down once, in the struct.
    const Settings d;
    Settings s;
    s.selectedModelId = c.get(K::selectedModelID, d.selectedModelId);
    s.realtimePreviewEnabled = c.get(K::realtimePreviewEnabled, d.realtimePreviewEnabled);
    s.modelCacheTimeout = c.get(K::modelCacheTimeout, d.modelCacheTimeout);
    s.sarvamOutputStyle = c.get(K::sarvamOutputStyle, d.sarvamOutputStyle);
    s.selectedLanguage = c.get(K::selectedLanguage, d.selectedLanguage);
    s.autoDetectLanguage = c.get(K::autoDetectLanguage, d.autoDetectLanguage);
    s.translateTo = c.get(K::translateTo, d.translateTo);
    s.autoPaste = c.get(K::autoPaste, d.autoPaste);
    s.copyToClipboard = c.get(K::copyToClipboard, d.copyToClipboard);
    s.saveToHistory = c.get(K::saveToHistory, d.saveToHistory);
    s.showResultWindow = c.get(K::showResultWindow, d.showResultWindow);
    s.keepWindowOpen = c.get(K::keepWindowOpen, d.keepWindowOpen);
    s.pausePlaybackDuringRecording =
        c.get(K::pausePlaybackDuringRecording, d.pausePlaybackDuringRecording);
    s.realtimeConversationVoice = c.get(K::realtimeConversationVoice, d.realtimeConversationVoice);
    // Numbers are taken as the client returns them; no range is applied at this point.
    s.autoDismissDelay = c.get(K::autoDismissDelay, d.autoDismissDelay);
    s.audioRetentionLimit = c.get(K::audioRetentionLimit, d.audioRetentionLimit);
    // Kept as text, like the window position, appearance and mode below: an unknown word is passed
    // on and not replaced here.
    s.shortcutModeRaw = c.get(K::shortcutModeRaw, d.shortcutModeRaw);
    s.historyDays = c.get(K::historyDays, d.historyDays);
    s.maxHistoryItems = c.get(K::maxHistoryItems, d.maxHistoryItems);
    s.launchAtLogin = c.get(K::launchAtLogin, d.launchAtLogin);
    s.diagnosticsEnabled = c.get(K::diagnosticsEnabled, d.diagnosticsEnabled);
    s.speakerLabelingEnabled = c.get(K::speakerLabelingEnabled, d.speakerLabelingEnabled);
    s.windowPosition = c.get(K::windowPosition, d.windowPosition);
    s.appearance = c.get(K::appearance, d.appearance);
    s.selectedMode = c.get(K::selectedMode, d.selectedMode);
    return s;
}

// The one visit over the action: each case goes to its handler (SettingsHandlers.h), or is the
// plain state write it names.
rt::Effect<Feature::Action> Feature::reduce(State& s, const Action& action) const {
    using namespace settings;
    // The handlers get a reference into the set that clients_ keeps alive while this call runs.
    const Clients& c = *clients_;
    // The named cases win over the generic one at the end, which takes the remaining types; a new
    // action without a case compiles only if apply accepts it. Every case has to return the same
    // effect type. settings::onAppear is written with its namespace because the plain name finds
    // the action struct in this class.
    return std::visit(
        rt::overloaded{
            [&](const binding& a) { return onBinding(s, c, a); },
            [&](const onAppear&) { return settings::onAppear(s, c); },
            [&](const observeSettings&) { return onObserveSettings(s, c); },
            // Models and downloads.
            [&](const loadModels&) { return onLoadModels(s, c); },
            [&](const selectModel& a) { return onSelectModel(s, c, a); },
            [&](const checkModelDownloadStatus&) { return onCheckModelDownloadStatus(c); },
            [&](const startModelDownload&) { return onStartModelDownload(c); },
            [&](const retryModelDownload&) { return onRetryModelDownload(c); },
            // Account.
            [&](const signInWithApple&) {
                // The three providers differ only in the client call made here, so onSignIn holds
                // the rest of the steps once. The inner a is the auth client, not the action.
                return onSignIn(s, c, [](const AuthClient& a) { a.signInWithApple(); });
            },
            [&](const signInWithGoogle&) {
                return onSignIn(s, c, [](const AuthClient& a) { a.signInWithGoogle(); });
            },
            [&](const signInWithGitHub&) {
                return onSignIn(s, c, [](const AuthClient& a) { a.signInWithGitHub(); });
            },
            [&](const cancelSignIn&) { return onCancelSignIn(s); },
            [&](const signOut&) { return onSignOut(c); },
            [&](const openDashboard&) { return onOpenDashboard(c); },
            [&](const authStateChanged& a) { return onAuthStateChanged(s, a); },
            // Vocabulary and custom modes.
            [&](const loadVocabulary&) { return onLoadVocabulary(s, c); },
            [&](const addVocabularyEntry& a) { return onAddVocabularyEntry(c, a); },
            [&](const updateVocabularyEntry& a) { return onUpdateVocabularyEntry(c, a); },
            [&](const deleteVocabularyEntry& a) { return onDeleteVocabularyEntry(c, a); },
            [&](const importVocabulary& a) { return onImportVocabulary(c, a); },
            [&](const exportVocabulary&) { return onExportVocabulary(c); },
            [&](const loadCustomModes&) { return onLoadCustomModes(s, c); },
            [&](const createCustomMode& a) { return onCreateCustomMode(c, a); },
            [&](const updateCustomMode& a) { return onUpdateCustomMode(c, a); },
            [&](const deleteCustomMode& a) { return onDeleteCustomMode(c, a); },
            // Status observers and loads.
            [&](const observeAuthState&) { return onObserveAuthState(c); },
            [&](const loadAudioDevices&) { return onLoadAudioDevices(c, false); },
            [&](const refreshAudioDevices&) { return onLoadAudioDevices(c, true); },
            [&](const observeAudioDevices&) { return onObserveAudioDevices(c); },
            [&](const selectAudioDevice& a) { return onSelectAudioDevice(s, c, a); },
            [&](const loadSyncState&) { return onLoadSyncState(c); },
            [&](const triggerSync&) { return onTriggerSync(c); },
            [&](const observeSyncState&) { return onObserveSyncState(c); },
            [&](const loadVocabSyncState&) { return onLoadVocabSyncState(c); },
            [&](const triggerVocabSync&) { return onTriggerVocabSync(c); },
            [&](const observeVocabSyncState&) { return onObserveVocabSyncState(c); },
            [&](const loadChangelog&) { return onLoadChangelog(s, c); },
            [&](const observeChangelog&) { return onObserveChangelog(c); },
            [&](const observeDownloadState&) { return onObserveDownloadState(c); },
            // History maintenance, exports and resets.
            [&](const clearHistory&) { return onClearHistory(c); },
            [&](const exportHistory&) { return onExportHistory(c); },
            [&](const audioRetentionLimitChanged& a) {
                return onAudioRetentionLimitChanged(s, c, a);
            },
            [&](const speakerLabelingToggled& a) { return onSpeakerLabelingToggled(s, c, a); },
            [&](const resetToDefaults&) { return onResetToDefaults(s, c); },
            [&](const resetWindowPosition&) { return onResetWindowPosition(s, c); },
            [&](const clearDiagnostics&) { return onClearDiagnostics(c); },
            // The cases that only write what they carry into the state.
            [&](const auto& a) { return apply(s, a); },
        },
        action);
}

}  // namespace velto
