/*
 * Gives each error kind its user-facing sentence; only networkError adds its stored message, so
 * "timeout" reads "Network error: timeout".
 */
#include "Velto/Services/Auth/AuthError.h"

namespace velto {

std::string AuthErrorCases::describe(Kind kind) const {
    switch (kind) {
        case Kind::networkError:
            return "Network error: " + message;
        case Kind::notAuthenticated:
            return "Please sign in to use cloud features.";
        case Kind::sessionExpired:
            return "Your session has expired. Please sign in again.";
        case Kind::invalidCredentials:
            return "Invalid credentials. Please try again.";
    }
    // Reached only by a value outside the enum.
    return {};
}

}  // namespace velto
