#pragma once

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "VeltoCore/AppDomain/SharedGateways.h"
#include "runtime/Effect.h"
#include "runtime/RawValue.h"

namespace velto::core {

// The shared domain's account form: what the user types, sign-in or sign-up mode, and a mirror
// of the signed-in identity that only runtime snapshots change. Commands go to the host through
// the authentication gateway; their outcome arrives with a later snapshot.
struct AccountFeature {
    enum class AuthMode { signIn, signUp };

    struct State {
        std::string email;
        // Cleared once a sign-in or sign-up has taken it, and never printed.
        std::string password;
        std::string signedInEmail;
        std::string signedInName;
        std::optional<std::string> signedInImage;
        bool isSignedIn = false;
        std::string authStatusText;
        AuthMode authMode = AuthMode::signIn;

        friend bool operator==(const State&, const State&) = default;
    };

    struct emailChanged {
        std::string text;
        friend bool operator==(const emailChanged&, const emailChanged&) = default;
    };
    struct passwordChanged {
        std::string text;
        friend bool operator==(const passwordChanged&, const passwordChanged&) = default;
    };
    struct signInTapped {
        friend bool operator==(const signInTapped&, const signInTapped&) = default;
    };
    struct signUpTapped {
        friend bool operator==(const signUpTapped&, const signUpTapped&) = default;
    };
    struct signInGoogleTapped {
        friend bool operator==(const signInGoogleTapped&, const signInGoogleTapped&) = default;
    };
    struct signInGithubTapped {
        friend bool operator==(const signInGithubTapped&, const signInGithubTapped&) = default;
    };
    struct toggleAuthModeTapped {
        friend bool operator==(const toggleAuthModeTapped&, const toggleAuthModeTapped&) = default;
    };
    struct signOutTapped {
        friend bool operator==(const signOutTapped&, const signOutTapped&) = default;
    };
    using Action =
        std::variant<emailChanged, passwordChanged, signInTapped, signUpTapped, signInGoogleTapped,
                     signInGithubTapped, toggleAuthModeTapped, signOutTapped>;

    rt::Effect<Action> reduce(State& state, const Action& action) const;
};

}  // namespace velto::core

template <>
struct velto::rt::RawValueTable<velto::core::AccountFeature::AuthMode> {
    static constexpr std::array entries{
        std::pair{core::AccountFeature::AuthMode::signIn, std::string_view("signIn")},
        std::pair{core::AccountFeature::AuthMode::signUp, std::string_view("signUp")},
    };
};

namespace velto::core {

// For test failures and logs: the password shows only whether one is entered.
std::ostream& operator<<(std::ostream& os, const AccountFeature::State& state);

}  // namespace velto::core
