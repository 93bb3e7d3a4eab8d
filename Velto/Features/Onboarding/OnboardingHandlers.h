#pragma once

// The onboarding reducer's handlers, grouped by topic in files of their own. Internal to the
// feature: OnboardingFeature::reduce is the one place that visits the action and calls them.

#include "Velto/Audio/AudioClient.h"
#include "Velto/Features/Onboarding/OnboardingFeature.h"
#include "Velto/Services/Auth/AuthClient.h"
#include "Velto/Services/Transcription/ModelClient.h"
#include "Velto/System/PermissionsClient.h"
#include "runtime/Effect.h"

namespace velto {
namespace rt {
// Instantiated once, in OnboardingFeature.cpp, instead of in every handler file.
extern template class Effect<OnboardingFeature::Action>;
extern template class Send<OnboardingFeature::Action>;
}  // namespace rt

struct OnboardingFeature::Clients {
    PermissionsClient permissions;
    AuthClient authClient;
    ModelClient modelClient;  // held with the others; the walk-through calls none of it
    AudioClient audioClient;  // the microphone page's trial capture
    SettingsClient settings;
};

namespace onboarding {

using Feature = OnboardingFeature;
using Action = Feature::Action;
using State = Feature::State;
using Step = Feature::OnboardingStep;
using Clients = Feature::Clients;
using E = rt::Effect<Action>;
using Send = rt::Send<Action>;

// Navigation, model, completion and errors.
E onNextStep(State& s);
E onPreviousStep(State& s);
E onGoToStep(State& s, Step step);
E onSkipStep(const State& s);
E onSkipAccessibility(State& s);
E onSelectModel(State& s, const std::string& id);
E onSetDefaultModelIfNeeded(State& s);
E onCompleteOnboarding(State& s);
E onResetOnboarding(State& s);

// Permissions.
E onCheckMicrophonePermission(State& s, const Clients& c);
E onRequestMicrophonePermission(const Clients& c);
E onMicrophonePermissionResult(State& s, bool granted);
E onCheckAccessibilityPermission(State& s, const Clients& c);
E onRequestAccessibilityPermission(State& s, const Clients& c);
E onOpenMicrophoneSettings(const Clients& c);
E onOpenAccessibilitySettings(const Clients& c);
E onTestMicrophone(State& s, const Clients& c);
E onMicrophoneTestLevel(State& s, double level);
E onMicrophoneTestFinished(State& s, const std::optional<std::string>& error);
// Ends a running trial: its page is left.
E endMicrophoneTest(State& s);

// Sign-in and the account observation.
E onSignIn(State& s, const Clients& c, bool gitHub);
E onSignInCompleted(State& s, const Feature::signInCompleted& a);
E onSignInFailed(State& s, const Feature::signInFailed& a);
E onObserveAuthState(const Clients& c);
E onAuthStateUpdated(State& s, const Feature::authStateUpdated& a);

}  // namespace onboarding
}  // namespace velto
