/*
 * Builds gateways that do nothing: lists come back empty, optionals absent, flags false, and
 * commands return without effect. The header's live, preview and test values all come from these
 * functions, so every closure has to be callable before a host installs its own. The runtime
 * session gateway is filled by member name; the others are filled by position and depend on the
 * order in which the header declares their members.
 */
#include "VeltoCore/AppDomain/SharedGateways.h"

namespace velto::core {

// Positional, in the order signIn, signUp, signInWithGoogle, signInWithGitHub, signOut. Neighbours
// share a signature, so a swap would still compile.
AuthGateway AuthGateway::inert() {
    return {[](std::string, std::string) {}, [](std::string, std::string) {}, [] {}, [] {}, [] {}};
}

HistoryGateway HistoryGateway::inert() {
    return {[] { return std::vector<HistoryItemData>{}; },
            [](std::string, std::optional<double>) {},
            [](rt::Uuid) {},
            [](rt::Uuid) {},
            [](std::vector<rt::Uuid>) {},
            [] {},
            [] {}};
}

// Creation answers absent, and deletion and enabling answer false, so a caller is never told that
// a change took effect.
ModesGateway ModesGateway::inert() {
    return {[] { return std::vector<CustomModeData>{}; },
            [](std::string, std::string, std::string) { return std::optional<CustomModeData>{}; },
            [](rt::Uuid) { return false; }, [](rt::Uuid, bool) { return false; }};
}

// Each answer stands for the whole vocabulary, so a caller that stores it ends up with an empty
// list, even after addEntry.
VocabularyGateway VocabularyGateway::inert() {
    return {[] { return Entries{}; },
            [] { return Entries{}; },
            [](std::string, std::optional<std::string>) { return Entries{}; },
            [](rt::Uuid, std::string, std::optional<std::string>, bool) { return Entries{}; },
            [](rt::Uuid) { return Entries{}; },
            [] { return Entries{}; }};
}

ModelCatalogGateway ModelCatalogGateway::inert() {
    return {[] { return std::vector<VeltoCloudModelSummary>{}; }, [](std::string) {}};
}

RuntimeSessionGateway RuntimeSessionGateway::inert() {
    // A member left unassigned would be an empty std::function, and calling it throws
    // std::bad_function_call, so a new operation needs its own line below.
    RuntimeSessionGateway g;
    g.snapshot = [] { return VeltoRuntimeSnapshot::empty(); };
    // A new stream per call, finished before anyone reads it.
    g.observeState = [] { return rt::AsyncStream<VeltoRuntimeSnapshot>::finished(); };
    g.loadCloudModels = [] {};
    g.startSession = [] {};
    g.stopSession = [] {};
    g.startRun = [] {};
    g.stopRun = [] {};
    g.cancelRun = [] {};
    g.commitInsert = [] {};
    g.armMicIfNeeded = [] {};
    g.setKeyboardMode = [](std::string) {};
    g.setKeyboardLocales = [](std::vector<std::string>) {};
    g.setAppearanceMode = [](std::string) {};
    g.setRecordingTimeoutSeconds = [](std::int64_t) {};
    g.setRecordingSoundEffects = [](bool) {};
    g.setHapticsEnabled = [](bool) {};
    g.setKeyboardSoundEffects = [](bool) {};
    g.setKeyboardHaptics = [](bool) {};
    g.setKeyboardSuggestionToolbar = [](bool) {};
    g.setKeyboardAutocorrect = [](bool) {};
    g.setHistoryRetention = [](std::string) {};
    g.didEnterBackground = [] {};
    g.didBecomeActive = [] {};
    g.handleDeepLink = [](platform::URL, std::optional<std::string>) {};
    g.openSystemSettingsFromDeepLink = [] {};
    g.authCookieHeader = [] { return std::optional<std::string>{}; };
    return g;
}

ClipboardGateway ClipboardGateway::inert() {
    return {[](std::string) {}};
}

}  // namespace velto::core
