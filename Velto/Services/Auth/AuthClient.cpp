/*
 * Puts a table of callable functions between features and the account manager, so that live,
 * preview and test behaviour can be swapped without changing the callers. The live table forwards
 * to an AuthManager that is looked up at each call, and turns its getters into AuthState values.
 * The preview table prints what was asked and reports a fixed signed-in user, while the test table
 * does nothing and reports the initial state.
 */
#include "Velto/Services/Auth/AuthClient.h"

#include <cstdio>
#include <memory>

#include "Velto/Services/Auth/AuthManager.h"

namespace velto {

const AuthState& AuthState::initial() {
    static const AuthState value{};
    return value;
}

// Collects the manager's getters into one plain value. An error is reduced to its description;
// with no error, errorMessage stays absent.
AuthState AuthClient::state(const AuthManager& manager) {
    AuthState s;
    s.isAuthenticated = manager.isAuthenticated();
    s.isLoading = manager.isLoading();
    s.isInitialized = manager.isInitialized();
    s.userName = manager.userName();
    s.userEmail = manager.userEmail();
    s.userImage = manager.userImage();
    s.primaryProvider = manager.primaryProvider();
    if (auto error = manager.error()) s.errorMessage = error->description();
    return s;
}

// The manager arrives as a function, not a reference, so building the client does not yet create
// the manager; that happens at the first operation that needs it.
AuthClient AuthClient::forManager(std::function<AuthManager&()> manager) {
    AuthClient c;
    c.initialize = [manager] { manager().initialize(); };
    c.refreshSessionOnFocus = [manager] { manager().authClient().session().refreshOnFocus(); };
    c.signInWithGitHub = [manager] { manager().signInWithSocial("github"); };
    c.signInWithGoogle = [manager] { manager().signInWithSocial("google"); };
    c.signInWithApple = [manager] { manager().signInWithApple(); };
    c.signOut = [manager] { manager().signOut(); };
    c.observeAuthState = [manager] {
        auto [stream, continuation] = rt::AsyncStream<AuthState>::makeStream();
        // The observer below keeps this reference, so the manager has to outlive the stream's
        // subscription.
        AuthManager& m = manager();
        continuation.yield(state(m));
        // Each change yields a complete state, not a difference. The termination callback shares
        // ownership of the subscription and cancels it, which takes the observer off the manager
        // once the stream ends.
        auto subscription = std::make_shared<rt::Subscription>(
            m.observeChanges([&m, continuation = continuation] { continuation.yield(state(m)); }));
        continuation.onTermination(
            [subscription](rt::StreamTermination) { subscription->cancel(); });
        return stream;
    };
    c.getCurrentState = [manager] { return state(manager()); };
    c.fetchLinkedAccounts = [manager] { manager().fetchLinkedAccounts(); };
    c.getCookieString = [manager] { return manager().getCookieString(); };
    // Static on AuthManager, so an opened link does not bring the manager into being.
    c.handleOpenURL = [](const std::string& url) { return AuthManager::handleOpenURL(url); };
    return c;
}

AuthClient AuthClient::liveValue() {
    return forManager([]() -> AuthManager& { return AuthManager::shared(); });
}

AuthClient AuthClient::previewValue() {
    // The returned function keeps the pointer, not a copy of the text, so pass string literals
    // only.
    auto say = [](const char* line) { return [line] { std::printf("%s\n", line); }; };
    AuthState preview;
    preview.isAuthenticated = true;
    preview.isInitialized = true;
    preview.userName = "Preview User";
    preview.userEmail = "preview@example.com";
    preview.primaryProvider = "google";
    AuthClient c;
    c.initialize = say("🔐 [Preview] Initialize auth");
    c.refreshSessionOnFocus = say("🔐 [Preview] Refresh session on focus");
    c.signInWithGitHub = say("🔐 [Preview] Sign in with GitHub");
    c.signInWithGoogle = say("🔐 [Preview] Sign in with Google");
    c.signInWithApple = say("🔐 [Preview] Sign in with Apple");
    c.signOut = say("🔐 [Preview] Sign out");
    c.fetchLinkedAccounts = say("🔐 [Preview] Fetch linked accounts");
    // Yields one state and does not finish the stream here, as the preview account has no later
    // changes to report.
    c.observeAuthState = [preview] {
        auto [stream, continuation] = rt::AsyncStream<AuthState>::makeStream();
        continuation.yield(preview);
        return stream;
    };
    c.getCurrentState = [preview] { return preview; };
    c.getCookieString = []() -> std::optional<std::string> { return "preview_session=zq7k2m"; };
    c.handleOpenURL = [](const std::string&) {
        std::printf("🔐 [Preview] Handle sign-in callback\n");
        return false;
    };
    return c;
}

// Every operation gets a body because calling an empty std::function throws
// std::bad_function_call.
AuthClient AuthClient::testValue() {
    AuthClient c;
    c.initialize = [] {};
    c.refreshSessionOnFocus = [] {};
    c.signInWithGitHub = [] {};
    c.signInWithGoogle = [] {};
    c.signInWithApple = [] {};
    c.signOut = [] {};
    c.fetchLinkedAccounts = [] {};
    // Already finished, so a consumer's loop over it ends without receiving a state.
    c.observeAuthState = [] { return rt::AsyncStream<AuthState>::finished(); };
    c.getCurrentState = [] { return AuthState::initial(); };
    c.getCookieString = []() -> std::optional<std::string> { return std::nullopt; };
    c.handleOpenURL = [](const std::string&) { return false; };
    return c;
}

}  // namespace velto
