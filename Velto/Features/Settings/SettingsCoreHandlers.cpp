#include <exception>
#include <type_traits>

#include "Velto/Features/Settings/SettingsHandlers.h"
#include "VeltoCore/Models/TranscriptionModelID.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Error.h"
#include "runtime/Issue.h"

namespace velto::settings {

std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const rt::Error& e) {
        return e.description();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

namespace {
// The field of a persisted setting a binding names, and its key.
template <class F>
void withSetting(Feature::Settings& s, Feature::Setting setting, F&& f) {
    using S = Feature::Setting;
    namespace K = core::SettingsKey;
    switch (setting) {
        case S::selectedModelId:
            return f(s.selectedModelId, K::selectedModelID);
        case S::realtimePreviewEnabled:
            return f(s.realtimePreviewEnabled, K::realtimePreviewEnabled);
        case S::modelCacheTimeout:
            return f(s.modelCacheTimeout, K::modelCacheTimeout);
        case S::sarvamOutputStyle:
            return f(s.sarvamOutputStyle, K::sarvamOutputStyle);
        case S::selectedLanguage:
            return f(s.selectedLanguage, K::selectedLanguage);
        case S::autoDetectLanguage:
            return f(s.autoDetectLanguage, K::autoDetectLanguage);
        case S::translateTo:
            return f(s.translateTo, K::translateTo);
        case S::autoPaste:
            return f(s.autoPaste, K::autoPaste);
        case S::copyToClipboard:
            return f(s.copyToClipboard, K::copyToClipboard);
        case S::saveToHistory:
            return f(s.saveToHistory, K::saveToHistory);
        case S::showResultWindow:
            return f(s.showResultWindow, K::showResultWindow);
        case S::keepWindowOpen:
            return f(s.keepWindowOpen, K::keepWindowOpen);
        case S::pausePlaybackDuringRecording:
            return f(s.pausePlaybackDuringRecording, K::pausePlaybackDuringRecording);
        case S::realtimeConversationVoice:
            return f(s.realtimeConversationVoice, K::realtimeConversationVoice);
        case S::autoDismissDelay:
            return f(s.autoDismissDelay, K::autoDismissDelay);
        case S::audioRetentionLimit:
            return f(s.audioRetentionLimit, K::audioRetentionLimit);
        case S::shortcutModeRaw:
            return f(s.shortcutModeRaw, K::shortcutModeRaw);
        case S::historyDays:
            return f(s.historyDays, K::historyDays);
        case S::maxHistoryItems:
            return f(s.maxHistoryItems, K::maxHistoryItems);
        case S::launchAtLogin:
            return f(s.launchAtLogin, K::launchAtLogin);
        case S::diagnosticsEnabled:
            return f(s.diagnosticsEnabled, K::diagnosticsEnabled);
        case S::speakerLabelingEnabled:
            return f(s.speakerLabelingEnabled, K::speakerLabelingEnabled);
        case S::windowPosition:
            return f(s.windowPosition, K::windowPosition);
        case S::appearance:
            return f(s.appearance, K::appearance);
        case S::selectedMode:
            return f(s.selectedMode, K::selectedMode);
    }
}
}  // namespace

E store(const Clients& c, std::vector<SettingsWrite> writes) {
    return writeSettings<Action>(c.settings, std::move(writes));
}

namespace {
// What the switch shows is whether the session starts the application: a stored setting that
// disagrees with the entry is stored anew, and the observation of the settings brings it into
// the state. Whether it starts it.
bool storeWhetherTheEntryIsThere(const AppClient& app, const SettingsClient& settings) {
    const bool enabled = app.isLaunchAtLoginEnabled();
    if (settings.get(core::SettingsKey::launchAtLogin, Feature::Settings{}.launchAtLogin) !=
        enabled)
        settings.write({SettingsWrite::of(core::SettingsKey::launchAtLogin, enabled)});
    return enabled;
}

Feature::LaunchAtLoginFailure launchAtLoginFailure(bool wanted, const std::string& why) {
    return {wanted, std::string(wanted ? "Velto could not be set to open at login: "
                                       : "Velto could not be stopped from opening at login: ") +
                        why + "."};
}
}  // namespace

E onBinding(State& s, const Clients& c, const Feature::binding& a) {
    std::vector<SettingsWrite> writes;
    withSetting(s.settings, a.setting, [&](auto& field, auto key) {
        using T = std::decay_t<decltype(field)>;
        // A value of another type than the setting's is a page's mistake: nothing is written.
        if (const T* value = std::get_if<T>(&a.value)) {
            field = *value;
            writes.push_back(SettingsWrite::of(key, *value));
        } else {
            rt::reportIssue("Settings binding of \"" + std::string(key.name) +
                            "\" with a value of another type");
        }
    });
    // A chosen preset is where the HUD stands from now on: the position it was dragged to is
    // forgotten with the same write, and a later drag saves a new one.
    if (a.setting == Feature::Setting::windowPosition && !writes.empty())
        writes.push_back(SettingsWrite::removal(core::SettingsKey::floatingWindowRelativePosition));
    if (a.setting != Feature::Setting::launchAtLogin || writes.empty())
        return store(c, std::move(writes));
    // The switch is the session's autostart entry: it is written or removed with the setting.
    // When that fails the switch goes back to what the session will do, and the page says why.
    const bool on = s.settings.launchAtLogin;
    s.launchAtLoginFailure.reset();
    return E::merge(
        store(c, std::move(writes)),
        E::runOnMain([app = c.app, settings = c.settings, on](Send send) {
            try {
                app.setLaunchAtLogin(on);
            } catch (...) {
                // Into the state at once: the observation may read the store only after the
                // value stored with the binding and this one, and find nothing changed.
                send(Feature::launchAtLoginFailed{
                    launchAtLoginFailure(on, describe(std::current_exception())),
                    storeWhetherTheEntryIsThere(app, settings)});
            }
        }));
}

namespace {
// The entry may have been removed by hand, or left by an earlier installation. A failure said
// with the switch goes once the entry is as wanted, or once nothing is seen in the way: the
// folder was mended since, and the sentence would send the person to mend it again. That look
// (the folders up to the home one) is made off the main thread: the home may be on a stalled mount.
E readLaunchAtLogin(const State& s, const Clients& c) {
    E store = E::runOnMain([app = c.app, settings = c.settings](Send) { storeWhetherTheEntryIsThere(app, settings); });
    if (!s.launchAtLoginFailure) return store;
    return E::merge(std::move(store), E::run([app = c.app, wish = s.launchAtLoginFailure->wanted](Send send) {
        if (app.isLaunchAtLoginEnabled() == wish || !app.launchAtLoginObstacle(wish))
            send(Feature::launchAtLoginCauseGone{wish});
    }));
}
}  // namespace

E onObserveSettings(const State& s, const Clients& c) {
    return observeStoredSettings<Feature::settingsLoaded, Action>(c.settings, s.settings,
                                                                  Feature::settingsObserverID);
}

E onAppear(State& s, const Clients& c) {
    const auto canonical = core::TranscriptionModelID::canonical(s.settings.selectedModelId);
    // An unchanged id is not written again, so the key's observers hear nothing.
    E write = E::none();
    if (s.settings.selectedModelId != canonical) {
        s.settings.selectedModelId = canonical;
        write = store(c, {SettingsWrite::of(core::SettingsKey::selectedModelID, canonical)});
    }
    return E::merge(
        std::move(write), readLaunchAtLogin(s, c), E::send(Feature::loadModels{}), E::send(Feature::loadVocabulary{}),
        E::send(Feature::loadCustomModes{}), E::send(Feature::observeAuthState{}),
        E::send(Feature::loadAudioDevices{}), E::send(Feature::observeAudioDevices{}),
        E::send(Feature::loadSyncState{}), E::send(Feature::observeSyncState{}),
        E::send(Feature::loadVocabSyncState{}), E::send(Feature::observeVocabSyncState{}),
        E::send(Feature::loadChangelog{}), E::send(Feature::observeChangelog{}),
        E::send(Feature::checkModelDownloadStatus{}), E::send(Feature::observeDownloadState{}));
}

E apply(State& s, const Feature::settingsLoaded& a) {
    using ID = core::TranscriptionModelID;
    // A model chosen elsewhere (the walk-through) has files of its own: the download state is
    // judged again for it, or the page shows the former model's (its failure, and a Retry that
    // clears the chosen model's files).
    const bool otherModel =
        ID::canonical(a.settings.selectedModelId) != ID::canonical(s.settings.selectedModelId);
    s.settings = a.settings;
    return otherModel ? E::send(Feature::checkModelDownloadStatus{}) : E::none();
}

E apply(State& s, const Feature::selectTab& a) {
    s.selectedTab = a.tab;
    return E::none();
}

E apply(State& s, const Feature::errorOccurred& a) {
    s.error = a.message;
    return E::none();
}

E apply(State& s, const Feature::launchAtLoginFailed& a) {
    s.settings.launchAtLogin = a.enabled;
    s.launchAtLoginFailure = a.failure;
    return E::none();
}

// A failure of a later turn of the switch, wanting the other way, stays.
E apply(State& s, const Feature::launchAtLoginCauseGone& a) {
    if (s.launchAtLoginFailure && s.launchAtLoginFailure->wanted == a.wanted)
        s.launchAtLoginFailure.reset();
    return E::none();
}

E apply(State& s, const Feature::dismissError&) {
    s.error.reset();
    return E::none();
}

E apply(State& s, const Feature::modelsLoaded& a) {
    s.isLoadingModels = false;
    s.localModels = a.local;
    s.cloudModels = a.cloud;
    return E::none();
}

E apply(State& s, const Feature::downloadStateChanged& a) {
    s.downloadState = a.state;
    return E::none();
}

E apply(State& s, const Feature::signInCompleted&) {
    s.isAuthLoading = false;
    s.error.reset();
    return E::none();
}

E apply(State& s, const Feature::signInFailed& a) {
    s.isAuthLoading = false;
    s.error = a.message;
    return E::none();
}

E apply(State& s, const Feature::vocabularyLoaded& a) {
    s.isLoadingVocabulary = false;
    s.vocabularyEntries = a.entries;
    return E::none();
}

E apply(State& s, const Feature::vocabularyEntryAdded& a) {
    if (a.entry) s.vocabularyEntries.push_back(*a.entry);
    return E::none();
}

E apply(State& s, const Feature::vocabularyEntryDeleted& a) {
    std::erase_if(s.vocabularyEntries, [&](const auto& e) { return e.id == a.id; });
    return E::none();
}

E apply(State& s, const Feature::customModesLoaded& a) {
    s.isLoadingModes = false;
    s.customModes = a.modes;
    return E::none();
}

E apply(State& s, const Feature::customModeCreated& a) {
    if (a.mode) s.customModes.push_back(*a.mode);
    return E::none();
}

E apply(State& s, const Feature::customModeDeleted& a) {
    std::erase_if(s.customModes, [&](const auto& m) { return m.id == a.id; });
    return E::none();
}

E apply(State& s, const Feature::customModeError& a) {
    s.error = a.message;
    return E::none();
}

E apply(State& s, const Feature::audioDevicesLoaded& a) {
    s.audioDevices = a.devices;
    s.selectedAudioDeviceId = a.selectedId;
    return E::none();
}

E apply(State& s, const Feature::audioDevicesChanged& a) {
    s.audioDevices = a.devices;
    return E::none();
}

E apply(State& s, const Feature::syncStateLoaded& a) {
    s.syncState = a.state;
    s.lastSyncDate = a.lastSyncDate;
    s.pendingCount = a.pendingCount;
    return E::none();
}

// A run that ended moved the last sync date and the pending count, which the change does not
// carry: they are read again, or the page would show them as they were when it opened.
E apply(State& s, const Feature::syncStateChanged& a) {
    s.syncState = a.state;
    if (a.state.kind == HistorySyncState::Kind::syncing) return E::none();
    return E::send(Feature::loadSyncState{});
}

E apply(State& s, const Feature::vocabSyncStateLoaded& a) {
    s.vocabSyncState = a.state;
    s.vocabLastSyncDate = a.lastSyncDate;
    return E::none();
}

E apply(State& s, const Feature::vocabSyncStateChanged& a) {
    s.vocabSyncState = a.state;
    if (a.state.isRunning()) return E::none();
    return E::send(Feature::loadVocabSyncState{});
}

E apply(State& s, const Feature::changelogLoaded& a) {
    s.changelogEntries = a.entries;
    s.isLoadingChangelog = false;
    return E::none();
}

E apply(State& s, const Feature::changelogEntriesChanged& a) {
    s.changelogEntries = a.entries;
    return E::none();
}

E apply(State& s, const Feature::changelogLoadingChanged& a) {
    s.isLoadingChangelog = a.isLoading;
    return E::none();
}

// Kept for the pages that ask for it; the model loads when a dictation needs it.
E apply(State&, const Feature::preloadLocalModel&) {
    return E::none();
}

}  // namespace velto::settings
