#include <vector>

#include "Velto/Features/Settings/SettingsHandlers.h"
#include "runtime/Error.h"

namespace velto::settings {

namespace {
constexpr const char* signInID = "SettingsFeature.signIn";
}  // namespace

// A browser sign-in the user abandoned ends in the client's cancellation, which is not a failure:
// the loading flag goes and no message is shown. Every other error is shown as it describes
// itself. A new sign-in takes the place of one still waiting for the browser, whose wait is
// cancelled: a sign-in left in the browser never holds the page until its time-out.
E onSignIn(State& s, const Clients& c, std::function<void(const AuthClient&)> signIn) {
    s.isAuthLoading = true;
    return E::run([auth = c.auth, signIn = std::move(signIn)](Send send) {
        try {
            signIn(auth);
        } catch (const rt::CancellationError&) {
            send(Feature::signInCompleted{});
            return;
        } catch (...) {
            send(Feature::signInFailed{describe(std::current_exception())});
            return;
        }
        send(Feature::signInCompleted{});
    })
        .cancellable(signInID, true);
}

E onCancelSignIn(State& s) {
    s.isAuthLoading = false;
    return E::cancel(signInID);
}

E onAuthStateChanged(State& s, const Feature::authStateChanged& a) {
    const bool signedIn = !s.isAuthenticated && a.state.isAuthenticated;
    s.isAuthenticated = a.state.isAuthenticated;
    s.userName = a.state.userName;
    s.userEmail = a.state.userEmail;
    s.userImage = a.state.userImage;
    s.primaryProvider = a.state.primaryProvider;
    s.isAuthLoading = a.state.isLoading;
    // A sync that failed before the sign-in (signed out at launch) would keep asking the user to
    // sign in until its next period: the sign-in runs it again.
    std::vector<E> retries;
    if (signedIn && s.syncState.kind == HistorySyncState::Kind::error)
        retries.push_back(E::send(Feature::triggerSync{}));
    if (signedIn && s.vocabSyncState.kind == ModesSyncState::Kind::error)
        retries.push_back(E::send(Feature::triggerVocabSync{}));
    return E::merge(std::move(retries));
}

E onSignOut(const Clients& c) {
    return E::run([auth = c.auth](Send) { auth.signOut(); });
}

E onOpenDashboard(const Clients& c) {
    return E::run([app = c.app](Send) { app.openURL(kDashboardURL); });
}

}  // namespace velto::settings
