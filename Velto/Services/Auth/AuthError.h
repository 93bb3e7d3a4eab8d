#pragma once

#include <string>

#include "runtime/KindError.h"

namespace velto {

// The account layer's error, with the text shown to the user.
struct AuthErrorCases;
using AuthError = rt::KindError<AuthErrorCases>;
struct AuthErrorCases {
    enum class Kind { networkError, notAuthenticated, sessionExpired, invalidCredentials };
    static AuthError networkError(std::string message) {
        return AuthError(Kind::networkError, std::move(message));
    }
    std::string describe(Kind kind) const;
    std::string message;  // networkError only
    bool operator==(const AuthErrorCases&) const = default;
};

}  // namespace velto
