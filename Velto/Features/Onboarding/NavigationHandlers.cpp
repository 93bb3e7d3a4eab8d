#include "Velto/Features/Onboarding/OnboardingHandlers.h"
#include "VeltoCore/Models/TranscriptionModelID.h"

namespace velto::onboarding {

namespace {
// A trial capture ends with the page that runs it.
E store(State& s, Step step) {
    s.settings.currentStepRaw = Feature::rawValue(step);
    return endMicrophoneTest(s);
}
}  // namespace

// The sign-in success page greets a signed-in user; without a sign-in the walk passes over it in
// both directions.
E onNextStep(State& s) {
    const Step current = s.currentStep();
    if (current == Step::complete) return E::send(Feature::completeOnboarding{});
    // Leaving the account page signed out ends in local mode, as the summary then says: a cloud
    // model chosen earlier cannot be used without an account.
    if (current == Step::account && !s.settings.didSignIn &&
        core::TranscriptionModelID::isCloud(s.settings.selectedModelId))
        s.settings.selectedModelId = std::string(core::TranscriptionModelID::defaultLocalID);
    Step next = *Feature::step(Feature::rawValue(current) + 1);
    if (next == Step::signInSuccess && !s.settings.didSignIn) next = Step::permissions;
    return store(s, next);
}

E onPreviousStep(State& s) {
    const Step current = s.currentStep();
    if (current == Step::welcome) return E::none();
    Step previous = *Feature::step(Feature::rawValue(current) - 1);
    if (previous == Step::signInSuccess && !s.settings.didSignIn) previous = Step::welcome;
    return store(s, previous);
}

E onGoToStep(State& s, Step step) {
    return store(s, step);
}

E onSkipStep(const State& s) {
    const auto raw = s.settings.currentStepRaw;
    if (raw == Feature::rawValue(Step::accessibility) || raw == Feature::rawValue(Step::account))
        return E::send(Feature::nextStep{});
    return E::none();
}

E onSkipAccessibility(State& s) {
    s.settings.accessibilityAttempted = true;
    return E::send(Feature::nextStep{});
}

E onSelectModel(State& s, const std::string& id) {
    s.settings.selectedModelId = core::TranscriptionModelID::canonical(id);
    return E::none();
}

// Writes only a change, so an id already canonical is not stored again.
E onSetDefaultModelIfNeeded(State& s) {
    const std::string stored = s.settings.selectedModelId;
    const std::string canonical = stored.empty()
                                      ? std::string(core::TranscriptionModelID::defaultLocalID)
                                      : core::TranscriptionModelID::canonical(stored);
    if (canonical != stored) s.settings.selectedModelId = canonical;
    return E::none();
}

E onCompleteOnboarding(State& s) {
    auto ended = store(s, Step::complete);
    s.settings.isComplete = true;
    return E::merge(std::move(ended), E::cancel(std::string(Feature::authObserverID)),
                    E::send(Feature::onboardingCompleted{}));
}

E onResetOnboarding(State& s) {
    auto ended = store(s, Step::welcome);
    s.settings.isComplete = false;
    s.settings.didSignIn = false;
    s.settings.accessibilityAttempted = false;
    s.hasMicrophonePermission = false;
    s.hasAccessibilityPermission = false;
    s.error.reset();
    return ended;
}

}  // namespace velto::onboarding
