#pragma once

#include <string>

#include "runtime/Error.h"

namespace velto {

// The account layer's error, with the text shown to the user.
class AuthError : public rt::Error {
public:
    enum class Kind { networkError, notAuthenticated, sessionExpired, invalidCredentials };
    explicit AuthError(Kind kind, std::string message = {})
        : kind(kind), message(std::move(message)) {}
    static AuthError networkError(std::string message) {
        return AuthError(Kind::networkError, std::move(message));
    }
    std::string description() const override;
    friend bool operator==(const AuthError& a, const AuthError& b) {
        return a.kind == b.kind && a.message == b.message;
    }
    Kind kind;
    std::string message;  // networkError only
};

}  // namespace velto
