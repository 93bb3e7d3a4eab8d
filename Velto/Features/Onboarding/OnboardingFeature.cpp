/*
 * Turns an action into state changes and an effect. reduce snapshots the stored settings, lets
 * reduceStep pick the handler for the action, then compares and adds writes for the fields that
 * differ. Handlers therefore assign plain fields and never touch the store for them. Follow-up
 * actions that a handler sends are reduced in their own turn, so their changes are stored the same
 * way. settingsLoaded runs in the opposite direction, from the store into the state, and writes
 * nothing.
 */
#include "Velto/Features/Onboarding/OnboardingFeature.h"


#include "Velto/Features/Onboarding/OnboardingHandlers.h"
#include "VeltoCore/Settings/SettingsKey.h"
#include "runtime/Dependencies.h"
#include "runtime/Store.h"

namespace velto {

namespace rt {
// These definitions pair with the extern template declarations in OnboardingHandlers.h. The
// handler files rely on them, so removing one would leave those files with unresolved symbols at
// link time.
template class Effect<OnboardingFeature::Action>;
template class Send<OnboardingFeature::Action>;
}  // namespace rt

using Feature = OnboardingFeature;
using Step = Feature::OnboardingStep;

// The range test must come before the cast, because the enum's underlying type would accept a
// number that names no step. 7 gives complete, while -1 and 8 give none. onNextStep and
// onPreviousStep dereference the result unchecked, which holds because they first turn back at
// complete and at welcome.
std::optional<Step> Feature::step(std::int64_t rawValue) {
    if (rawValue < 0 || rawValue >= static_cast<std::int64_t>(allSteps.size()))
        return std::nullopt;
    return static_cast<Step>(rawValue);
}

// The views point at string literals, so they stay valid however long a caller keeps them.
std::string_view Feature::title(Step step) {
    switch (step) {
        case Step::welcome: return "Welcome to Velto";
        case Step::signInSuccess: return "Welcome!";
        case Step::permissions: return "Microphone Access";
        case Step::accessibility: return "Accessibility";
        case Step::shortcut: return "Recording Shortcut";
        case Step::model: return "Choose a Model";
        case Step::account: return "Your Account";
        case Step::complete: return "You're All Set!";
    }
    // Reached only by a value that matches no enumerator. With no default case above, a compiler
    // can still warn when a new step lacks a title.
    return "";
}

std::string_view Feature::description(Step step) {
    switch (step) {
        case Step::welcome:
            return "Fast, accurate voice-to-text transcription right from your menu bar.";
        case Step::signInSuccess: return "You've successfully signed in.";
        case Step::permissions: return "Velto needs microphone access to transcribe your voice.";
        case Step::accessibility:
            return "Enable accessibility to auto-paste transcriptions into any app.";
        case Step::shortcut: return "Set up a global shortcut to start recording from anywhere.";
        case Step::model:
            return "Choose between local (free, private) or cloud (fast, accurate) models.";
        case Step::account: return "Sign in to keep your transcriptions in sync across devices.";
        case Step::complete:
            return "You're ready to start transcribing! Use your shortcut or click the menu bar "
                   "icon.";
    }
    return "";
}

// onSkipStep tests the same two steps by raw value instead of calling this, so a change to the
// skippable steps has to be made in both places.
bool Feature::isSkippable(Step step) {
    return step == Step::accessibility || step == Step::account;
}

// Out of line: every includer of the root feature would otherwise compile these.
// A new state holds the stored progress, before the observation's first load arrives.
// Read through the settings client of the dependencies current where the state is made.
Feature::State::State() : settings(Settings::load(rt::dependency<SettingsClient>())) {}
Feature::State::State(const State&) = default;
Feature::State::State(State&&) noexcept = default;
Feature::State& Feature::State::operator=(const State&) = default;
Feature::State& Feature::State::operator=(State&&) noexcept = default;
Feature::State::~State() = default;

// A stored 42 reads as welcome, but the raw field keeps 42 until a handler stores a step. Signed
// out, nextStep from there goes on to permissions and stores 2.
Step Feature::State::currentStep() const {
    return step(settings.currentStepRaw).value_or(Step::welcome);
}

// Compares member by member, so a field added to State takes part without a change here.
bool operator==(const Feature::State&, const Feature::State&) = default;

// The clients are looked up once, when the feature is made. Later reductions use this set, even if
// the current dependencies have changed since.
Feature::OnboardingFeature()
    : clients_(std::make_shared<const Clients>(Clients{
          rt::dependency<PermissionsClient>(),
          rt::dependency<AuthClient>(),
          rt::dependency<ModelClient>(),
          rt::dependency<AudioClient>(),
          rt::dependency<SettingsClient>(),
      })) {}

Feature::Settings Feature::Settings::load(const SettingsClient& c) {
    namespace K = core::SettingsKey;
    // A default-made value supplies the fallback for each key, which keeps the defaults in one
    // place, the field initializers.
    const Settings d;
    return Settings{
        .currentStepRaw = c.get(K::onboardingCurrentStep, d.currentStepRaw),
        .accessibilityAttempted =
            c.get(K::onboardingAccessibilityAttempted, d.accessibilityAttempted),
        .selectedModelId = c.get(K::selectedModelID, d.selectedModelId),
        .didSignIn = c.get(K::onboardingDidSignIn, d.didSignIn),
        .isComplete = c.get(K::hasCompletedOnboarding, d.isComplete),
    };
}

// Leaving the account page signed out with a cloud model chosen changes two fields, so two writes
// result: step 6 to 7, then the model id. A new field in Settings needs its own comparison here,
// otherwise reduce notices the change but nothing is written for it.
std::vector<SettingsWrite> Feature::Settings::writesSince(const Settings& before) const {
    namespace K = core::SettingsKey;
    using W = SettingsWrite;
    std::vector<SettingsWrite> writes;
    if (currentStepRaw != before.currentStepRaw)
        writes.push_back(W::of(K::onboardingCurrentStep, currentStepRaw));
    if (accessibilityAttempted != before.accessibilityAttempted)
        writes.push_back(W::of(K::onboardingAccessibilityAttempted, accessibilityAttempted));
    if (selectedModelId != before.selectedModelId)
        writes.push_back(W::of(K::selectedModelID, selectedModelId));
    if (didSignIn != before.didSignIn) writes.push_back(W::of(K::onboardingDidSignIn, didSignIn));
    if (isComplete != before.isComplete)
        writes.push_back(W::of(K::hasCompletedOnboarding, isComplete));
    return writes;
}

// Every handler changes the stored settings as plain fields; what a reduction changed is stored
// here, in one effect after it.
rt::Effect<Feature::Action> Feature::reduce(State& s, const Action& action) const {
    // Values that came from the store are adopted whole and not written back. Passing them through
    // the comparison below would send the same change to the store again.
    if (auto* loaded = std::get_if<settingsLoaded>(&action)) {
        s.settings = loaded->settings;
        return onboarding::E::none();
    }
    // Must be copied before reduceStep runs, since the handlers change s.settings in place.
    const Settings before = s.settings;
    auto effect = reduceStep(s, action);
    // Actions that leave the stored settings alone, such as a microphone level, return their
    // effect without a write.
    if (s.settings == before) return effect;
    // The list of writes is worked out now, from this reduction's values, so later changes to the
    // state cannot alter it.
    return onboarding::E::merge(
        std::move(effect),
        writeSettings<Action>(clients_->settings, s.settings.writesSince(before)));
}

rt::Effect<Feature::Action> Feature::reduceStep(State& s, const Action& action) const {
    using namespace onboarding;
    // A reference into clients_. Work that runs after the reduction copies the client it needs
    // into its lambda, as onRequestMicrophonePermission does.
    const Clients& c = *clients_;
    // There is no catch-all lambda, so an action type added to the variant without a case here
    // fails to compile. The settingsLoaded case exists for that reason alone, as reduce has
    // already handled it.
    return std::visit(
        rt::overloaded{
            [](const settingsLoaded&) { return E::none(); },
            [&](const authStateUpdated& a) { return onAuthStateUpdated(s, a); },
            [&](const goToStep& a) { return onGoToStep(s, a.step); },
            [&](const microphonePermissionResult& a) {
                return onMicrophonePermissionResult(s, a.granted);
            },
            [&](const accessibilityPermissionResult& a) {
                s.hasAccessibilityPermission = a.trusted;
                return E::none();
            },
            [&](const shortcutConfigured& a) {
                // The shortcut text is outside Settings, so reduce writes nothing for it.
                s.selectedShortcut = a.shortcut;
                return E::none();
            },
            [&](const selectModel& a) { return onSelectModel(s, a.id); },
            [&](const signInCompleted& a) { return onSignInCompleted(s, a); },
            [&](const signInFailed& a) { return onSignInFailed(s, a); },
            [&](const microphoneTestLevelChanged& a) { return onMicrophoneTestLevel(s, a.level); },
            [&](const microphoneTestFinished& a) { return onMicrophoneTestFinished(s, a.error); },
            [&](const errorOccurred& a) {
                s.error = a.message;
                return E::none();
            },
            [&](const onAppear&) {
                // The checks and the default model go out as actions instead of direct calls. Each
                // then has its own reduction, and a model id filled in by setDefaultModelIfNeeded
                // is stored by it.
                return E::merge(
                    observeStoredSettings<settingsLoaded, Action>(
                        c.settings, s.settings, std::string(settingsObserverID)),
                    E::send(checkMicrophonePermission{}), E::send(checkAccessibilityPermission{}),
                    E::send(observeAuthState{}), E::send(setDefaultModelIfNeeded{}));
            },
            [&](const observeAuthState&) { return onObserveAuthState(c); },
            [&](const nextStep&) { return onNextStep(s); },
            [&](const previousStep&) { return onPreviousStep(s); },
            [&](const skipStep&) { return onSkipStep(s); },
            [&](const checkMicrophonePermission&) { return onCheckMicrophonePermission(s, c); },
            [&](const requestMicrophonePermission&) { return onRequestMicrophonePermission(c); },
            [&](const checkAccessibilityPermission&) {
                return onCheckAccessibilityPermission(s, c);
            },
            [&](const requestAccessibilityPermission&) {
                // Unlike the check above, the request also records the attempt in the stored
                // settings.
                return onRequestAccessibilityPermission(s, c);
            },
            [&](const skipAccessibility&) { return onSkipAccessibility(s); },
            [&](const openMicrophoneSettings&) { return onOpenMicrophoneSettings(c); },
            [&](const openAccessibilitySettings&) { return onOpenAccessibilitySettings(c); },
            [&](const testMicrophone&) { return onTestMicrophone(s, c); },
            [&](const resetShortcut&) {
                s.selectedShortcut = std::string(defaultShortcutText);
                return E::none();
            },
            [&](const setDefaultModelIfNeeded&) { return onSetDefaultModelIfNeeded(s); },
            [&](const signInWithGitHub&) { return onSignIn(s, c, true); },
            [&](const signInWithGoogle&) { return onSignIn(s, c, false); },
            [&](const signInWithApple&) {
                // Raises the loading flag only; no auth client is called in this case.
                s.isAuthLoading = true;
                return E::none();
            },
            [&](const signInStarted&) {
                s.isAuthLoading = true;
                return E::none();
            },
            [](const skipSignIn&) { return E::send(nextStep{}); },
            [&](const completeOnboarding&) { return onCompleteOnboarding(s); },
            [](const onboardingCompleted&) { return E::none(); },
            [&](const resetOnboarding&) { return onResetOnboarding(s); },
            [&](const dismissError&) {
                // Clears the general message. The trial's own microphoneTestError is separate and
                // stays.
                s.error.reset();
                return E::none();
            },
        },
        action);
}

}  // namespace velto
