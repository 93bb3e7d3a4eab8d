#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/AsyncStream.h"

namespace velto {

// The account state as features see it.
struct AuthState {
    bool isAuthenticated = false;
    bool isLoading = false;
    bool isInitialized = false;
    std::optional<std::string> userName;
    std::optional<std::string> userEmail;
    std::optional<std::string> userImage;
    std::optional<std::string> primaryProvider;
    std::optional<std::string> errorMessage;

    static const AuthState& initial();
    friend bool operator==(const AuthState&, const AuthState&) = default;
};

class AuthManager;

// The account session as features reach it (`authClient`). Only the sign-in operations throw.
// Sign in with Apple goes through the browser on this platform.
struct AuthClient {
    // Its entry in the table of dependency values.
    static constexpr std::string_view keyPath = "authClient";

    std::function<void()> initialize;
    std::function<void()> refreshSessionOnFocus;
    std::function<void()> signInWithGitHub;
    std::function<void()> signInWithGoogle;
    std::function<void()> signInWithApple;
    std::function<void()> signOut;
    // The state now, then after every change; ends when the consumer stops.
    std::function<rt::AsyncStream<AuthState>()> observeAuthState;
    std::function<AuthState()> getCurrentState;
    std::function<void()> fetchLinkedAccounts;
    std::function<std::optional<std::string>()> getCookieString;
    // A link opened on the application's scheme for the browser sign-in; true when it was the
    // callback a pending sign-in awaited (any other link is ignored).
    std::function<bool(const std::string& url)> handleOpenURL;

    // The client over one account manager.
    static AuthClient forManager(std::function<AuthManager&()> manager);
    static AuthState state(const AuthManager& manager);

    static AuthClient liveValue();
    static AuthClient previewValue();
    static AuthClient testValue();
};

}  // namespace velto
