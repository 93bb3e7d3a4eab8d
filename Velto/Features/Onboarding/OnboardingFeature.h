/*
 * Declares the walk-through's steps, its state and the actions that drive it. Progress and choices
 * that must outlast the process sit in Settings, inside State; the other State fields live in
 * memory only. An action goes to reduce, which changes the State passed in and returns an effect
 * that may bring further actions back. The feature object itself holds nothing but its clients, so
 * the walk-through's progress is entirely in the State the caller owns.
 */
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
    // The numbers are persisted, so renumbering would make an interrupted walk resume on a
    // different page. They must also stay without gaps, because navigation adds or subtracts 1:
    // accessibility 3 leads to shortcut 4.
    enum class OnboardingStep : std::int64_t {
        welcome = 0,
        // Signed out, nextStep goes from 0 straight to 2 and previousStep from 2 straight to 0.
        signInSuccess = 1,
        permissions = 2,
        accessibility = 3,
        shortcut = 4,
        model = 5,
        account = 6,
        complete = 7,
    };
    // step() takes its upper bound from this array's size. A ninth step left out of it would be
    // rejected as out of range, and a stored 8 would read as welcome.
    static constexpr std::array<OnboardingStep, 8> allSteps = {
        OnboardingStep::welcome,       OnboardingStep::signInSuccess, OnboardingStep::permissions,
        OnboardingStep::accessibility, OnboardingStep::shortcut,      OnboardingStep::model,
        OnboardingStep::account,       OnboardingStep::complete};
    // The step of a raw value; none outside 0-7.
    static std::optional<OnboardingStep> step(std::int64_t rawValue);
    // The inverse of step() for the named steps, and the form kept in currentStepRaw.
    static std::int64_t rawValue(OnboardingStep step) { return static_cast<std::int64_t>(step); }
    static std::string_view title(OnboardingStep step);
    static std::string_view description(OnboardingStep step);
    static bool isSkippable(OnboardingStep step);

    // onCompleteOnboarding cancels by this id, so the account observation has to run under the
    // same one.
    static constexpr std::string_view authObserverID = "OnboardingFeature.authObserver";
    // Distinct from the account observer's id, so cancelling that observation does not cancel this
    // one.
    static constexpr std::string_view settingsObserverID = "OnboardingFeature.settings";
    // Both the initial shortcut text and the one resetShortcut restores.
    static constexpr std::string_view defaultShortcutText = "Cmd+Shift+Space";
    static constexpr std::string_view microphoneRequiredText =
        "Microphone access is required to use Velto.";
    // The microphone page's trial capture: this much audio through the dictation's capture
    // client, its levels shown as they come.
    static constexpr std::string_view microphoneTestID = "OnboardingFeature.microphoneTest";
    // Compared with the duration the stream reports, not with a clock: at 2.9 the trial goes on,
    // at 3.0 it stops.
    static constexpr double microphoneTestSeconds = 3.0;
    // A display level above the meter's quiet floor and ripple: sound arrives.
    static constexpr double microphoneSoundLevel = 0.2;

    // The walk-through's stored progress and choices; a field's initial value is its default.
    struct Settings {
        // Kept as a number, so a stored value that names no step can still be loaded;
        // currentStep() interprets it.
        std::int64_t currentStepRaw = 0;
        // Set by requesting access and by skipping the page alike, so it does not tell whether
        // access was granted.
        bool accessibilityAttempted = false;
        // Empty means no choice yet; onSetDefaultModelIfNeeded then puts in the default local
        // model.
        std::string selectedModelId;
        // Decides whether navigation includes signInSuccess, and whether a cloud model is kept on
        // leaving the account page.
        bool didSignIn = false;
        // Reaching the last page does not set this. nextStep from account stores step 7 and leaves
        // it false; a further nextStep sends completeOnboarding, which sets it.
        bool isComplete = false;

        static Settings load(const SettingsClient& client);
        // The writes that take the store from `before` to this value.
        std::vector<SettingsWrite> writesSince(const Settings& before) const;
        // reduce uses this to detect a change, so it must cover the same fields as writesSince.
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
        // A copy of the last answer from the system. A reset sets both permission flags to false
        // without asking again, and they stay so until the next check or request.
        bool hasMicrophonePermission = false;
        bool hasAccessibilityPermission = false;
        std::string selectedShortcut{defaultShortcutText};
        std::optional<std::string> userName;
        std::optional<std::string> userEmail;
        std::optional<std::string> error;
        bool isAuthLoading = false;
        // While true, a second testMicrophone is ignored. Once false, levels still arriving from
        // an ended trial are dropped.
        bool isTestingMicrophone = false;
        double microphoneTestLevel = 0;                 // the latest level of the running trial
        // None means no trial to show, while 0.0 means one has started and heard nothing yet.
        // Levels 0.1, 0.4 and 0.3 leave a peak of 0.4, which outlives the trial until the page is
        // left.
        std::optional<double> microphoneTestPeak;       // the loudest of the last trial
        std::optional<std::string> microphoneTestError;  // why the last trial could not record

        // The stored step; welcome for a value that names none.
        OnboardingStep currentStep() const;

        friend bool operator==(const State&, const State&);
    };

    struct authStateUpdated {
        bool isAuthenticated = false;
        std::optional<std::string> userName;
        std::optional<std::string> userEmail;
        friend bool operator==(const authStateUpdated&, const authStateUpdated&) = default;
    };
    // The stored settings, after a change made elsewhere.
    struct settingsLoaded {
        Settings settings;
        friend bool operator==(const settingsLoaded&, const settingsLoaded&) = default;
    };
    // Stores the given step as it is, without the sign-in tests of nextStep and previousStep, and
    // ends a running trial.
    struct goToStep {
        OnboardingStep step;
        friend bool operator==(const goToStep&, const goToStep&) = default;
    };
    // Brings the answer back from the effect that asked. A refusal also sets the error message.
    struct microphonePermissionResult {
        bool granted;
        friend bool operator==(const microphonePermissionResult&,
                               const microphonePermissionResult&) = default;
    };
    struct accessibilityPermissionResult {
        bool trusted;
        friend bool operator==(const accessibilityPermissionResult&,
                               const accessibilityPermissionResult&) = default;
    };
    struct shortcutConfigured {
        std::string shortcut;
        friend bool operator==(const shortcutConfigured&, const shortcutConfigured&) = default;
    };
    // The id is brought to its canonical form before it is stored.
    struct selectModel {
        std::string id;
        friend bool operator==(const selectModel&, const selectModel&) = default;
    };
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
    struct errorOccurred {
        std::string message;
        friend bool operator==(const errorOccurred&, const errorOccurred&) = default;
    };
    // Already the highest value of one batch from the stream; an empty batch sends none.
    struct microphoneTestLevelChanged {
        double level;
        friend bool operator==(const microphoneTestLevelChanged&,
                               const microphoneTestLevelChanged&) = default;
    };
    // No error also covers a trial whose stream was taken over. A cancellation error sends
    // nothing, so endMicrophoneTest resets the state itself.
    struct microphoneTestFinished {
        std::optional<std::string> error;
        friend bool operator==(const microphoneTestFinished&,
                               const microphoneTestFinished&) = default;
    };
    struct onAppear {
        friend bool operator==(const onAppear&, const onAppear&) = default;
    };
    struct observeAuthState {
        friend bool operator==(const observeAuthState&, const observeAuthState&) = default;
    };
    struct nextStep {
        friend bool operator==(const nextStep&, const nextStep&) = default;
    };
    struct previousStep {
        friend bool operator==(const previousStep&, const previousStep&) = default;
    };
    // Advances only from accessibility or account; on other steps it does nothing.
    struct skipStep {
        friend bool operator==(const skipStep&, const skipStep&) = default;
    };
    struct checkMicrophonePermission {
        friend bool operator==(const checkMicrophonePermission&,
                               const checkMicrophonePermission&) = default;
    };
    // Asks inside an effect, so the reduction does not wait for the answer, which returns as
    // microphonePermissionResult.
    struct requestMicrophonePermission {
        friend bool operator==(const requestMicrophonePermission&,
                               const requestMicrophonePermission&) = default;
    };
    struct checkAccessibilityPermission {
        friend bool operator==(const checkAccessibilityPermission&,
                               const checkAccessibilityPermission&) = default;
    };
    struct requestAccessibilityPermission {
        friend bool operator==(const requestAccessibilityPermission&,
                               const requestAccessibilityPermission&) = default;
    };
    // Records the attempt and sends nextStep without checking the current step, unlike skipStep.
    struct skipAccessibility {
        friend bool operator==(const skipAccessibility&, const skipAccessibility&) = default;
    };
    struct openMicrophoneSettings {
        friend bool operator==(const openMicrophoneSettings&,
                               const openMicrophoneSettings&) = default;
    };
    struct openAccessibilitySettings {
        friend bool operator==(const openAccessibilitySettings&,
                               const openAccessibilitySettings&) = default;
    };
    struct testMicrophone {
        friend bool operator==(const testMicrophone&, const testMicrophone&) = default;
    };
    struct resetShortcut {
        friend bool operator==(const resetShortcut&, const resetShortcut&) = default;
    };
    // Harmless to repeat: an id already canonical is left alone.
    struct setDefaultModelIfNeeded {
        friend bool operator==(const setDefaultModelIfNeeded&,
                               const setDefaultModelIfNeeded&) = default;
    };
    struct signInWithGitHub {
        friend bool operator==(const signInWithGitHub&, const signInWithGitHub&) = default;
    };
    struct signInWithGoogle {
        friend bool operator==(const signInWithGoogle&, const signInWithGoogle&) = default;
    };
    struct signInWithApple {
        friend bool operator==(const signInWithApple&, const signInWithApple&) = default;
    };
    struct signInStarted {
        friend bool operator==(const signInStarted&, const signInStarted&) = default;
    };
    // Goes through nextStep, so leaving the account page signed out still replaces a cloud model
    // with the default local one.
    struct skipSignIn {
        friend bool operator==(const skipSignIn&, const skipSignIn&) = default;
    };
    // Ends a running trial, stores the last step and the completion flag, and cancels the account
    // observation before onboardingCompleted follows.
    struct completeOnboarding {
        friend bool operator==(const completeOnboarding&, const completeOnboarding&) = default;
    };
    // Announces the completion; this reducer changes nothing for it.
    struct onboardingCompleted {
        friend bool operator==(const onboardingCompleted&, const onboardingCompleted&) = default;
    };
    // Returns to welcome and clears the sign-in and completion flags, but keeps the chosen model
    // and shortcut.
    struct resetOnboarding {
        friend bool operator==(const resetOnboarding&, const resetOnboarding&) = default;
    };
    struct dismissError {
        friend bool operator==(const dismissError&, const dismissError&) = default;
    };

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

    // Only declared here, so that includers of this header do not need the client headers.
    struct Clients;

private:
    // Private because a direct call would change the settings without storing them.
    rt::Effect<Action> reduceStep(State& state, const Action& action) const;

    // Copies of the feature share one constant set of clients. A shared_ptr can be declared and
    // destroyed while Clients is still incomplete.
    std::shared_ptr<const Clients> clients_;
};

}  // namespace velto
