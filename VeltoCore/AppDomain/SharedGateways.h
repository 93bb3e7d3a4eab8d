/*
 * Declares the closures through which the domain calls its host for accounts, history, custom
 * modes, vocabulary, cloud models, the runtime session and the clipboard. The members are plain
 * std::function fields, so a host or a test can replace a single operation and leave the rest
 * inert. Runtime state comes back in two ways, as one snapshot on request and as a stream of later
 * ones, while the session commands return nothing. Member order matters, because most of the inert
 * values are written by position.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeltoCore/AppDomain/VeltoRuntimeSnapshot.h"
#include "VeltoCore/Models/CustomModeData.h"
#include "VeltoCore/Models/HistoryItemData.h"
#include "VeltoCore/Models/VocabularyEntryData.h"
#include "platform/net/URL.h"
#include "runtime/AsyncStream.h"
#include "runtime/Uuid.h"

// The only ways the shared domain reaches its host. Each gateway is a value of closures, one
// per operation, and its own dependency key. No operation throws: a host implementation turns
// every failure into the neutral result (an empty list, absent, false, or nothing). The package
// ships one inert value, used alike as live, preview and test value, so a store built without
// the host's overrides (or a test that overrides nothing) gets neutral answers and no issue.
namespace velto::core {

// `authGateway`
struct AuthGateway {
    // Returns nothing, so the outcome can't be learnt from the call itself. The auth part of
    // VeltoRuntimeSnapshot carries the signed-in flag.
    std::function<void(std::string email, std::string password)> signIn;
    std::function<void(std::string email, std::string password)> signUp;
    std::function<void()> signInWithGoogle;
    std::function<void()> signInWithGitHub;
    std::function<void()> signOut;

    // Returns a new gateway by value, so replacing a closure in one copy leaves the other copies
    // as they were.
    static AuthGateway inert();
    static AuthGateway liveValue() { return inert(); }
    static AuthGateway previewValue() { return inert(); }
    static AuthGateway testValue() { return inert(); }
};

// `historyGateway`
struct HistoryGateway {
    // An empty list can mean no history or a failed load; the caller can't tell the two apart.
    std::function<std::vector<HistoryItemData>()> load;
    // An absent duration means that no length is given, which is not the same as a length of 0.
    std::function<void(std::string text, std::optional<double> durationSeconds)>
        appendTranscription;
    std::function<void(rt::Uuid)> toggleFavorite;
    // Named with an underscore because delete is a C++ keyword. It has the same signature as
    // toggleFavorite, so swapping the two in a positional initialiser would compile.
    std::function<void(rt::Uuid)> delete_;
    std::function<void(std::vector<rt::Uuid>)> deleteMany;
    std::function<void()> clearAll;
    std::function<void()> syncToCloudIfPossible;

    static HistoryGateway inert();
    static HistoryGateway liveValue() { return inert(); }
    static HistoryGateway previewValue() { return inert(); }
    static HistoryGateway testValue() { return inert(); }
};

// `modesGateway`
struct ModesGateway {
    std::function<std::vector<CustomModeData>()> syncCustomModesFromCloudIfPossible;
    // Answers with the created mode, or absent when none was created, so test the result before
    // using it.
    std::function<std::optional<CustomModeData>(std::string name, std::string prompt,
                                                std::string icon)>
        createCustomMode;
    // False stands for a failure and carries no reason.
    std::function<bool(rt::Uuid)> deleteCustomMode;
    // The flag is the wanted state, not a toggle, so repeating a call asks for the same result.
    std::function<bool(rt::Uuid, bool isEnabled)> setCustomModeEnabled;

    static ModesGateway inert();
    static ModesGateway liveValue() { return inert(); }
    static ModesGateway previewValue() { return inert(); }
    static ModesGateway testValue() { return inert(); }
};

// `vocabularyGateway`: every operation answers with the whole vocabulary after it.
struct VocabularyGateway {
    using Entries = std::vector<VocabularyEntryData>;
    // A caller that replaces its entries with this answer loses them on a failed load, since
    // failure looks like an empty vocabulary.
    std::function<Entries()> load;
    std::function<Entries()> syncFromCloudIfPossible;
    std::function<Entries(std::string input, std::optional<std::string> replacement)> addEntry;
    // Takes the full set of values, with no way to say that one stays as it is, so the caller must
    // send the unchanged ones too.
    std::function<Entries(rt::Uuid, std::string input, std::optional<std::string> replacement,
                          bool isEnabled)>
        updateEntry;
    std::function<Entries(rt::Uuid)> deleteEntry;
    std::function<Entries()> clearAll;

    static VocabularyGateway inert();
    static VocabularyGateway liveValue() { return inert(); }
    static VocabularyGateway previewValue() { return inert(); }
    static VocabularyGateway testValue() { return inert(); }
};

// `modelCatalogGateway`
struct ModelCatalogGateway {
    // Hands the list to the caller, unlike the runtime session operation of the same name, which
    // returns nothing.
    std::function<std::vector<VeltoCloudModelSummary>()> loadCloudModels;
    std::function<void(std::string modelID)> setSelectedCloudModelID;

    static ModelCatalogGateway inert();
    static ModelCatalogGateway liveValue() { return inert(); }
    static ModelCatalogGateway previewValue() { return inert(); }
    static ModelCatalogGateway testValue() { return inert(); }
};

// `runtimeSessionGateway`
struct RuntimeSessionGateway {
    std::function<VeltoRuntimeSnapshot()> snapshot;
    // Synchronous: returns a stream of later snapshots.
    std::function<rt::AsyncStream<VeltoRuntimeSnapshot>()> observeState;
    std::function<void()> loadCloudModels;
    std::function<void()> startSession;
    std::function<void()> stopSession;
    std::function<void()> startRun;
    std::function<void()> stopRun;
    std::function<void()> cancelRun;
    std::function<void()> commitInsert;
    std::function<void()> armMicIfNeeded;
    // Plain text, like the snapshot's keyboardMode, so the compiler can't catch an unknown mode
    // name.
    std::function<void(std::string mode)> setKeyboardMode;
    std::function<void(std::vector<std::string> locales)> setKeyboardLocales;
    std::function<void(std::string appearance)> setAppearanceMode;
    // Whole seconds in a signed type, so zero and negative numbers also fit the signature.
    std::function<void(std::int64_t seconds)> setRecordingTimeoutSeconds;
    // This and the flag setters below share one signature, so a mix-up between them compiles.
    // Assigning them by name keeps such a slip visible.
    std::function<void(bool)> setRecordingSoundEffects;
    std::function<void(bool)> setHapticsEnabled;
    std::function<void(bool)> setKeyboardSoundEffects;
    std::function<void(bool)> setKeyboardHaptics;
    std::function<void(bool)> setKeyboardSuggestionToolbar;
    std::function<void(bool)> setKeyboardAutocorrect;
    std::function<void(std::string retention)> setHistoryRetention;
    std::function<void()> didEnterBackground;
    std::function<void()> didBecomeActive;
    std::function<void(platform::URL url, std::optional<std::string> source)> handleDeepLink;
    std::function<void()> openSystemSettingsFromDeepLink;
    // Absent when there is no header to give, as with the inert gateway.
    std::function<std::optional<std::string>()> authCookieHeader;

    static RuntimeSessionGateway inert();
    static RuntimeSessionGateway liveValue() { return inert(); }
    static RuntimeSessionGateway previewValue() { return inert(); }
    static RuntimeSessionGateway testValue() { return inert(); }
};

// `clipboardGateway`
struct ClipboardGateway {
    std::function<void(std::string text)> copyText;

    static ClipboardGateway inert();
    static ClipboardGateway liveValue() { return inert(); }
    static ClipboardGateway previewValue() { return inert(); }
    static ClipboardGateway testValue() { return inert(); }
};

}  // namespace velto::core
