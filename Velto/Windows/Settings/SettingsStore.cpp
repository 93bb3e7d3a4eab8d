#include "Velto/Windows/Settings/SettingsStore.h"

#include <type_traits>

#include "runtime/Store.h"

namespace velto {

namespace {
template <class A, class... Of>
concept oneOf = (std::is_same_v<A, Of> || ...);
}  // namespace

std::optional<SettingsErrorOrigin> errorOrigin(const SettingsFeature::Action& action) {
    using F = SettingsFeature;
    using O = SettingsErrorOrigin;
    using Origin = std::optional<O>;
    // Every action is in exactly one row and there is no catch-all: an action added without a
    // row, or put in two, does not compile.
    return std::visit(
        rt::overloaded{
            []<class A>
                requires oneOf<A, F::signInWithGoogle, F::signInWithGitHub, F::signInWithApple>
            (const A&) -> Origin { return O::account; },
            []<class A>
                requires oneOf<A, F::addVocabularyEntry, F::updateVocabularyEntry,
                               F::deleteVocabularyEntry, F::importVocabulary, F::exportVocabulary>
            (const A&) -> Origin { return O::vocabulary; },
            []<class A>
                requires oneOf<A, F::createCustomMode, F::updateCustomMode, F::deleteCustomMode>
            (const A&) -> Origin { return O::modes; },
            []<class A>
                requires oneOf<A, F::loadModels>
            (const A&) -> Origin { return O::models; },
            []<class A>
                requires oneOf<A, F::clearHistory, F::exportHistory, F::speakerLabelingToggled>
            (const A&) -> Origin { return O::behavior; },
            // The rest put no failure of their own in the error text: settings writes, loads
            // and observations (whose failures have states of their own), the clients' answers,
            // which set or clear it, and the launch-at-login switch, which says its own.
            []<class A>
                requires oneOf<
                    A, F::binding, F::settingsLoaded, F::observeSettings, F::selectTab,
                    F::modelsLoaded, F::vocabularyLoaded, F::customModesLoaded, F::selectModel,
                    F::vocabularyEntryAdded, F::vocabularyEntryDeleted, F::customModeCreated,
                    F::customModeDeleted, F::customModeError, F::signInFailed,
                    F::audioRetentionLimitChanged, F::authStateChanged, F::audioDevicesLoaded,
                    F::selectAudioDevice, F::audioDevicesChanged, F::syncStateLoaded,
                    F::syncStateChanged, F::vocabSyncStateLoaded, F::vocabSyncStateChanged,
                    F::changelogLoaded, F::changelogEntriesChanged, F::changelogLoadingChanged,
                    F::downloadStateChanged, F::errorOccurred, F::loadVocabulary,
                    F::loadCustomModes, F::preloadLocalModel, F::signInCompleted,
                    F::cancelSignIn, F::signOut, F::openDashboard, F::resetToDefaults,
                    F::resetWindowPosition, F::clearDiagnostics, F::onAppear,
                    F::observeAuthState, F::loadAudioDevices, F::refreshAudioDevices,
                    F::observeAudioDevices, F::loadSyncState, F::triggerSync,
                    F::observeSyncState, F::loadVocabSyncState, F::triggerVocabSync,
                    F::observeVocabSyncState, F::loadChangelog, F::observeChangelog,
                    F::checkModelDownloadStatus, F::startModelDownload, F::retryModelDownload,
                    F::observeDownloadState, F::dismissError, F::launchAtLoginFailed,
                    F::launchAtLoginCauseGone>
            (const A&) -> Origin { return std::nullopt; },
        },
        action);
}

void SettingsErrorRouter::send(SettingsFeature::Action action) {
    if (auto origin = errorOrigin(action)) {
        // The error is the last operation's: the next one, a retry or another page's, clears it
        // rather than have it shown as its own.
        if (store_.state().error) store_.send(SettingsFeature::dismissError{});
        origin_ = origin;
    }
    store_.send(std::move(action));
}

std::optional<std::string> SettingsErrorRouter::errorFor(SettingsErrorOrigin page) const {
    const auto& error = store_.state().error;
    if (!error || origin_ != page) return std::nullopt;
    return error;
}

}  // namespace velto
