#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "Velto/System/SettingsClient.h"
#include "runtime/Effect.h"

namespace velto {

// The first-launch walk-through. Its progress lives in persisted values, so an interrupted
// walk-through resumes at the same step, and its completion flag is the application's own.
struct OnboardingFeature {
    enum class OnboardingStep : std::int64_t {
        welcome = 0,
        signInSuccess = 1,
        permissions = 2,
        accessibility = 3,
        shortcut = 4,
        model = 5,
        account = 6,
        complete = 7,
    };
    static constexpr std::array<OnboardingStep, 8> allSteps = {
        OnboardingStep::welcome,       OnboardingStep::signInSuccess, OnboardingStep::permissions,
        OnboardingStep::accessibility, OnboardingStep::shortcut,      OnboardingStep::model,
        OnboardingStep::account,       OnboardingStep::complete};
    // The step of a raw value; none outside 0-7.
    static std::optional<OnboardingStep> step(std::int64_t rawValue);
    static std::int64_t rawValue(OnboardingStep step) { return static_cast<std::int64_t>(step); }
    static std::string_view title(OnboardingStep step);
    static std::string_view description(OnboardingStep step);
    static bool isSkippable(OnboardingStep step);

    static constexpr std::string_view authObserverID = "OnboardingFeature.authObserver";
    static constexpr std::string_view settingsObserverID = "OnboardingFeature.settings";
    static constexpr std::string_view defaultShortcutText = "Cmd+Shift+Space";
    static constexpr std::string_view microphoneRequiredText =
        "Microphone access is required to use Velto.";
    // The microphone page's trial capture: this much audio through the dictation's capture
    // client, its levels shown as they come.
    static constexpr std::string_view microphoneTestID = "OnboardingFeature.microphoneTest";
    static constexpr double microphoneTestSeconds = 3.0;
    // A display level above the meter's quiet floor and ripple: sound arrives.
    static constexpr double microphoneSoundLevel = 0.2;

    // The walk-through's stored progress and choices; a field's initial value is its default.
    struct Settings {
        std::int64_t currentStepRaw = 0;
        bool accessibilityAttempted = false;
        std::string selectedModelId;
        bool didSignIn = false;
        bool isComplete = false;

        static Settings load(const SettingsClient& client);
        // The writes that take the store from `before` to this value.
        std::vector<SettingsWrite> writesSince(const Settings& before) const;
        friend bool operator==(const Settings&, const Settings&) = default;
    };

    struct State {
        State();
        State(const State&);
        State(State&&) noexcept;
        State& operator=(const State&);
        State& operator=(State&&) noexcept;
        ~State();

        Settings settings;  // loaded when the state is made, then after each change
        bool hasMicrophonePermission = false;
        bool hasAccessibilityPermission = false;
        std::string selectedShortcut{defaultShortcutText};
        std::optional<std::string> userName;
        std::optional<std::string> userEmail;
        std::optional<std::string> error;
        bool isAuthLoading = false;
        bool isTestingMicrophone = false;
        double microphoneTestLevel = 0;                 // the latest level of the running trial
        std::optional<double> microphoneTestPeak;       // the loudest of the last trial
        std::optional<std::string> microphoneTestError;  // why the last trial could not record

        // The stored step; welcome for a value that names none.
        OnboardingStep currentStep() const;

        friend bool operator==(const State&, const State&);
    };

#define VELTO_ONBOARDING_ACTION(name)                               \
    struct name {                                                   \
        friend bool operator==(const name&, const name&) = default; \
    }
#define VELTO_ONBOARDING_ACTION1(name, Type, field)                 \
    struct name {                                                   \
        Type field;                                                 \
        friend bool operator==(const name&, const name&) = default; \
    }

    struct authStateUpdated {
        bool isAuthenticated = false;
        std::optional<std::string> userName;
        std::optional<std::string> userEmail;
        friend bool operator==(const authStateUpdated&, const authStateUpdated&) = default;
    };
    // The stored settings, after a change made elsewhere.
    VELTO_ONBOARDING_ACTION1(settingsLoaded, Settings, settings);
    VELTO_ONBOARDING_ACTION1(goToStep, OnboardingStep, step);
    VELTO_ONBOARDING_ACTION1(microphonePermissionResult, bool, granted);
    VELTO_ONBOARDING_ACTION1(accessibilityPermissionResult, bool, trusted);
    VELTO_ONBOARDING_ACTION1(shortcutConfigured, std::string, shortcut);
    VELTO_ONBOARDING_ACTION1(selectModel, std::string, id);
    struct signInCompleted {
        std::optional<std::string> name;
        std::optional<std::string> email;
        friend bool operator==(const signInCompleted&, const signInCompleted&) = default;
    };
    // `cancelled` comes from the client's cancellation error, never from the message's words.
    struct signInFailed {
        std::string message;
        bool cancelled = false;
        friend bool operator==(const signInFailed&, const signInFailed&) = default;
    };
    VELTO_ONBOARDING_ACTION1(errorOccurred, std::string, message);
    VELTO_ONBOARDING_ACTION1(microphoneTestLevelChanged, double, level);
    VELTO_ONBOARDING_ACTION1(microphoneTestFinished, std::optional<std::string>, error);
    VELTO_ONBOARDING_ACTION(onAppear);
    VELTO_ONBOARDING_ACTION(observeAuthState);
    VELTO_ONBOARDING_ACTION(nextStep);
    VELTO_ONBOARDING_ACTION(previousStep);
    VELTO_ONBOARDING_ACTION(skipStep);
    VELTO_ONBOARDING_ACTION(checkMicrophonePermission);
    VELTO_ONBOARDING_ACTION(requestMicrophonePermission);
    VELTO_ONBOARDING_ACTION(checkAccessibilityPermission);
    VELTO_ONBOARDING_ACTION(requestAccessibilityPermission);
    VELTO_ONBOARDING_ACTION(skipAccessibility);
    VELTO_ONBOARDING_ACTION(openMicrophoneSettings);
    VELTO_ONBOARDING_ACTION(openAccessibilitySettings);
    VELTO_ONBOARDING_ACTION(testMicrophone);
    VELTO_ONBOARDING_ACTION(resetShortcut);
    VELTO_ONBOARDING_ACTION(setDefaultModelIfNeeded);
    VELTO_ONBOARDING_ACTION(signInWithGitHub);
    VELTO_ONBOARDING_ACTION(signInWithGoogle);
    VELTO_ONBOARDING_ACTION(signInWithApple);
    VELTO_ONBOARDING_ACTION(signInStarted);
    VELTO_ONBOARDING_ACTION(skipSignIn);
    VELTO_ONBOARDING_ACTION(completeOnboarding);
    VELTO_ONBOARDING_ACTION(onboardingCompleted);
    VELTO_ONBOARDING_ACTION(resetOnboarding);
    VELTO_ONBOARDING_ACTION(dismissError);
#undef VELTO_ONBOARDING_ACTION
#undef VELTO_ONBOARDING_ACTION1

    using Action =
        std::variant<authStateUpdated, settingsLoaded, goToStep, microphonePermissionResult,
                     accessibilityPermissionResult, shortcutConfigured, selectModel,
                     signInCompleted, signInFailed, errorOccurred, microphoneTestLevelChanged,
                     microphoneTestFinished, onAppear, observeAuthState, nextStep, previousStep,
                     skipStep, checkMicrophonePermission, requestMicrophonePermission,
                     checkAccessibilityPermission, requestAccessibilityPermission,
                     skipAccessibility, openMicrophoneSettings, openAccessibilitySettings,
                     testMicrophone, resetShortcut, setDefaultModelIfNeeded, signInWithGitHub,
                     signInWithGoogle, signInWithApple, signInStarted, skipSignIn,
                     completeOnboarding, onboardingCompleted, resetOnboarding, dismissError>;

    OnboardingFeature();

    rt::Effect<Action> reduce(State& state, const Action& action) const;

    struct Clients;

private:
    rt::Effect<Action> reduceStep(State& state, const Action& action) const;

    std::shared_ptr<const Clients> clients_;
};

}  // namespace velto
