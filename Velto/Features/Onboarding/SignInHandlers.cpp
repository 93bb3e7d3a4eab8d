#include "Velto/Features/Onboarding/OnboardingHandlers.h"
#include "runtime/Error.h"

namespace velto::onboarding {

// A browser sign-in the user abandons ends in the client's cancellation error; that, and not
// the wording of a message, tells an abandoned sign-in from a failed one.
E onSignIn(State& s, const Clients& c, bool gitHub) {
    s.isAuthLoading = true;
    return E::run([auth = c.authClient, gitHub](Send send) {
        send(Feature::signInStarted{});
        try {
            gitHub ? auth.signInWithGitHub() : auth.signInWithGoogle();
        } catch (const rt::CancellationError& e) {
            send(Feature::signInFailed{e.description(), true});
            return;
        } catch (...) {
            send(Feature::signInFailed{rt::describe(std::current_exception()), false});
            return;
        }
        const AuthState state = auth.getCurrentState();
        send(Feature::signInCompleted{state.userName, state.userEmail});
    });
}

E onSignInCompleted(State& s, const Feature::signInCompleted& a) {
    s.isAuthLoading = false;
    s.settings.didSignIn = true;
    s.userName = a.name;
    s.userEmail = a.email;
    s.settings.currentStepRaw = Feature::rawValue(Step::signInSuccess);
    return E::none();
}

E onSignInFailed(State& s, const Feature::signInFailed& a) {
    s.isAuthLoading = false;
    if (!a.cancelled) s.error = a.message;
    return E::none();
}

// One observation at a time: each appearance of the window replaces the running one.
E onObserveAuthState(const Clients& c) {
    return E::run([auth = c.authClient](Send send) {
               auto states = auth.observeAuthState();
               while (auto state = states.next()) {
                   send(Feature::authStateUpdated{state->isAuthenticated, state->userName,
                                                  state->userEmail});
               }
           })
        .cancellable(std::string(Feature::authObserverID), true);
}

// A sign-out during onboarding takes back the shown account and the sign-in mark, so the pages
// no longer greet a user who is gone.
E onAuthStateUpdated(State& s, const Feature::authStateUpdated& a) {
    if (a.isAuthenticated) {
        s.settings.didSignIn = true;
        s.userName = a.userName;
        s.userEmail = a.userEmail;
    } else {
        if (s.settings.didSignIn) s.settings.didSignIn = false;
        s.userName.reset();
        s.userEmail.reset();
    }
    return E::none();
}

}  // namespace velto::onboarding
