#pragma once

#include <string>
#include <string_view>

namespace betterauth {

// The endpoints of the authentication server, each a path below the authentication base URL
// and a method.
enum class BetterAuthRoute {
    signUpEmail,
    signInEmail,
    signInSocial,
    signOut,
    getSession,
    forgetPassword,
    resetPassword,
    setPassword,
    verifyEmail,
    sendVerificationEmail,
    changeEmail,
    changePassword,
    updateUser,
    deleteUser,
    requestPasswordReset,
    listSessions,
    revokeSession,
    revokeSessions,
    revokeOtherSessions,
    linkSocial,
    listAccounts,
    unlinkAccount,
    refreshToken,
    getAccessToken,
    accountInfo,
    expoAuthorizationProxy,
};

inline constexpr int betterAuthRouteCount = 26;

std::string_view path(BetterAuthRoute route);
std::string_view method(BetterAuthRoute route);

// What the HTTP client needs of a route.
struct AuthRoutable {
    std::string path;
    std::string method;
    AuthRoutable(std::string path, std::string method)
        : path(std::move(path)), method(std::move(method)) {}
    AuthRoutable(BetterAuthRoute route)  // NOLINT: a route is routable as it is
        : path(betterauth::path(route)), method(betterauth::method(route)) {}
};

}  // namespace betterauth
