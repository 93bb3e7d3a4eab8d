/*
 * Builds the client and turns each account operation into one typed request through the shared
 * HTTP client. The construction order matters: environment and address come first, then the plugin
 * registry, the HTTP client and the session store, and plugins are installed once all of these
 * exist. Operations return the decoded reply. Those that announce a change emit their signal only
 * after the request has returned, so an exception skips it. Sign-in and sign-up live in small
 * helper objects that hold the client weakly and lock it for each call.
 */
#include "BetterAuth/BetterAuthClient.h"

#include "BetterAuth/URLRules.h"

namespace betterauth {

using velto::platform::URLComponents;

std::shared_ptr<BetterAuthClient> BetterAuthClient::make(
    const URL& baseURL, std::string scheme, std::optional<std::string> storageService,
    std::vector<std::string> cookiePrefixes, SessionOptions sessionOptions,
    std::vector<std::shared_ptr<PluginFactory>> plugins,
    std::shared_ptr<HTTPClientProtocol> httpClient, Environment environment) {
    // The constructor is private, so std::make_shared could not call it. Having a shared owner
    // from the start is also what lets weak_from_this work later.
    std::shared_ptr<BetterAuthClient> client(new BetterAuthClient());
    // Moved in first because the steps below read the keychain, clock and session configuration
    // from the client, not from the emptied parameter.
    client->environment_ = std::move(environment);
    client->scheme_ = OAuthHandler::normalizedScheme(scheme);
    client->baseUrl_ = resolveAuthBaseURL(baseURL);
    client->pluginRegistry_ = std::make_shared<PluginRegistry>(std::move(plugins));
    // A supplied HTTP client is used as it is: storageService and cookiePrefixes then have no
    // effect, and no keychain storage is created here.
    if (httpClient) {
        client->httpClient_ = std::move(httpClient);
    } else {
        auto storage = std::make_shared<KeychainStorage>(
            storageService.value_or("BetterAuth"), std::nullopt, client->environment_.keychain);
        // The cookie storage and the HTTP client get the same clock from the environment.
        auto cookies = std::make_shared<CookieStorage>(storage, std::move(cookiePrefixes),
                                                       client->environment_.clock);
        client->httpClient_ = std::make_shared<HTTPClient>(
            client->baseUrl_, client->pluginRegistry_, cookies, client->environment_.session,
            client->environment_.clock);
    }
    // The store shares the client's HTTP client, so it has to be made after either branch above
    // has set it.
    client->session_ = SessionStore::make(
        client->httpClient_, sessionOptions,
        SessionStore::Environment{client->environment_.clock, client->environment_.isOnline});
    // Plugins receive the whole client, so this comes last: an earlier call would hand them a
    // client whose session store is still null.
    client->pluginRegistry_->installPlugins(*client);
    return client;
}

// Creates the helper on first use, under the lock so that two threads cannot create two. The
// helper gets a weak pointer, since a strong one would form a cycle and keep the client alive for
// good. The reference is valid while the helper has an owner, so do not keep it across setSignIn.
BetterAuthClient::SignIn& BetterAuthClient::signIn() {
    std::lock_guard lock(lazyMutex_);
    if (!signIn_) signIn_ = std::make_shared<SignIn>(weak_from_this());
    return *signIn_;
}

// Made lazily like signIn, under the same mutex.
BetterAuthClient::SignUp& BetterAuthClient::signUp() {
    std::lock_guard lock(lazyMutex_);
    if (!signUp_) signUp_ = std::make_shared<SignUp>(weak_from_this());
    return *signUp_;
}

// Replaces the helper that signIn returns. Passing null drops the current one, and the next signIn
// call creates a default helper.
void BetterAuthClient::setSignIn(std::shared_ptr<SignIn> signIn) {
    std::lock_guard lock(lazyMutex_);
    signIn_ = std::move(signIn);
}

std::optional<HTTPCookie> BetterAuthClient::sessionCookie() const {
    return httpClient_->cookieStorage()->getSessionCookie();
}

// Joins the session cookie as name=value, so a cookie named a with value b gives "a=b". Without a
// session cookie the result is empty rather than an empty string.
std::optional<std::string> BetterAuthClient::sessionCookieString() const {
    auto cookie = sessionCookie();
    if (!cookie) return std::nullopt;
    return cookie->name() + "=" + cookie->value();
}

std::optional<std::string> BetterAuthClient::cookieString() const {
    return httpClient_->cookieStorage()->getCookieHeader();
}

CookieStorageProtocol::SessionCookieHeader BetterAuthClient::sessionCookieHeader() const {
    return httpClient_->cookieStorage()->getSessionCookieHeader();
}

// Null when the HTTP client uses another implementation of the cookie storage, which can happen
// with one supplied to make. Callers must check.
std::shared_ptr<CookieStorage> BetterAuthClient::cookieStorage() const {
    return std::dynamic_pointer_cast<CookieStorage>(httpClient_->cookieStorage());
}

APIResource<std::optional<Session>, EmptyContext> BetterAuthClient::getSession(
    std::optional<GetSessionOptions> options) {
    // Options travel in the query. Without them the plain request is used, so no query record is
    // built.
    auto reply = options ? httpClient_->requestWithQuery<std::optional<Session>, EmptyContext>(
                               BetterAuthRoute::getSession, *options)
                         : httpClient_->request<std::optional<Session>, EmptyContext>(
                               BetterAuthRoute::getSession);
    // The store is updated directly instead of through a signal. An empty payload is passed on
    // too, so the store also learns that there is no session.
    session_->updateSession(reply.data);
    return reply;
}

APIResource<SignOutResponse, EmptyContext> BetterAuthClient::signOut() {
    auto reply = httpClient_->request<SignOutResponse, EmptyContext>(BetterAuthRoute::signOut);
    // Sent only once the server has answered; if the request throws, no sign-out is announced.
    SignalBus::shared().emit(Signal::signout);
    return reply;
}

APIResource<ForgetPasswordResponse, EmptyContext> BetterAuthClient::forgetPassword(
    std::string email, std::optional<std::string> redirectTo) {
    return httpClient_->request<ForgetPasswordResponse, EmptyContext>(
        BetterAuthRoute::forgetPassword, ForgetPasswordRequest{std::move(email), redirectTo});
}

APIResource<ResetPasswordResponse, EmptyContext> BetterAuthClient::resetPassword(
    std::optional<std::string> token, std::string newPassword) {
    // The token may be absent and is handed on in that state; this method does not check it.
    return httpClient_->request<ResetPasswordResponse, EmptyContext>(
        BetterAuthRoute::resetPassword, ResetPasswordRequest{token, std::move(newPassword)});
}

APIResource<SetPasswordResponse, EmptyContext> BetterAuthClient::setPassword(
    std::string password, std::optional<bool> revokeOtherSessions) {
    return httpClient_->request<SetPasswordResponse, EmptyContext>(
        BetterAuthRoute::setPassword, SetPasswordRequest{std::move(password), revokeOtherSessions});
}

APIResource<VerifyEmailResponse, EmptyContext> BetterAuthClient::verifyEmail(
    std::string token, std::optional<std::string> callbackURL) {
    // The token and callback address go into the query, unlike most operations here, which pass a
    // request record to request.
    auto reply = httpClient_->requestWithQuery<VerifyEmailResponse, EmptyContext>(
        BetterAuthRoute::verifyEmail, VerifyEmailRequest{std::move(token), callbackURL});
    SignalBus::shared().emit(Signal::verifyEmail);
    return reply;
}

APIResource<SendVerificationEmailResponse, EmptyContext> BetterAuthClient::sendVerificationEmail(
    std::string email, std::optional<std::string> callbackURL) {
    return httpClient_->request<SendVerificationEmailResponse, EmptyContext>(
        BetterAuthRoute::sendVerificationEmail,
        SendVerificationEmailRequest{std::move(email), callbackURL});
}

APIResource<ChangeEmailResponse, EmptyContext> BetterAuthClient::changeEmail(
    std::string newEmail, std::optional<std::string> callbackURL) {
    return httpClient_->request<ChangeEmailResponse, EmptyContext>(
        BetterAuthRoute::changeEmail, ChangeEmailRequest{std::move(newEmail), callbackURL});
}

APIResource<ChangePasswordResponse, EmptyContext> BetterAuthClient::changePassword(
    const ChangePasswordRequest& request) {
    return httpClient_->request<ChangePasswordResponse, EmptyContext>(
        BetterAuthRoute::changePassword, request);
}

APIResource<UpdateUserResponse, EmptyContext> BetterAuthClient::updateUser(
    std::optional<std::string> image, std::optional<std::string> name) {
    // Both fields are optional and passed on as given, so an absent image or name stays absent in
    // the request record.
    auto reply = httpClient_->request<UpdateUserResponse, EmptyContext>(
        BetterAuthRoute::updateUser, UpdateUserRequest{image, name});
    SignalBus::shared().emit(Signal::updateUser);
    return reply;
}

APIResource<DeleteUserResponse, EmptyContext> BetterAuthClient::deleteUser(
    const DeleteUserRequest& request) {
    auto reply = httpClient_->request<DeleteUserResponse, EmptyContext>(BetterAuthRoute::deleteUser,
                                                                        request);
    // Comes after the reply, so listeners never hear of a deletion whose request threw.
    SignalBus::shared().emit(Signal::deleteUser);
    return reply;
}

APIResource<RequestPasswordResetResponse, EmptyContext> BetterAuthClient::requestPasswordReset(
    std::string email, std::optional<std::string> redirectTo) {
    return httpClient_->request<RequestPasswordResetResponse, EmptyContext>(
        BetterAuthRoute::requestPasswordReset,
        RequestPasswordResetRequest{std::move(email), redirectTo});
}

// The payload is a list, so the reply body is an array rather than an object.
APIResource<std::vector<SessionData>, EmptyContext> BetterAuthClient::listSessions() {
    return httpClient_->request<std::vector<SessionData>, EmptyContext>(
        BetterAuthRoute::listSessions);
}

APIResource<RevokeSessionResponse, EmptyContext> BetterAuthClient::revokeSession(
    std::string token) {
    return httpClient_->request<RevokeSessionResponse, EmptyContext>(
        BetterAuthRoute::revokeSession, RevokeSessionRequest{std::move(token)});
}

APIResource<RevokeSessionsResponse, EmptyContext> BetterAuthClient::revokeSessions() {
    return httpClient_->request<RevokeSessionsResponse, EmptyContext>(
        BetterAuthRoute::revokeSessions);
}

APIResource<RevokeOtherSessionsResponse, EmptyContext> BetterAuthClient::revokeOtherSessions() {
    return httpClient_->request<RevokeOtherSessionsResponse, EmptyContext>(
        BetterAuthRoute::revokeOtherSessions);
}

APIResource<LinkSocialResponse, EmptyContext> BetterAuthClient::linkSocial(
    const LinkSocialRequest& request) {
    return httpClient_->request<LinkSocialResponse, EmptyContext>(BetterAuthRoute::linkSocial,
                                                                  request);
}

APIResource<std::vector<Account>, EmptyContext> BetterAuthClient::listAccounts() {
    return httpClient_->request<std::vector<Account>, EmptyContext>(BetterAuthRoute::listAccounts);
}

APIResource<UnlinkAccountResponse, EmptyContext> BetterAuthClient::unlinkAccount(
    std::string providerId, std::optional<std::string> accountId) {
    // The account id is optional; when absent, the request names only the provider.
    return httpClient_->request<UnlinkAccountResponse, EmptyContext>(
        BetterAuthRoute::unlinkAccount, UnlinkAccountRequest{std::move(providerId), accountId});
}

APIResource<RefreshTokenResponse, EmptyContext> BetterAuthClient::refreshToken(
    const RefreshTokenRequest& request) {
    return httpClient_->request<RefreshTokenResponse, EmptyContext>(BetterAuthRoute::refreshToken,
                                                                    request);
}

APIResource<GetAccessTokenResponse, EmptyContext> BetterAuthClient::getAccessToken(
    const GetAccessTokenRequest& request) {
    return httpClient_->request<GetAccessTokenResponse, EmptyContext>(
        BetterAuthRoute::getAccessToken, request);
}

APIResource<AccountInfoResponse, EmptyContext> BetterAuthClient::accountInfo(
    std::string accountId) {
    return httpClient_->request<AccountInfoResponse, EmptyContext>(
        BetterAuthRoute::accountInfo, AccountInfoRequest{std::move(accountId)});
}

// Sign-in and sign-up.

namespace {
// Turns the weak pointer into a strong one or throws. The caller keeps the result in a local
// variable, so the client cannot be destroyed in the middle of a call, even during a long browser
// sign-in.
std::shared_ptr<BetterAuthClient> lockClient(const std::weak_ptr<BetterAuthClient>& weak) {
    auto client = weak.lock();
    if (!client) throw BetterAuthLibraryError("Client deallocated");
    return client;
}
}  // namespace

APIResource<std::optional<SignInEmailResponse>, SignInContext> BetterAuthClient::SignIn::email(
    const SignInEmailRequest& request) {
    auto c = lockClient(client);
    // The request is wrapped as a self-encoding record and sent with an explicit action,
    // signInEmail, next to the route. PluginOptional makes the payload optional, and unwrap turns
    // the reply into the plain optional type returned here.
    auto reply = c->httpClient()->request<PluginOptional<SignInEmailResponse>, SignInContext>(
        MiddlewareAction::signInEmail, BetterAuthRoute::signInEmail, AnyEncodable::record(request));
    auto result = unwrap(std::move(reply));
    // Sent whether or not the reply held a payload: the condition is that the request and unwrap
    // did not throw.
    SignalBus::shared().emit(Signal::signIn);
    return result;
}

// Works in up to two stages: the request to the server, then, if needed, a browser session whose
// cookie is stored. An exception in either stage prevents the signal, so a sign-in abandoned with
// an error in the browser is not announced.
APIResource<SignInSocialResponse, EmptyContext> BetterAuthClient::SignIn::social(
    const SignInSocialRequest& request) {
    auto c = lockClient(client);
    auto reply = c->httpClient()->request<SignInSocialResponse, EmptyContext>(
        BetterAuthRoute::signInSocial, request);
    // The browser is needed only without an identity token, and only if the server asks for a
    // redirect and gives an address that is not empty. Otherwise the first reply completes the
    // sign-in.
    if (!request.idToken && reply.data.redirect && reply.data.url && !reply.data.url->empty()) {
        OAuthHandler handler(c->oauthOptions());
        URLComponents components(c->baseUrl());
        std::string path = components.percentEncodedPath;
        // Dropping the final slash avoids a double one: "/api/auth/" and "/api/auth" both lead to
        // "/api/auth/expo-authorization-proxy", and "/" leads to "/expo-authorization-proxy".
        if (!path.empty() && path.back() == '/') path.pop_back();
        components.percentEncodedPath = path + "/expo-authorization-proxy";
        // The provider's address is passed as a query item, so the browser opens the server's
        // proxy first rather than the provider.
        components.setQueryItems(
            std::vector<velto::platform::URLQueryItem>{{"authorizationURL", *reply.data.url}});
        auto proxy = components.string();
        if (!proxy) throw BetterAuthLibraryError("Failed to create proxy URL");
        std::string scheme = OAuthHandler::callbackScheme(request.callbackURL);
        // The scheme and host of the callback address are handed over with the proxy address; a
        // callback without a host passes an empty string. The call returns the cookie text.
        std::string cookie = handler.authenticate(
            *proxy, scheme, URL::parse(*request.callbackURL)->host().value_or(""));
        // Stored under the base address before the signal goes out, so a listener that makes a
        // request at once already finds the cookie.
        c->httpClient()->cookieStorage()->storeSetCookieHeader(cookie, c->baseUrl());
    }
    SignalBus::shared().emit(Signal::signIn);
    return reply;
}

// A single request with no browser stage. The signal differs from the one for sign-in, so
// listeners can tell a new account from a returning one.
APIResource<SignUpEmailResponse, EmptyContext> BetterAuthClient::SignUp::email(
    const SignUpEmailRequest& request) {
    auto c = lockClient(client);
    auto reply = c->httpClient()->request<SignUpEmailResponse, EmptyContext>(
        BetterAuthRoute::signUpEmail, request);
    SignalBus::shared().emit(Signal::signUp);
    return reply;
}

}  // namespace betterauth
