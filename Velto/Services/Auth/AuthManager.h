#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BetterAuth/BetterAuthClient.h"
#include "Velto/Services/Auth/AuthError.h"
#include "VeltoClient/Configuration/VeltoAPIEndpoints.h"
#include "VeltoClient/Generated/Client.h"
#include "runtime/Subscription.h"
#include "runtime/Task.h"

namespace velto {

// The user the crash reports name while someone is signed in.
struct CrashReportingUser {
    std::string id;
    std::string email;
    std::string name;
    friend bool operator==(const CrashReportingUser&, const CrashReportingUser&) = default;
};

// The URL scheme of a build: "velto-debug", "velto-nightly" or "velto".
std::string appURLScheme(std::string_view bundleIdentifier);

// What the account manager is made with; replaceable for tests.
struct AuthManagerEnvironment {
    std::string bundleIdentifier = "app.velto.Velto";
    std::function<client::VeltoAPIEndpoints()> endpoints;  // the configured ones when none
    betterauth::BetterAuthEnvironment authEnvironment;
    // The crash-reporting user (none clears it); nothing when not set.
    std::function<void(const std::optional<CrashReportingUser>&)> setCrashReportingUser;
    // Whether to start the process's network monitor.
    bool startNetworkMonitor = true;
    // Diagnostic lines (standard output when not set).
    std::function<void(const std::string&)> printLine;
};

// The application's account session: owns the authentication client, follows its session as
// signed-in state, owns the server API client that the session cookie authenticates, hands out
// the cookie for other connections, and signs in (GitHub, Google, Apple through the browser)
// and out. Thread-safe; operations that talk to a server block: call them from a task.
class AuthManager {
public:
    // Made on first use with the environment set before (the shell sets the build's bundle
    // identifier), else the default one.
    static AuthManager& shared();
    // The shared instance when something has made it; null before (nobody can be signed in).
    static AuthManager* sharedIfMade();
    static void setSharedEnvironment(AuthManagerEnvironment environment);
    explicit AuthManager(AuthManagerEnvironment environment = {});
    ~AuthManager();
    AuthManager(const AuthManager&) = delete;
    AuthManager& operator=(const AuthManager&) = delete;

    bool isAuthenticated() const;
    bool isLoading() const;
    bool isInitialized() const;
    std::optional<AuthError> error() const;
    std::vector<betterauth::Account> linkedAccounts() const;
    std::optional<std::string> userName() const;
    std::optional<std::string> userEmail() const;
    std::optional<std::string> userImage() const;
    std::optional<std::string> primaryProvider() const;
    // The signed-in user's id; none while signed out. It changes together with the client
    // authenticatedClient hands out.
    std::optional<std::string> accountId() const;
    // Called after any of the values above changed.
    rt::Subscription observeChanges(std::function<void()> observer);

    betterauth::BetterAuthClient& authClient() { return *authClient_; }

    void initialize();
    // The server API client; throws AuthError(notAuthenticated) without a session.
    std::shared_ptr<const client::Client> authenticatedClient();
    void setUpAPIClient();
    std::optional<std::string> getCookieString() const;
    // Browser sign-in with a provider id ("github", "google", "apple"). Throws the server's
    // BetterAuthApiError or the error that stopped it, after setting `error`.
    void signInWithSocial(const std::string& provider);
    // Sign in with Apple goes through the browser, with the provider "apple".
    void signInWithApple();
    // Never fails: the local session, cookies and crash-reporting user go even when the server
    // cannot be reached.
    void signOut();
    void fetchLinkedAccounts();
    // A URL opened on the application's scheme; true when a browser sign-in took it.
    static bool handleOpenURL(const std::string& url);

    // The error shown for a server's error reply.
    static AuthError mapError(const betterauth::BetterAuthApiError& error);

private:
    void handleSessionChange(const std::optional<betterauth::Session>& session);
    void handleSignedIn(const betterauth::Session& session);
    // Drops the former account's client and linked accounts; mutex_ held.
    void clearAccountLocked();
    void notify();
    void setCrashUser(const std::optional<CrashReportingUser>& user);

    AuthManagerEnvironment environment_;
    std::shared_ptr<betterauth::BetterAuthClient> authClient_;

    mutable std::mutex mutex_;
    bool isAuthenticated_ = false;
    bool isLoading_ = false;
    std::uint64_t signInAttempt_ = 0;  // the newest browser sign-in
    bool isInitialized_ = false;
    std::optional<AuthError> error_;
    std::vector<betterauth::Account> linkedAccounts_;
    std::shared_ptr<const client::Client> client_;
    // Raised at every sign-in, change of user and sign-out: a linked-accounts reply is applied
    // only for the session it was asked in.
    std::uint64_t sessionGeneration_ = 0;

    std::mutex observersMutex_;
    std::uint64_t nextObserver_ = 1;
    std::shared_ptr<std::map<std::uint64_t, std::shared_ptr<std::function<void()>>>> observers_ =
        std::make_shared<std::map<std::uint64_t, std::shared_ptr<std::function<void()>>>>();
    // The session as last published, so derived values read after a change see the new one.
    std::optional<betterauth::Session> session_;
    rt::Subscription sessionSubscription_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // Linked-account loads started at sign-in; cancelled and awaited at destruction.
    std::mutex tasksMutex_;
    std::vector<rt::TaskHandle<void>> tasks_;
};

}  // namespace velto
