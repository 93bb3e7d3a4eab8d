/*
 * Maps each authentication route to the path and the HTTP method of its request. AuthRoutable's
 * constructor calls both functions to turn a route into the pair of strings the HTTP client takes.
 * Both are pure lookups that return views of string literals, so the results stay valid for the
 * whole program.
 */
#include "BetterAuth/BetterAuthRoute.h"

namespace betterauth {

std::string_view path(BetterAuthRoute route) {
    using R = BetterAuthRoute;
    // There is no default case, so a compiler that checks switches over enums can report a route
    // added without a path.
    switch (route) {
        case R::signUpEmail:
            return "/sign-up/email";
        case R::signInEmail:
            return "/sign-in/email";
        case R::signInSocial:
            return "/sign-in/social";
        case R::signOut:
            return "/sign-out";
        case R::getSession:
            return "/get-session";
        case R::forgetPassword:
            return "/forget-password";
        case R::resetPassword:
            return "/reset-password";
        case R::setPassword:
            return "/set-password";
        case R::verifyEmail:
            return "/verify-email";
        case R::sendVerificationEmail:
            return "/send-verification-email";
        case R::changeEmail:
            return "/change-email";
        case R::changePassword:
            return "/change-password";
        case R::updateUser:
            return "/update-user";
        case R::deleteUser:
            return "/delete-user";
        case R::requestPasswordReset:
            return "/request-password-reset";
        case R::listSessions:
            return "/list-sessions";
        case R::revokeSession:
            return "/revoke-session";
        case R::revokeSessions:
            return "/revoke-sessions";
        case R::revokeOtherSessions:
            return "/revoke-other-sessions";
        case R::linkSocial:
            return "/link-social";
        case R::listAccounts:
            return "/list-accounts";
        case R::unlinkAccount:
            return "/unlink-account";
        case R::refreshToken:
            return "/refresh-token";
        case R::getAccessToken:
            return "/get-access-token";
        case R::accountInfo:
            return "/account-info";
        case R::expoAuthorizationProxy:
            return "/expo-authorization-proxy";
    }
    // Reached only by a value outside the enumerators, such as a number cast to the enum.
    return "";
}

std::string_view method(BetterAuthRoute route) {
    using R = BetterAuthRoute;
    switch (route) {
        case R::getSession:
        case R::verifyEmail:
        case R::listSessions:
        case R::listAccounts:
        case R::expoAuthorizationProxy:
            return "GET";
        // A new route is sent as POST unless it is listed above, so one that must be fetched with
        // GET has to be added there.
        default:
            return "POST";
    }
}

}  // namespace betterauth
