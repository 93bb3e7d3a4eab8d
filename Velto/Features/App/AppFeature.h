#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "Velto/Features/FileTranscription/FileTranscriptionFeature.h"
#include "Velto/Features/History/HistoryFeature.h"
#include "Velto/Features/Onboarding/OnboardingFeature.h"
#include "Velto/Features/RealtimeConversation/RealtimeConversationFeature.h"
#include "Velto/Features/Recording/RecordingFeature.h"
#include "Velto/Features/Settings/SettingsFeature.h"
#include "Velto/System/SettingsClient.h"
#include "VeltoCore/AppDomain/SharedAppFeature.h"
#include "platform/net/URL.h"
#include "runtime/Effect.h"
#include "runtime/Store.h"

namespace velto {

// The URL schemes every build accepts, compared exactly.
inline constexpr std::string_view supportedURLSchemes[] = {"velto", "velto-debug", "velto-nightly"};
bool isSupportedURLScheme(const platform::URL& url);

// The root of the application: every feature's state side by side, the launch sequence, the
// routing of the global shortcut and Escape, window bookkeeping, incoming URLs and the updater's
// state for the menu.
struct AppFeature {
    enum class ActiveWindow { history, settings, fileTranscription, onboarding };

    // The stored settings the root reads itself; a field's initial value is its default.
    struct AppSettings {
        bool hasCompletedOnboarding = false;
        std::string shortcutModeRaw = "toggle";
        std::string selectedModelID;

        static AppSettings load(const SettingsClient& client);
        friend bool operator==(const AppSettings&, const AppSettings&) = default;
    };

    struct State {
        RecordingFeature::State recording;
        RealtimeConversationFeature::State realtimeConversation;
        SettingsFeature::State settings;
        HistoryFeature::State history;
        core::SharedAppFeature::State shared;
        FileTranscriptionFeature::State fileTranscription;
        rt::Presented<OnboardingFeature::State> onboarding;
        std::optional<ActiveWindow> activeWindow;
        bool isInitializing = true;
        bool updateIsEnabled = false;
        bool updateCanCheck = false;

        // Read through the settings client of the dependencies current where the state is
        // made, as the children's settings are.
        AppSettings appSettings = AppSettings::load(rt::dependency<SettingsClient>());

        friend bool operator==(const State&, const State&) = default;
    };

    // Child cases carry the child's action. Their copies, moves, destruction and comparison are
    // compiled once, in the feature's own source: inline, every source that handles the root's
    // actions compiled the machinery of every child's action variant again.
#define VELTO_APP_CHILD_CASE(Name, ChildAction)                                  \
    struct Name {                                                                \
        ChildAction action;                                                      \
        Name();                                                                  \
        template <class A>                                                       \
            requires std::is_constructible_v<ChildAction, A&&>                   \
        Name(A&& a) : action(std::forward<A>(a)) {}                              \
        Name(const Name&);                                                       \
        Name(Name&&) noexcept;                                                   \
        Name& operator=(const Name&);                                            \
        Name& operator=(Name&&) noexcept;                                        \
        ~Name();                                                                 \
        friend bool operator==(const Name&, const Name&);                        \
    };
    VELTO_APP_CHILD_CASE(recording, RecordingFeature::Action)
    VELTO_APP_CHILD_CASE(realtimeConversation, RealtimeConversationFeature::Action)
    VELTO_APP_CHILD_CASE(settings, SettingsFeature::Action)
    VELTO_APP_CHILD_CASE(history, HistoryFeature::Action)
    VELTO_APP_CHILD_CASE(shared, core::SharedAppFeature::Action)
    VELTO_APP_CHILD_CASE(fileTranscription, FileTranscriptionFeature::Action)
    VELTO_APP_CHILD_CASE(onboarding, OnboardingFeature::Action)
#undef VELTO_APP_CHILD_CASE

    struct appLaunched {
        friend bool operator==(const appLaunched&, const appLaunched&) = default;
    };
    struct appBecameActive {
        friend bool operator==(const appBecameActive&, const appBecameActive&) = default;
    };
    struct appWillTerminate {
        friend bool operator==(const appWillTerminate&, const appWillTerminate&) = default;
    };
    struct initializationCompleted {
        friend bool operator==(const initializationCompleted&,
                               const initializationCompleted&) = default;
    };
    struct showOnboarding {
        friend bool operator==(const showOnboarding&, const showOnboarding&) = default;
    };
    struct dismissOnboarding {
        friend bool operator==(const dismissOnboarding&, const dismissOnboarding&) = default;
    };
    struct shortcutKeyDown {
        friend bool operator==(const shortcutKeyDown&, const shortcutKeyDown&) = default;
    };
    struct shortcutKeyUp {
        friend bool operator==(const shortcutKeyUp&, const shortcutKeyUp&) = default;
    };
    struct escapePressed {
        friend bool operator==(const escapePressed&, const escapePressed&) = default;
    };
    struct loadUpdateState {
        friend bool operator==(const loadUpdateState&, const loadUpdateState&) = default;
    };
    struct checkForUpdates {
        friend bool operator==(const checkForUpdates&, const checkForUpdates&) = default;
    };
    struct showAbout {
        friend bool operator==(const showAbout&, const showAbout&) = default;
    };
    struct quitApp {
        friend bool operator==(const quitApp&, const quitApp&) = default;
    };

    // The root's stored settings, loaded at launch and after a change made elsewhere.
    struct appSettingsLoaded {
        AppSettings settings;
        friend bool operator==(const appSettingsLoaded&, const appSettingsLoaded&) = default;
    };
    struct migrationCompleted {
        std::string modelID;
        friend bool operator==(const migrationCompleted&, const migrationCompleted&) = default;
    };
    struct openWindow {
        ActiveWindow window;
        friend bool operator==(const openWindow&, const openWindow&) = default;
    };
    struct closeWindow {
        ActiveWindow window;
        friend bool operator==(const closeWindow&, const closeWindow&) = default;
    };
    struct windowClosed {
        ActiveWindow window;
        friend bool operator==(const windowClosed&, const windowClosed&) = default;
    };
    struct handleDeepLink {
        platform::URL url;
        friend bool operator==(const handleDeepLink&, const handleDeepLink&) = default;
    };
    struct updateStateLoaded {
        bool isEnabled = false;
        bool canCheck = false;
        friend bool operator==(const updateStateLoaded&, const updateStateLoaded&) = default;
    };

    using Action =
        std::variant<recording, realtimeConversation, settings, history, shared, fileTranscription,
                     onboarding, appSettingsLoaded, appLaunched, appBecameActive, appWillTerminate,
                     migrationCompleted, initializationCompleted, openWindow, closeWindow,
                     windowClosed, showOnboarding, dismissOnboarding, shortcutKeyDown,
                     shortcutKeyUp, escapePressed, handleDeepLink, loadUpdateState,
                     updateStateLoaded, checkForUpdates, showAbout, quitApp>;

    static constexpr const char* updateObserverID = "AppFeature.updateObserver";
    static constexpr const char* settingsObserverID = "AppFeature.settings";

    AppFeature();

    rt::Effect<Action> reduce(State& state, const Action& action) const;
    // The same, moving a history action (a loaded page's entries) into the history child.
    rt::Effect<Action> reduce(State& state, Action&& action) const;

    // The child action the global shortcut's press, its release and Escape become in `state`;
    // absent when the event is dropped.
    static std::optional<Action> keyDownRoute(const State& state);
    static std::optional<Action> keyUpRoute(const State& state);
    static std::optional<Action> escapeRoute(const State& state);

private:
    rt::Effect<Action> reduceCore(State& state, const Action& action) const;
    rt::Effect<Action> launch() const;
    rt::Effect<Action> updateObserver() const;

    RecordingFeature recordingReducer_;
    RealtimeConversationFeature realtimeReducer_;
    SettingsFeature settingsReducer_;
    HistoryFeature historyReducer_;
    core::SharedAppFeature sharedReducer_;
    FileTranscriptionFeature fileTranscriptionReducer_;
    OnboardingFeature onboardingReducer_;

    struct Clients;
    std::shared_ptr<const Clients> clients_;
    // One launch per process: the store is the process's only one, so the feature holds the mark.
    std::shared_ptr<bool> launched_ = std::make_shared<bool>(false);
};

std::string_view caseName(AppFeature::ActiveWindow window);

}  // namespace velto
