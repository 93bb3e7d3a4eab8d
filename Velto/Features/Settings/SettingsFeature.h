/*
 * Declares the state, the actions and the reducer of the settings feature, along with the text
 * conversions of its enums. A page sends an Action to reduce, which changes State and returns an
 * effect; what the clients load or report comes back as further actions, such as modelsLoaded or
 * authStateChanged, and goes through reduce again. The persisted values sit together in Settings,
 * are named one by one by Setting, and are written through binding. State and the actions are
 * plain values with equality, so they can be copied and compared. Clients is only declared here,
 * which keeps its definition out of the files that include this one.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Velto/Audio/AudioDeviceClient.h"
#include "Velto/History/HistorySyncService.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Modes/ModesSyncState.h"
#include "Velto/Services/Transcription/ModelDownloadManager.h"
#include "Velto/System/ChangelogClient.h"
#include "Velto/System/SettingsClient.h"
#include "VeltoClient/Generated/Components.h"
#include "VeltoCore/Models/CustomModeData.h"
#include "VeltoCore/Models/VocabularyEntryData.h"
#include "runtime/Effect.h"
#include "runtime/Uuid.h"

namespace velto {

// The reducer behind the settings pages, the account button and the tray menu's input devices:
// the persisted settings, and the lists and states the clients own, kept in step with them.
struct SettingsFeature {
    // A new tab also needs a row in the table of the source file; without one, rawValue returns
    // "home" for it and settingsTab cannot find it.
    enum class SettingsTab { home, general, models, language, behavior, vocabulary, modes };

    // One adjustable choice of a select parameter; its id is its value.
    struct ModelParameterOptionData {
        // Stays declared before value: the constructor copies its argument into id and then moves
        // it into value, in declaration order.
        std::string id;
        std::string value;
        std::string label;
        // An absent description is nullopt, which compares unequal to an empty text.
        std::optional<std::string> description;
        std::optional<std::string> example;
        // Declaring this constructor removes the default one, so an option cannot exist without a
        // value and a label.
        ModelParameterOptionData(std::string value, std::string label,
                                 std::optional<std::string> description = std::nullopt,
                                 std::optional<std::string> example = std::nullopt);
        friend bool operator==(const ModelParameterOptionData&,
                               const ModelParameterOptionData&) = default;
    };

    // One adjustable parameter of a model; its id is its key.
    struct ModelParameterData {
        // With a single kind, rawValue does not look at its argument; extend both conversions
        // together with this enum.
        enum class ParameterType { select };
        // The underscore only avoids the keyword; the text form is "auto".
        enum class PreferredControl { auto_, chips, menu };
        // Declared before key for the same reason as in the option: it is copied from the argument
        // that key is then moved from.
        std::string id;
        std::string key;
        std::string label;
        std::optional<std::string> description;
        ParameterType type = ParameterType::select;
        // nullopt means no preference was given, which is not the same value as auto_.
        std::optional<PreferredControl> preferredControl;
        // Held as text, to be compared with the value of an option. The constructor does not check
        // that such an option exists.
        std::optional<std::string> defaultValue;
        std::vector<ModelParameterOptionData> options;
        // Takes the strings and the options by value and moves them in, so a caller that passes
        // temporaries pays for no further copy, apart from the one that fills id.
        ModelParameterData(std::string key, std::string label,
                           std::optional<std::string> description, ParameterType type,
                           std::optional<PreferredControl> preferredControl,
                           std::optional<std::string> defaultValue,
                           std::vector<ModelParameterOptionData> options);
        friend bool operator==(const ModelParameterData&, const ModelParameterData&) = default;
    };

    // A model as the models page lists it.
    struct ModelInfoData {
        std::string id;  // the selection id: "local/" and the name for on-device models
        std::string name;
        std::string displayName;
        std::string description;
        std::string runtime;  // "local" for on-device models
        bool supportsStreaming = false;
        bool isMultilingual = false;
        int speed = 0;
        int accuracy = 0;
        std::vector<std::string> languages;
        std::optional<std::string> attribution;
        // Empty when the model has nothing to adjust.
        std::vector<ModelParameterData> parameters;
        friend bool operator==(const ModelInfoData&, const ModelInfoData&) = default;
    };

    using SyncStateData = HistorySyncState;
    using VocabSyncStateData = ModesSyncState;
    using ModelDownloadStateData = ModelDownloadState;
    using CloudModel = client::Components::Schemas::ModelInfo;

    // The 25 persisted settings, in the order the state declares them.
    enum class Setting {
        // Each enumerator has the name of its field in Settings, in the same order. A new
        // persisted setting needs an enumerator here, a field there and a line in Settings::load.
        selectedModelId, realtimePreviewEnabled, modelCacheTimeout, sarvamOutputStyle,
        selectedLanguage, autoDetectLanguage, translateTo, autoPaste, copyToClipboard,
        saveToHistory, showResultWindow, keepWindowOpen, pausePlaybackDuringRecording,
        realtimeConversationVoice, autoDismissDelay, audioRetentionLimit, shortcutModeRaw,
        historyDays, maxHistoryItems, launchAtLogin, diagnosticsEnabled, speakerLabelingEnabled,
        windowPosition, appearance, selectedMode
    };
    using SettingValue = std::variant<bool, std::int64_t, double, std::string>;

    // The 25 persisted settings as plain values; a field's initial value is its default.
    struct Settings {
        std::string selectedModelId;
        bool realtimePreviewEnabled = true;
        // A double, so a binding for it has to carry the double alternative of SettingValue; the
        // same goes for autoDismissDelay.
        double modelCacheTimeout = 7200.0;
        std::string sarvamOutputStyle = "transcribe";
        std::string selectedLanguage = "en";
        bool autoDetectLanguage = true;
        std::string translateTo;
        bool autoPaste = true;
        bool copyToClipboard = true;
        bool saveToHistory = true;
        bool showResultWindow = true;
        bool keepWindowOpen = false;
        bool pausePlaybackDuringRecording = false;
        std::string realtimeConversationVoice = "alloy";
        double autoDismissDelay = 3.0;
        // The whole-number settings are std::int64_t to match the integer alternative of
        // SettingValue.
        std::int64_t audioRetentionLimit = 10;
        // The raw text is kept and not an enum, so a stored word unknown to this build survives
        // being loaded.
        std::string shortcutModeRaw = "toggle";
        std::int64_t historyDays = 30;
        std::int64_t maxHistoryItems = 100;
        // Stands for something outside the store as well, the session's autostart entry, which is
        // why a failed change comes back as launchAtLoginFailed with the actual position.
        bool launchAtLogin = false;
        bool diagnosticsEnabled = false;
        bool speakerLabelingEnabled = false;
        std::string windowPosition = "Bottom Center";
        std::string appearance = "system";  // "light", "dark" or "system"
        std::string selectedMode = "off";   // a built-in mode's raw value or a custom mode's

        // The stored values, each key's default while nothing is stored under it.
        static Settings load(const SettingsClient& client);
        // Doubles are compared exactly, so two sets are equal only if each value is the same.
        friend bool operator==(const Settings&, const Settings&) = default;
    };

    // The autostart entry could not be made as the launch-at-login switch was turned (`wanted`
    // on or off): the sentence saying why, shown with the switch.
    struct LaunchAtLoginFailure {
        // The position asked for, not the one reached: true means that turning the switch on
        // failed.
        bool wanted;
        std::string message;
        friend bool operator==(const LaunchAtLoginFailure&, const LaunchAtLoginFailure&) = default;
    };

    // Making a state reads the settings store, so a current SettingsClient dependency is needed
    // wherever one is default-constructed, even for a temporary.
    struct State {
        State();
        State(const State&);
        // Declared noexcept, so a vector of states can move them when it grows.
        State(State&&) noexcept;
        State& operator=(const State&);
        State& operator=(State&&) noexcept;
        ~State();

        SettingsTab selectedTab = SettingsTab::home;

        Settings settings;  // loaded when the state is made, then as loaded or written

        // On-device and cloud models have different types and so stay in two lists; modelsLoaded
        // brings both at once.
        std::vector<ModelInfoData> localModels;
        std::vector<CloudModel> cloudModels;
        std::vector<core::VocabularyEntryData> vocabularyEntries;
        std::vector<core::CustomModeData> customModes;
        // A new state counts as signed out until an authStateChanged says otherwise; unlike the
        // settings, the account is not read in the constructor.
        bool isAuthenticated = false;
        std::optional<std::string> userName;
        std::optional<std::string> userEmail;
        std::optional<std::string> userImage;
        std::optional<std::string> primaryProvider;
        // Separate from isAuthenticated, so a sign-in under way can be told from being signed out.
        bool isAuthLoading = false;
        // Each list has its own loading flag, so one page can wait while another is ready.
        bool isLoadingModels = false;
        bool isLoadingVocabulary = false;
        bool isLoadingModes = false;
        std::optional<std::string> error;  // the last operation's failure, shown on its page
        // Apart from `error`, shown with the switch whatever page acts next: it stands until the
        // switch is turned again or a reading of the entry finds its cause gone.
        std::optional<LaunchAtLoginFailure> launchAtLoginFailure;
        std::vector<AudioDeviceInfo> audioDevices;
        // An optional and not a reserved number: 0 remains usable as an id, and nullopt means no
        // device is selected.
        std::optional<std::uint32_t> selectedAudioDeviceId;
        SyncStateData syncState;  // idle
        std::optional<rt::Date> lastSyncDate;
        // Arrives with syncStateLoaded only; a syncStateChanged carries neither this count nor the
        // date.
        std::int64_t pendingCount = 0;
        // The vocabulary sync has its own state and date, apart from the history sync above, and
        // no pending count.
        VocabSyncStateData vocabSyncState;  // idle
        std::optional<rt::Date> vocabLastSyncDate;
        std::vector<ChangelogEntryData> changelogEntries;
        bool isLoadingChangelog = false;
        ModelDownloadStateData downloadState;  // unknown, not idle

        // Defaulted in the source file, unlike the comparisons of the small structs, so the
        // comparison of all these lists is compiled once.
        friend bool operator==(const State&, const State&);
    };

    // A page's write of one persisted setting.
    struct binding {
        // Names the field to write; it also settles which alternative value must hold.
        Setting setting;
        // The type does not tie the alternative to the setting, so the sender has to match them:
        // autoDismissDelay needs 3.0, a double, and the integer 3 would not select that
        // alternative. Switches take bool and texts take std::string.
        SettingValue value;
        friend bool operator==(const binding&, const binding&) = default;
    };
    // The stored settings, loaded when the settings are first observed and after a change made
    // elsewhere.
    struct settingsLoaded {
        // The whole set travels together, so no mix of old and new values has to be handled.
        Settings settings;
        friend bool operator==(const settingsLoaded&, const settingsLoaded&) = default;
    };
    // Has no handler of its own in reduce: it is a plain state write.
    struct selectTab {
        SettingsTab tab;
        friend bool operator==(const selectTab&, const selectTab&) = default;
    };
    // The answer to loadModels, with both lists in one action so that they change in the same
    // step.
    struct modelsLoaded {
        std::vector<ModelInfoData> local;
        std::vector<CloudModel> cloud;
        friend bool operator==(const modelsLoaded&, const modelsLoaded&) = default;
    };
    struct vocabularyLoaded {
        std::vector<core::VocabularyEntryData> entries;
        friend bool operator==(const vocabularyLoaded&, const vocabularyLoaded&) = default;
    };
    struct customModesLoaded {
        std::vector<core::CustomModeData> modes;
        friend bool operator==(const customModesLoaded&, const customModesLoaded&) = default;
    };
    // The id is the selection id of ModelInfoData: an on-device model named "base" is chosen with
    // "local/base".
    struct selectModel {
        std::string id;
        friend bool operator==(const selectModel&, const selectModel&) = default;
    };
    // Its handler gets the clients but not the state, so the list cannot change in this step; it
    // changes when a result comes back as an action.
    struct addVocabularyEntry {
        std::string input;
        std::optional<std::string> replacement;
        friend bool operator==(const addVocabularyEntry&, const addVocabularyEntry&) = default;
    };
    // nullopt marks a field the sender did not give, so isEnabled set to false is a real value and
    // differs from leaving it out.
    struct updateVocabularyEntry {
        rt::Uuid id;
        std::optional<std::string> input;
        std::optional<std::string> replacement;
        std::optional<bool> isEnabled;
        friend bool operator==(const updateVocabularyEntry&,
                               const updateVocabularyEntry&) = default;
    };
    struct deleteVocabularyEntry {
        rt::Uuid id;
        friend bool operator==(const deleteVocabularyEntry&,
                               const deleteVocabularyEntry&) = default;
    };
    // The entry may be absent, so a reader has to test it before use.
    struct vocabularyEntryAdded {
        std::optional<core::VocabularyEntryData> entry;
        friend bool operator==(const vocabularyEntryAdded&, const vocabularyEntryAdded&) = default;
    };
    // Only the id is left to report, which is enough to find the entry in the state's list.
    struct vocabularyEntryDeleted {
        rt::Uuid id;
        friend bool operator==(const vocabularyEntryDeleted&,
                               const vocabularyEntryDeleted&) = default;
    };
    struct createCustomMode {
        core::CreateModeParams params;
        friend bool operator==(const createCustomMode&, const createCustomMode&) = default;
    };
    // The id says which mode and params what to change, kept apart because creating a mode has no
    // id to give yet.
    struct updateCustomMode {
        rt::Uuid id;
        core::UpdateModeParams params;
        friend bool operator==(const updateCustomMode&, const updateCustomMode&) = default;
    };
    struct deleteCustomMode {
        rt::Uuid id;
        friend bool operator==(const deleteCustomMode&, const deleteCustomMode&) = default;
    };
    // Optional like the added vocabulary entry: check it before reading the mode.
    struct customModeCreated {
        std::optional<core::CustomModeData> mode;
        friend bool operator==(const customModeCreated&, const customModeCreated&) = default;
    };
    struct customModeDeleted {
        rt::Uuid id;
        friend bool operator==(const customModeDeleted&, const customModeDeleted&) = default;
    };
    // A type of its own beside errorOccurred, so that a failure of the custom modes can be treated
    // differently although both carry just a message.
    struct customModeError {
        std::string message;
        friend bool operator==(const customModeError&, const customModeError&) = default;
    };
    // Sign in with Apple goes through the browser here; no platform credential is carried.
    struct signInWithApple {
        friend bool operator==(const signInWithApple&, const signInWithApple&) = default;
    };
    struct signInFailed {
        std::string message;
        friend bool operator==(const signInFailed&, const signInFailed&) = default;
    };
    struct importVocabulary {
        std::string data;
        friend bool operator==(const importVocabulary&, const importVocabulary&) = default;
    };
    // Has its own handler, with state and clients, beside the general binding that could also name
    // this setting. The limit has the type of the field in Settings.
    struct audioRetentionLimitChanged {
        std::int64_t limit;
        friend bool operator==(const audioRetentionLimitChanged&,
                               const audioRetentionLimitChanged&) = default;
    };
    // Like the retention limit, a setting with a handler of its own beside binding.
    struct speakerLabelingToggled {
        bool isOn;
        friend bool operator==(const speakerLabelingToggled&,
                               const speakerLabelingToggled&) = default;
    };
    // Its handler gets the state but no clients: it copies what was reported and can call no
    // service through them.
    struct authStateChanged {
        AuthState state;
        friend bool operator==(const authStateChanged&, const authStateChanged&) = default;
    };
    // Brings the list and the selection together, whereas audioDevicesChanged brings only a list
    // and says nothing of the selection.
    struct audioDevicesLoaded {
        std::vector<AudioDeviceInfo> devices;
        std::optional<std::uint32_t> selectedId;
        friend bool operator==(const audioDevicesLoaded&, const audioDevicesLoaded&) = default;
    };
    // The same number type as selectedAudioDeviceId; here it is not optional, so this action
    // cannot ask for "no device".
    struct selectAudioDevice {
        std::uint32_t id;
        friend bool operator==(const selectAudioDevice&, const selectAudioDevice&) = default;
    };
    struct audioDevicesChanged {
        std::vector<AudioDeviceInfo> devices;
        friend bool operator==(const audioDevicesChanged&, const audioDevicesChanged&) = default;
    };
    // The full picture of the history sync, for a first load. Later reports use syncStateChanged,
    // which carries the state alone.
    struct syncStateLoaded {
        SyncStateData state;
        std::optional<rt::Date> lastSyncDate;
        std::int64_t pendingCount = 0;
        friend bool operator==(const syncStateLoaded&, const syncStateLoaded&) = default;
    };
    struct syncStateChanged {
        SyncStateData state;
        friend bool operator==(const syncStateChanged&, const syncStateChanged&) = default;
    };
    // The counterpart for the vocabulary sync, without a pending count.
    struct vocabSyncStateLoaded {
        VocabSyncStateData state;
        std::optional<rt::Date> lastSyncDate;
        friend bool operator==(const vocabSyncStateLoaded&, const vocabSyncStateLoaded&) = default;
    };
    struct vocabSyncStateChanged {
        VocabSyncStateData state;
        friend bool operator==(const vocabSyncStateChanged&,
                               const vocabSyncStateChanged&) = default;
    };
    struct changelogLoaded {
        std::vector<ChangelogEntryData> entries;
        friend bool operator==(const changelogLoaded&, const changelogLoaded&) = default;
    };
    // The same payload as changelogLoaded but a separate type, so the variant can tell an observed
    // change from the answer to a load.
    struct changelogEntriesChanged {
        std::vector<ChangelogEntryData> entries;
        friend bool operator==(const changelogEntriesChanged&,
                               const changelogEntriesChanged&) = default;
    };
    struct changelogLoadingChanged {
        bool isLoading;
        friend bool operator==(const changelogLoadingChanged&,
                               const changelogLoadingChanged&) = default;
    };
    struct downloadStateChanged {
        ModelDownloadStateData state;
        friend bool operator==(const downloadStateChanged&, const downloadStateChanged&) = default;
    };
    struct errorOccurred {
        std::string message;
        friend bool operator==(const errorOccurred&, const errorOccurred&) = default;
    };
    // The autostart entry could not be written or removed: the switch shows whether the session
    // starts the application (`enabled`, stored already) and the page says why.
    struct launchAtLoginFailed {
        LaunchAtLoginFailure failure;
        // Independent of failure.wanted: when turning the switch on fails, wanted is true while
        // enabled is usually false.
        bool enabled;
        friend bool operator==(const launchAtLoginFailed&, const launchAtLoginFailed&) = default;
    };
    // The entry, read again, is as `wanted` or nothing is seen in the way of making it so any
    // more: the failure to make it so is no longer said.
    struct launchAtLoginCauseGone {
        // Matches LaunchAtLoginFailure::wanted, so that a reading about "on" can be told from a
        // failure about "off".
        bool wanted;
        friend bool operator==(const launchAtLoginCauseGone&,
                               const launchAtLoginCauseGone&) = default;
    };
    // Like the other actions without fields, the type alone is the message, and two of them always
    // compare equal.
    struct loadModels {
        friend bool operator==(const loadModels&, const loadModels&) = default;
    };
    struct loadVocabulary {
        friend bool operator==(const loadVocabulary&, const loadVocabulary&) = default;
    };
    struct loadCustomModes {
        friend bool operator==(const loadCustomModes&, const loadCustomModes&) = default;
    };
    // Has no named case in reduce and so goes through apply, without the clients.
    struct preloadLocalModel {
        friend bool operator==(const preloadLocalModel&, const preloadLocalModel&) = default;
    };
    // Shares onSignIn with the other two providers; only the client call differs.
    struct signInWithGoogle {
        friend bool operator==(const signInWithGoogle&, const signInWithGoogle&) = default;
    };
    struct signInWithGitHub {
        friend bool operator==(const signInWithGitHub&, const signInWithGitHub&) = default;
    };
    // A plain state write like signInFailed; neither of them is given the clients.
    struct signInCompleted {
        friend bool operator==(const signInCompleted&, const signInCompleted&) = default;
    };
    // Gives up the browser sign-in that waits for its callback.
    struct cancelSignIn {
        friend bool operator==(const cancelSignIn&, const cancelSignIn&) = default;
    };
    // The handler gets the clients only, so the account fields of the state stand until a later
    // action changes them.
    struct signOut {
        friend bool operator==(const signOut&, const signOut&) = default;
    };
    struct openDashboard {
        friend bool operator==(const openDashboard&, const openDashboard&) = default;
    };
    struct clearHistory {
        friend bool operator==(const clearHistory&, const clearHistory&) = default;
    };
    struct exportHistory {
        friend bool operator==(const exportHistory&, const exportHistory&) = default;
    };
    struct exportVocabulary {
        friend bool operator==(const exportVocabulary&, const exportVocabulary&) = default;
    };
    // Needs both the state and the clients, since the persisted values live in both places.
    struct resetToDefaults {
        friend bool operator==(const resetToDefaults&, const resetToDefaults&) = default;
    };
    struct resetWindowPosition {
        friend bool operator==(const resetWindowPosition&, const resetWindowPosition&) = default;
    };
    // Forgets the last streaming session's diagnostics report.
    struct clearDiagnostics {
        friend bool operator==(const clearDiagnostics&, const clearDiagnostics&) = default;
    };
    // Inside this class the name means the action, so reduce has to qualify the handler of the
    // same name.
    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    struct observeSettings {
        friend bool operator==(const observeSettings&, const observeSettings&) = default;
    };
    // The observers get the clients and not the state: what they see reaches the state as an
    // action, here authStateChanged.
    struct observeAuthState {
        friend bool operator==(const observeAuthState&, const observeAuthState&) = default;
    };
    struct loadAudioDevices {
        friend bool operator==(const loadAudioDevices&, const loadAudioDevices&) = default;
    };
    // Runs the same handler as loadAudioDevices, with its flag set to true and not false.
    struct refreshAudioDevices {
        friend bool operator==(const refreshAudioDevices&, const refreshAudioDevices&) = default;
    };
    struct observeAudioDevices {
        friend bool operator==(const observeAudioDevices&, const observeAudioDevices&) = default;
    };
    struct loadSyncState {
        friend bool operator==(const loadSyncState&, const loadSyncState&) = default;
    };
    struct triggerSync {
        friend bool operator==(const triggerSync&, const triggerSync&) = default;
    };
    // Follows the history sync through syncStateChanged; observeVocabSyncState does the same for
    // the other sync.
    struct observeSyncState {
        friend bool operator==(const observeSyncState&, const observeSyncState&) = default;
    };
    struct loadVocabSyncState {
        friend bool operator==(const loadVocabSyncState&, const loadVocabSyncState&) = default;
    };
    struct triggerVocabSync {
        friend bool operator==(const triggerVocabSync&, const triggerVocabSync&) = default;
    };
    struct observeVocabSyncState {
        friend bool operator==(const observeVocabSyncState&,
                               const observeVocabSyncState&) = default;
    };
    struct loadChangelog {
        friend bool operator==(const loadChangelog&, const loadChangelog&) = default;
    };
    struct observeChangelog {
        friend bool operator==(const observeChangelog&, const observeChangelog&) = default;
    };
    struct checkModelDownloadStatus {
        friend bool operator==(const checkModelDownloadStatus&,
                               const checkModelDownloadStatus&) = default;
    };
    struct startModelDownload {
        friend bool operator==(const startModelDownload&, const startModelDownload&) = default;
    };
    struct retryModelDownload {
        friend bool operator==(const retryModelDownload&, const retryModelDownload&) = default;
    };
    // The download actions all work from the clients alone, so progress shows in the state only
    // through downloadStateChanged.
    struct observeDownloadState {
        friend bool operator==(const observeDownloadState&, const observeDownloadState&) = default;
    };
    struct dismissError {
        friend bool operator==(const dismissError&, const dismissError&) = default;
    };

    using Action = std::variant<
        binding, settingsLoaded, observeSettings, selectTab, modelsLoaded, vocabularyLoaded,
        customModesLoaded, selectModel, addVocabularyEntry, updateVocabularyEntry,
        deleteVocabularyEntry, vocabularyEntryAdded, vocabularyEntryDeleted, createCustomMode,
        updateCustomMode, deleteCustomMode, customModeCreated, customModeDeleted, customModeError,
        signInWithApple, signInFailed, importVocabulary, audioRetentionLimitChanged,
        speakerLabelingToggled, authStateChanged, audioDevicesLoaded, selectAudioDevice,
        audioDevicesChanged, syncStateLoaded, syncStateChanged, vocabSyncStateLoaded,
        vocabSyncStateChanged, changelogLoaded, changelogEntriesChanged, changelogLoadingChanged,
        downloadStateChanged, errorOccurred, loadModels, loadVocabulary, loadCustomModes,
        preloadLocalModel, signInWithGoogle, signInWithGitHub, signInCompleted, cancelSignIn, signOut,
        openDashboard, clearHistory, exportHistory, exportVocabulary, resetToDefaults,
        resetWindowPosition, clearDiagnostics, onAppear, observeAuthState, loadAudioDevices, refreshAudioDevices,
        observeAudioDevices, loadSyncState, triggerSync, observeSyncState, loadVocabSyncState,
        triggerVocabSync, observeVocabSyncState, loadChangelog, observeChangelog,
        checkModelDownloadStatus, startModelDownload, retryModelDownload, observeDownloadState,
        dismissError, launchAtLoginFailed, launchAtLoginCauseGone>;

    // The clients, read from the dependencies when the feature is made.
    struct Clients;

    // Reads the dependencies at once, so any that are to be replaced must be replaced before the
    // feature is made.
    SettingsFeature();

    // Const: the feature holds no changing data, and whatever changes does so in the state passed
    // in. The returned effect has to be run by the caller, or the work it stands for does not
    // happen.
    rt::Effect<Action> reduce(State& state, const Action& action) const;

    // The id of the running observation of the stored settings.
    static constexpr const char* settingsObserverID = "SettingsFeature.settings";

private:
    // A shared_ptr can be copied and destroyed while Clients is incomplete, which a unique_ptr
    // could not, so users of this header need not see the definition.
    std::shared_ptr<const Clients> clients_;
};

std::string_view rawValue(SettingsFeature::SettingsTab tab);
// Undoes rawValue for every tab in the table: "general" gives SettingsTab::general, and a text
// outside it gives nullopt.
std::optional<SettingsFeature::SettingsTab> settingsTab(std::string_view raw);
// The reference is to one list built on first use, in the order of the table.
const std::vector<SettingsFeature::SettingsTab>& allSettingsTabs();
std::string_view rawValue(SettingsFeature::ModelParameterData::ParameterType type);
// Knows "select" alone; any other text gives nullopt, and the caller has to handle it.
std::optional<SettingsFeature::ModelParameterData::ParameterType> parameterType(
    std::string_view raw);
// Returns a view of a literal, so nothing needs to be kept alive for it.
std::string_view rawValue(SettingsFeature::ModelParameterData::PreferredControl control);
std::optional<SettingsFeature::ModelParameterData::PreferredControl> preferredControl(
    std::string_view raw);

}  // namespace velto
