#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BetterAuth/CookieStorage.h"
#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/OAuthHandler.h"
#include "BetterAuth/Registry.h"
#include "BetterAuth/RouteModels.h"
#include "BetterAuth/SessionStore.h"
#include "platform/keychain/Keychain.h"

namespace betterauth {

// The client of the authentication server: one operation per route, the stored cookies, the
// session store, and e-mail and social sign-in and sign-up. Operations block while the server
// answers: call them from a task. Each announces its account change on the signal bus after
// it succeeded; a failed operation sends nothing.
// What the client is made with besides its configuration: replaceable for tests.
struct BetterAuthEnvironment {
    std::shared_ptr<velto::platform::Keychain> keychain;  // the shared keychain when none
    std::shared_ptr<velto::rt::Clock> clock;
    std::function<bool()> isOnline;
    OAuthHandler::Options oauth;
    velto::platform::URLSessionConfiguration session =
        velto::platform::URLSessionConfiguration::defaultConfiguration();
};

class BetterAuthClient : public std::enable_shared_from_this<BetterAuthClient> {
public:
    using Environment = BetterAuthEnvironment;

    class SignIn {
    public:
        explicit SignIn(std::weak_ptr<BetterAuthClient> client) : client(std::move(client)) {}
        // The reply read leniently: a body that is not a sign-in reply gives no payload.
        APIResource<std::optional<SignInEmailResponse>, SignInContext> email(
            const SignInEmailRequest& request);
        // With an identity token, one request. Otherwise, when the server answers with a
        // provider address, the browser sign-in through the server's authorization proxy, and
        // the cookie of its callback is stored.
        APIResource<SignInSocialResponse, EmptyContext> social(const SignInSocialRequest& request);
        std::weak_ptr<BetterAuthClient> client;
    };

    class SignUp {
    public:
        explicit SignUp(std::weak_ptr<BetterAuthClient> client) : client(std::move(client)) {}
        APIResource<SignUpEmailResponse, EmptyContext> email(const SignUpEmailRequest& request);
        std::weak_ptr<BetterAuthClient> client;
    };

    static std::shared_ptr<BetterAuthClient> make(
        const URL& baseURL, std::string scheme, std::optional<std::string> storageService,
        std::vector<std::string> cookiePrefixes, SessionOptions sessionOptions,
        std::vector<std::shared_ptr<PluginFactory>> plugins,
        std::shared_ptr<HTTPClientProtocol> httpClient = nullptr, Environment environment = {});

    const URL& baseUrl() const { return baseUrl_; }
    const std::string& scheme() const { return scheme_; }
    const std::shared_ptr<HTTPClientProtocol>& httpClient() const { return httpClient_; }
    const std::shared_ptr<PluginRegistry>& pluginRegistry() const { return pluginRegistry_; }
    SessionStore& session() const { return *session_; }
    std::shared_ptr<SessionStore> sessionStore() const { return session_; }
    SignIn& signIn();
    SignUp& signUp();
    void setSignIn(std::shared_ptr<SignIn> signIn);
    const OAuthHandler::Options& oauthOptions() const { return environment_.oauth; }

    // Called before the session store's state changes.
    velto::rt::Subscription observeChanges(std::function<void()> observer) {
        return session_->observeChanges(std::move(observer));
    }

    std::optional<HTTPCookie> sessionCookie() const;
    std::optional<std::string> sessionCookieString() const;
    std::optional<std::string> cookieString() const;
    CookieStorageProtocol::SessionCookieHeader sessionCookieHeader() const;
    std::shared_ptr<CookieStorage> cookieStorage() const;

    APIResource<std::optional<Session>, EmptyContext> getSession(
        std::optional<GetSessionOptions> options = std::nullopt);
    APIResource<SignOutResponse, EmptyContext> signOut();
    APIResource<ForgetPasswordResponse, EmptyContext> forgetPassword(
        std::string email, std::optional<std::string> redirectTo = std::nullopt);
    APIResource<ResetPasswordResponse, EmptyContext> resetPassword(std::optional<std::string> token,
                                                                   std::string newPassword);
    APIResource<SetPasswordResponse, EmptyContext> setPassword(
        std::string password, std::optional<bool> revokeOtherSessions = std::nullopt);
    APIResource<VerifyEmailResponse, EmptyContext> verifyEmail(
        std::string token, std::optional<std::string> callbackURL = std::nullopt);
    APIResource<SendVerificationEmailResponse, EmptyContext> sendVerificationEmail(
        std::string email, std::optional<std::string> callbackURL = std::nullopt);
    APIResource<ChangeEmailResponse, EmptyContext> changeEmail(
        std::string newEmail, std::optional<std::string> callbackURL = std::nullopt);
    APIResource<ChangePasswordResponse, EmptyContext> changePassword(
        const ChangePasswordRequest& request);
    APIResource<UpdateUserResponse, EmptyContext> updateUser(std::optional<std::string> image,
                                                             std::optional<std::string> name);
    APIResource<DeleteUserResponse, EmptyContext> deleteUser(const DeleteUserRequest& request);
    APIResource<RequestPasswordResetResponse, EmptyContext> requestPasswordReset(
        std::string email, std::optional<std::string> redirectTo = std::nullopt);
    APIResource<std::vector<SessionData>, EmptyContext> listSessions();
    APIResource<RevokeSessionResponse, EmptyContext> revokeSession(std::string token);
    APIResource<RevokeSessionsResponse, EmptyContext> revokeSessions();
    APIResource<RevokeOtherSessionsResponse, EmptyContext> revokeOtherSessions();
    APIResource<LinkSocialResponse, EmptyContext> linkSocial(const LinkSocialRequest& request);
    APIResource<std::vector<Account>, EmptyContext> listAccounts();
    APIResource<UnlinkAccountResponse, EmptyContext> unlinkAccount(
        std::string providerId, std::optional<std::string> accountId = std::nullopt);
    APIResource<RefreshTokenResponse, EmptyContext> refreshToken(
        const RefreshTokenRequest& request);
    APIResource<GetAccessTokenResponse, EmptyContext> getAccessToken(
        const GetAccessTokenRequest& request);
    APIResource<AccountInfoResponse, EmptyContext> accountInfo(std::string accountId);

private:
    BetterAuthClient() = default;
    URL baseUrl_ = *URL::parse("http://localhost");
    std::shared_ptr<HTTPClientProtocol> httpClient_;
    std::shared_ptr<PluginRegistry> pluginRegistry_;
    std::string scheme_;
    std::mutex lazyMutex_;
    std::shared_ptr<SignIn> signIn_;
    std::shared_ptr<SignUp> signUp_;
    std::shared_ptr<SessionStore> session_;
    Environment environment_;
};

}  // namespace betterauth
