/*
 * Turns each account form action into a state change, a gateway call, or both. Typing and the mode
 * switch touch the state alone, and the sign-in, sign-up and sign-out actions return an effect
 * that calls the authentication gateway. The effects send no action back, so nothing here sets the
 * signed-in fields.
 */
#include "VeltoCore/Features/Account/AccountFeature.h"

#include <ostream>

#include "runtime/Dependencies.h"
#include "runtime/Store.h"

namespace velto::core {

rt::Effect<AccountFeature::Action> AccountFeature::reduce(State& state,
                                                          const Action& action) const {
    using E = rt::Effect<Action>;
    return std::visit(
        rt::overloaded{
            [&](const emailChanged& a) -> E {
                state.email = a.text;
                return E::none();
            },
            [&](const passwordChanged& a) -> E {
                state.password = a.text;
                return E::none();
            },
            [&](const signInTapped&) -> E {
                // The gateway is looked up while reducing, and the effect captures it by value
                // with the email and password, so it holds no reference to the state.
                auto gateway = rt::dependency<AuthGateway>();
                auto email = state.email;
                // The exchange empties the field before the gateway is called, whatever the
                // outcome, so another attempt needs the password entered again. The email stays.
                auto password = std::exchange(state.password, std::string());
                return E::run([gateway, email, password](rt::Send<Action>) {
                    gateway.signIn(email, password);
                });
            },
            [&](const signUpTapped&) -> E {
                auto gateway = rt::dependency<AuthGateway>();
                auto email = state.email;
                auto password = std::exchange(state.password, std::string());
                return E::run([gateway, email, password](rt::Send<Action>) {
                    gateway.signUp(email, password);
                });
            },
            [&](const signInGoogleTapped&) -> E {
                auto gateway = rt::dependency<AuthGateway>();
                return E::run([gateway](rt::Send<Action>) { gateway.signInWithGoogle(); });
            },
            [&](const signInGithubTapped&) -> E {
                auto gateway = rt::dependency<AuthGateway>();
                return E::run([gateway](rt::Send<Action>) { gateway.signInWithGitHub(); });
            },
            [&](const toggleAuthModeTapped&) -> E {
                // Flips the mode and keeps the typed email and password. The tap handlers above do
                // not read it: the action decides which command is sent.
                state.authMode =
                    state.authMode == AuthMode::signIn ? AuthMode::signUp : AuthMode::signIn;
                return E::none();
            },
            [&](const signOutTapped&) -> E {
                auto gateway = rt::dependency<AuthGateway>();
                return E::run([gateway](rt::Send<Action>) { gateway.signOut(); });
            },
        },
        action);
}

std::ostream& operator<<(std::ostream& os, const AccountFeature::State& s) {
    os << "{email: \"" << s.email
       << "\", password: " << (s.password.empty() ? "\"\"" : "<redacted>") << ", signedInEmail: \""
       << s.signedInEmail << "\", signedInName: \"" << s.signedInName << "\", signedInImage: ";
    // A missing image prints as nil without quotes, which tells it apart from an empty string,
    // printed as a pair of quotes.
    if (s.signedInImage)
        os << '"' << *s.signedInImage << '"';
    else
        os << "nil";
    return os << ", isSignedIn: " << (s.isSignedIn ? "true" : "false") << ", authStatusText: \""
              << s.authStatusText << "\", authMode: " << rt::rawValue(s.authMode) << "}";
}

}  // namespace velto::core
