#pragma once

// The settings reducer's handlers, one per action, grouped by topic in files of their own.
// Internal to the settings feature: SettingsFeature::reduce is the one place that visits the
// action and calls them.

#include <string>

#include "Velto/Audio/AudioDeviceClient.h"
#include "Velto/Features/Settings/SettingsFeature.h"
#include "Velto/History/HistoryClient.h"
#include "Velto/History/HistoryExport.h"
#include "Velto/History/HistorySyncClient.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Modes/CustomModeClient.h"
#include "Velto/Services/Modes/VocabularyClient.h"
#include "Velto/Services/Modes/VocabularySyncClient.h"
#include "Velto/Services/Transcription/DiarizationClient.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/System/AppClient.h"
#include "Velto/System/ChangelogClient.h"
#include "Velto/System/FileClient.h"
#include "Velto/System/SettingsClient.h"
#include "runtime/Effect.h"

namespace velto {
namespace rt {
// Instantiated once, in SettingsFeature.cpp, instead of in every handler file.
extern template class Effect<SettingsFeature::Action>;
extern template class Send<SettingsFeature::Action>;
}  // namespace rt

struct SettingsFeature::Clients {
    AuthClient auth;
    ModelClient model;
    VocabularyClient vocabulary;
    CustomModeClient customMode;
    HistoryClient history;
    DiarizationClient diarization;
    AudioDeviceClient audioDevice;
    HistorySyncClient historySync;
    VocabularySyncClient vocabularySync;
    ChangelogClient changelog;
    FileClient file;
    AppClient app;
    SettingsClient settings;
};

namespace settings {

using Feature = SettingsFeature;
using Action = Feature::Action;
using State = Feature::State;
using Clients = Feature::Clients;
using E = rt::Effect<Action>;
using Send = rt::Send<Action>;


// The description the user is shown for a caught error.
std::string describe(std::exception_ptr error);

// ---- binding, tabs, errors and appearing (SettingsCoreHandlers.cpp) ----

E onBinding(State&, const Clients&, const Feature::binding&);
E onAppear(State&, const Clients&);
E onObserveSettings(const State&, const Clients&);
// Stores `writes` through the settings client.
E store(const Clients&, std::vector<SettingsWrite> writes);
// The cases that only write what they carry into the state.
E apply(State&, const Feature::settingsLoaded&);
E apply(State&, const Feature::selectTab&);
E apply(State&, const Feature::errorOccurred&);
E apply(State&, const Feature::launchAtLoginFailed&);
E apply(State&, const Feature::launchAtLoginCauseGone&);
E apply(State&, const Feature::dismissError&);
E apply(State&, const Feature::modelsLoaded&);
E apply(State&, const Feature::downloadStateChanged&);
E apply(State&, const Feature::signInCompleted&);
E apply(State&, const Feature::signInFailed&);
E apply(State&, const Feature::vocabularyLoaded&);
E apply(State&, const Feature::vocabularyEntryAdded&);
E apply(State&, const Feature::vocabularyEntryDeleted&);
E apply(State&, const Feature::customModesLoaded&);
E apply(State&, const Feature::customModeCreated&);
E apply(State&, const Feature::customModeDeleted&);
E apply(State&, const Feature::customModeError&);
E apply(State&, const Feature::audioDevicesLoaded&);
E apply(State&, const Feature::audioDevicesChanged&);
E apply(State&, const Feature::syncStateLoaded&);
E apply(State&, const Feature::syncStateChanged&);
E apply(State&, const Feature::vocabSyncStateLoaded&);
E apply(State&, const Feature::vocabSyncStateChanged&);
E apply(State&, const Feature::changelogLoaded&);
E apply(State&, const Feature::changelogEntriesChanged&);
E apply(State&, const Feature::changelogLoadingChanged&);
E apply(State&, const Feature::preloadLocalModel&);

// ---- models and on-device downloads (ModelHandlers.cpp) ----

// The models page's form of an on-device model.
Feature::ModelInfoData modelInfo(const ParakeetModel& model);
E onLoadModels(State&, const Clients&);
E onSelectModel(State&, const Clients&, const Feature::selectModel&);
E onCheckModelDownloadStatus(const Clients&);
E onStartModelDownload(const Clients&);
E onRetryModelDownload(const Clients&);

// ---- account and sign-in (AccountHandlers.cpp) ----

// The address of the product's web dashboard.
inline constexpr const char* kDashboardURL = "https://velto.app/dashboard";
E onSignIn(State&, const Clients&, std::function<void(const AuthClient&)> signIn);
E onCancelSignIn(State&);
E onAuthStateChanged(State&, const Feature::authStateChanged&);
E onSignOut(const Clients&);
E onOpenDashboard(const Clients&);

// ---- vocabulary and custom modes (VocabularyHandlers.cpp) ----

E onLoadVocabulary(State&, const Clients&);
E onAddVocabularyEntry(const Clients&, const Feature::addVocabularyEntry&);
E onUpdateVocabularyEntry(const Clients&, const Feature::updateVocabularyEntry&);
E onDeleteVocabularyEntry(const Clients&, const Feature::deleteVocabularyEntry&);
E onImportVocabulary(const Clients&, const Feature::importVocabulary&);
E onExportVocabulary(const Clients&);
E onLoadCustomModes(State&, const Clients&);
E onCreateCustomMode(const Clients&, const Feature::createCustomMode&);
E onUpdateCustomMode(const Clients&, const Feature::updateCustomMode&);
E onDeleteCustomMode(const Clients&, const Feature::deleteCustomMode&);

// ---- status observers and loads (StatusHandlers.cpp) ----

E onObserveAuthState(const Clients&);
E onLoadAudioDevices(const Clients&, bool refreshFirst);
E onSelectAudioDevice(State&, const Clients&, const Feature::selectAudioDevice&);
E onObserveAudioDevices(const Clients&);
E onLoadSyncState(const Clients&);
E onTriggerSync(const Clients&);
E onObserveSyncState(const Clients&);
E onLoadVocabSyncState(const Clients&);
E onTriggerVocabSync(const Clients&);
E onObserveVocabSyncState(const Clients&);
E onLoadChangelog(State&, const Clients&);
E onObserveChangelog(const Clients&);
E onObserveDownloadState(const Clients&);

// ---- history maintenance, exports and resets (MaintenanceHandlers.cpp) ----

// The retention limit kept for a requested one: never below 10.
std::int64_t clampedRetentionLimit(std::int64_t requested);
E onClearHistory(const Clients&);
E onExportHistory(const Clients&);
E onAudioRetentionLimitChanged(State&, const Clients&, const Feature::audioRetentionLimitChanged&);
E onSpeakerLabelingToggled(State&, const Clients&, const Feature::speakerLabelingToggled&);
E onResetToDefaults(State&, const Clients&);
E onResetWindowPosition(State&, const Clients&);
E onClearDiagnostics(const Clients&);

}  // namespace settings
}  // namespace velto
