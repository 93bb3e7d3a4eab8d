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
    enum class SettingsTab { home, general, models, language, behavior, vocabulary, modes };

    // One adjustable choice of a select parameter; its id is its value.
    struct ModelParameterOptionData {
        std::string id;
        std::string value;
        std::string label;
        std::optional<std::string> description;
        std::optional<std::string> example;
        ModelParameterOptionData(std::string value, std::string label,
                                 std::optional<std::string> description = std::nullopt,
                                 std::optional<std::string> example = std::nullopt);
        friend bool operator==(const ModelParameterOptionData&,
                               const ModelParameterOptionData&) = default;
    };

    // One adjustable parameter of a model; its id is its key.
    struct ModelParameterData {
        enum class ParameterType { select };
        enum class PreferredControl { auto_, chips, menu };
        std::string id;
        std::string key;
        std::string label;
        std::optional<std::string> description;
        ParameterType type = ParameterType::select;
        std::optional<PreferredControl> preferredControl;
        std::optional<std::string> defaultValue;
        std::vector<ModelParameterOptionData> options;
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
        std::vector<ModelParameterData> parameters;
        friend bool operator==(const ModelInfoData&, const ModelInfoData&) = default;
    };

    using SyncStateData = HistorySyncState;
    using VocabSyncStateData = ModesSyncState;
    using ModelDownloadStateData = ModelDownloadState;
    using CloudModel = client::Components::Schemas::ModelInfo;

    // The 23 persisted settings, in the order the state declares them.
    enum class Setting {
        selectedModelId, realtimePreviewEnabled, modelCacheTimeout, sarvamOutputStyle,
        selectedLanguage, autoDetectLanguage, translateTo, autoPaste, copyToClipboard,
        saveToHistory, showResultWindow, keepWindowOpen, pausePlaybackDuringRecording,
        realtimeConversationVoice, autoDismissDelay, audioRetentionLimit, shortcutModeRaw,
        historyDays, maxHistoryItems, launchAtLogin, diagnosticsEnabled, speakerLabelingEnabled,
        windowPosition
    };
    using SettingValue = std::variant<bool, std::int64_t, double, std::string>;

    // The 23 persisted settings as plain values; a field's initial value is its default.
    struct Settings {
        std::string selectedModelId;
        bool realtimePreviewEnabled = true;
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
        std::int64_t audioRetentionLimit = 10;
        std::string shortcutModeRaw = "toggle";
        std::int64_t historyDays = 30;
        std::int64_t maxHistoryItems = 100;
        bool launchAtLogin = false;
        bool diagnosticsEnabled = false;
        bool speakerLabelingEnabled = false;
        std::string windowPosition = "Bottom Center";

        // The stored values, each key's default while nothing is stored under it.
        static Settings load(const SettingsClient& client);
        friend bool operator==(const Settings&, const Settings&) = default;
    };

    struct State {
        State();
        State(const State&);
        State(State&&) noexcept;
        State& operator=(const State&);
        State& operator=(State&&) noexcept;
        ~State();

        SettingsTab selectedTab = SettingsTab::home;

        Settings settings;  // loaded when the state is made, then as loaded or written

        std::vector<ModelInfoData> localModels;
        std::vector<CloudModel> cloudModels;
        std::vector<core::VocabularyEntryData> vocabularyEntries;
        std::vector<core::CustomModeData> customModes;
        bool isAuthenticated = false;
        std::optional<std::string> userName;
        std::optional<std::string> userEmail;
        std::optional<std::string> userImage;
        std::optional<std::string> primaryProvider;
        bool isAuthLoading = false;
        bool isLoadingModels = false;
        bool isLoadingVocabulary = false;
        bool isLoadingModes = false;
        std::optional<std::string> error;  // the one message shown to the user
        std::vector<AudioDeviceInfo> audioDevices;
        std::optional<std::uint32_t> selectedAudioDeviceId;
        SyncStateData syncState;  // idle
        std::optional<rt::Date> lastSyncDate;
        std::int64_t pendingCount = 0;
        VocabSyncStateData vocabSyncState;  // idle
        std::optional<rt::Date> vocabLastSyncDate;
        std::vector<ChangelogEntryData> changelogEntries;
        bool isLoadingChangelog = false;
        ModelDownloadStateData downloadState;  // unknown, not idle

        friend bool operator==(const State&, const State&);
    };

#define VELTO_SETTINGS_ACTION(name)                                 \
    struct name {                                                   \
        friend bool operator==(const name&, const name&) = default; \
    }
#define VELTO_SETTINGS_ACTION1(name, Type, field)                   \
    struct name {                                                   \
        Type field;                                                 \
        friend bool operator==(const name&, const name&) = default; \
    }

    // A page's write of one persisted setting.
    struct binding {
        Setting setting;
        SettingValue value;
        friend bool operator==(const binding&, const binding&) = default;
    };
    // The stored settings, loaded when the settings are first observed and after a change made
    // elsewhere.
    VELTO_SETTINGS_ACTION1(settingsLoaded, Settings, settings);
    VELTO_SETTINGS_ACTION1(selectTab, SettingsTab, tab);
    struct modelsLoaded {
        std::vector<ModelInfoData> local;
        std::vector<CloudModel> cloud;
        friend bool operator==(const modelsLoaded&, const modelsLoaded&) = default;
    };
    VELTO_SETTINGS_ACTION1(vocabularyLoaded, std::vector<core::VocabularyEntryData>, entries);
    VELTO_SETTINGS_ACTION1(customModesLoaded, std::vector<core::CustomModeData>, modes);
    VELTO_SETTINGS_ACTION1(selectModel, std::string, id);
    struct addVocabularyEntry {
        std::string input;
        std::optional<std::string> replacement;
        friend bool operator==(const addVocabularyEntry&, const addVocabularyEntry&) = default;
    };
    struct updateVocabularyEntry {
        rt::Uuid id;
        std::optional<std::string> input;
        std::optional<std::string> replacement;
        std::optional<bool> isEnabled;
        friend bool operator==(const updateVocabularyEntry&,
                               const updateVocabularyEntry&) = default;
    };
    VELTO_SETTINGS_ACTION1(deleteVocabularyEntry, rt::Uuid, id);
    VELTO_SETTINGS_ACTION1(vocabularyEntryAdded, std::optional<core::VocabularyEntryData>, entry);
    VELTO_SETTINGS_ACTION1(vocabularyEntryDeleted, rt::Uuid, id);
    VELTO_SETTINGS_ACTION1(createCustomMode, core::CreateModeParams, params);
    struct updateCustomMode {
        rt::Uuid id;
        core::UpdateModeParams params;
        friend bool operator==(const updateCustomMode&, const updateCustomMode&) = default;
    };
    VELTO_SETTINGS_ACTION1(deleteCustomMode, rt::Uuid, id);
    VELTO_SETTINGS_ACTION1(customModeCreated, std::optional<core::CustomModeData>, mode);
    VELTO_SETTINGS_ACTION1(customModeDeleted, rt::Uuid, id);
    VELTO_SETTINGS_ACTION1(customModeError, std::string, message);
    // Sign in with Apple goes through the browser here; no platform credential is carried.
    VELTO_SETTINGS_ACTION(signInWithApple);
    VELTO_SETTINGS_ACTION1(signInFailed, std::string, message);
    VELTO_SETTINGS_ACTION1(importVocabulary, std::string, data);
    VELTO_SETTINGS_ACTION1(audioRetentionLimitChanged, std::int64_t, limit);
    VELTO_SETTINGS_ACTION1(speakerLabelingToggled, bool, isOn);
    VELTO_SETTINGS_ACTION1(authStateChanged, AuthState, state);
    struct audioDevicesLoaded {
        std::vector<AudioDeviceInfo> devices;
        std::optional<std::uint32_t> selectedId;
        friend bool operator==(const audioDevicesLoaded&, const audioDevicesLoaded&) = default;
    };
    VELTO_SETTINGS_ACTION1(selectAudioDevice, std::uint32_t, id);
    VELTO_SETTINGS_ACTION1(audioDevicesChanged, std::vector<AudioDeviceInfo>, devices);
    struct syncStateLoaded {
        SyncStateData state;
        std::optional<rt::Date> lastSyncDate;
        std::int64_t pendingCount = 0;
        friend bool operator==(const syncStateLoaded&, const syncStateLoaded&) = default;
    };
    VELTO_SETTINGS_ACTION1(syncStateChanged, SyncStateData, state);
    struct vocabSyncStateLoaded {
        VocabSyncStateData state;
        std::optional<rt::Date> lastSyncDate;
        friend bool operator==(const vocabSyncStateLoaded&, const vocabSyncStateLoaded&) = default;
    };
    VELTO_SETTINGS_ACTION1(vocabSyncStateChanged, VocabSyncStateData, state);
    VELTO_SETTINGS_ACTION1(changelogLoaded, std::vector<ChangelogEntryData>, entries);
    VELTO_SETTINGS_ACTION1(changelogEntriesChanged, std::vector<ChangelogEntryData>, entries);
    VELTO_SETTINGS_ACTION1(changelogLoadingChanged, bool, isLoading);
    VELTO_SETTINGS_ACTION1(downloadStateChanged, ModelDownloadStateData, state);
    VELTO_SETTINGS_ACTION1(errorOccurred, std::string, message);
    VELTO_SETTINGS_ACTION(loadModels);
    VELTO_SETTINGS_ACTION(loadVocabulary);
    VELTO_SETTINGS_ACTION(loadCustomModes);
    VELTO_SETTINGS_ACTION(preloadLocalModel);
    VELTO_SETTINGS_ACTION(signInWithGoogle);
    VELTO_SETTINGS_ACTION(signInWithGitHub);
    VELTO_SETTINGS_ACTION(signInCompleted);
    // Gives up the browser sign-in that waits for its callback.
    VELTO_SETTINGS_ACTION(cancelSignIn);
    VELTO_SETTINGS_ACTION(signOut);
    VELTO_SETTINGS_ACTION(openDashboard);
    VELTO_SETTINGS_ACTION(clearHistory);
    VELTO_SETTINGS_ACTION(exportHistory);
    VELTO_SETTINGS_ACTION(exportVocabulary);
    VELTO_SETTINGS_ACTION(resetToDefaults);
    VELTO_SETTINGS_ACTION(resetWindowPosition);
    VELTO_SETTINGS_ACTION(onAppear);
    VELTO_SETTINGS_ACTION(observeSettings);
    VELTO_SETTINGS_ACTION(observeAuthState);
    VELTO_SETTINGS_ACTION(loadAudioDevices);
    VELTO_SETTINGS_ACTION(refreshAudioDevices);
    VELTO_SETTINGS_ACTION(observeAudioDevices);
    VELTO_SETTINGS_ACTION(loadSyncState);
    VELTO_SETTINGS_ACTION(triggerSync);
    VELTO_SETTINGS_ACTION(observeSyncState);
    VELTO_SETTINGS_ACTION(loadVocabSyncState);
    VELTO_SETTINGS_ACTION(triggerVocabSync);
    VELTO_SETTINGS_ACTION(observeVocabSyncState);
    VELTO_SETTINGS_ACTION(loadChangelog);
    VELTO_SETTINGS_ACTION(observeChangelog);
    VELTO_SETTINGS_ACTION(checkModelDownloadStatus);
    VELTO_SETTINGS_ACTION(startModelDownload);
    VELTO_SETTINGS_ACTION(retryModelDownload);
    VELTO_SETTINGS_ACTION(observeDownloadState);
    VELTO_SETTINGS_ACTION(dismissError);
#undef VELTO_SETTINGS_ACTION
#undef VELTO_SETTINGS_ACTION1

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
        resetWindowPosition, onAppear, observeAuthState, loadAudioDevices, refreshAudioDevices,
        observeAudioDevices, loadSyncState, triggerSync, observeSyncState, loadVocabSyncState,
        triggerVocabSync, observeVocabSyncState, loadChangelog, observeChangelog,
        checkModelDownloadStatus, startModelDownload, retryModelDownload, observeDownloadState,
        dismissError>;

    // The clients, read from the dependencies when the feature is made.
    struct Clients;

    SettingsFeature();

    rt::Effect<Action> reduce(State& state, const Action& action) const;

    // The id of the running observation of the stored settings.
    static constexpr const char* settingsObserverID = "SettingsFeature.settings";

private:
    std::shared_ptr<const Clients> clients_;
};

std::string_view rawValue(SettingsFeature::SettingsTab tab);
std::optional<SettingsFeature::SettingsTab> settingsTab(std::string_view raw);
const std::vector<SettingsFeature::SettingsTab>& allSettingsTabs();
std::string_view rawValue(SettingsFeature::ModelParameterData::ParameterType type);
std::optional<SettingsFeature::ModelParameterData::ParameterType> parameterType(
    std::string_view raw);
std::string_view rawValue(SettingsFeature::ModelParameterData::PreferredControl control);
std::optional<SettingsFeature::ModelParameterData::PreferredControl> preferredControl(
    std::string_view raw);

// Where the HUD keeps the position it was dragged to (the HUD panel's relativePositionKey; the
// settings library sits below the HUD's and cannot include it).
inline constexpr const char* hudPositionKey = "FloatingWindowRelativePosition";

}  // namespace velto
