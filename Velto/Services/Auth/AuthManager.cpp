/*
 * Keeps the application's account state in step with a BetterAuthClient session. Session changes
 * arrive in handleSessionChange, which on a sign-in prepares the API client, names the
 * crash-report user and starts a background fetch of the linked accounts, and drops these again
 * when the account goes. sessionGeneration_ tells which sign-in an answer belongs to, and
 * signInAttempt_ which sign-in call is the newest. Observers and the crash-report hook run with
 * mutex_ released, because observers read the state back through getters that lock it.
 */
#include "Velto/Services/Auth/AuthManager.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "BetterAuth/OnlineManager.h"
#include "VeltoClient/Configuration/VeltoAuthCookieMiddleware.h"
#include "runtime/Task.h"

namespace velto {

using betterauth::BetterAuthApiError;
using betterauth::BetterAuthClient;
using betterauth::BetterAuthErrorCode;

// The identifier's ending decides: "app.velto.Velto.debug" gives "velto-debug", while one with
// neither suffix, or an empty one, gives "velto".
std::string appURLScheme(std::string_view bundleIdentifier) {
    auto endsWith = [&](std::string_view suffix) {
        // The size test has to come first: with a shorter identifier the subtraction would wrap
        // round and substr would throw std::out_of_range.
        return bundleIdentifier.size() >= suffix.size() &&
               bundleIdentifier.substr(bundleIdentifier.size() - suffix.size()) == suffix;
    };
    if (endsWith(".debug")) return "velto-debug";
    if (endsWith(".nightly")) return "velto-nightly";
    return "velto";
}

namespace {
std::mutex sharedEnvironmentMutex;
std::atomic<AuthManager*> sharedManager{nullptr};
AuthManagerEnvironment& sharedEnvironment() {
    // Allocated and not deleted, so it remains usable while other statics are destroyed at exit.
    static auto* environment = new AuthManagerEnvironment();
    return *environment;
}
}  // namespace

// Has to run before the first call of shared(), which copies the environment into the manager; a
// later call does not reach a manager already made.
void AuthManager::setSharedEnvironment(AuthManagerEnvironment environment) {
    std::lock_guard lock(sharedEnvironmentMutex);
    sharedEnvironment() = std::move(environment);
}

AuthManager& AuthManager::shared() {
    static AuthManager* manager = [] {
        std::lock_guard lock(sharedEnvironmentMutex);
        auto* made = new AuthManager(sharedEnvironment());
        sharedManager.store(made);
        return made;
    }();
    return *manager;
}

// Null until shared() has finished constructing the manager; asking here does not create it.
AuthManager* AuthManager::sharedIfMade() {
    return sharedManager.load();
}

AuthManager::AuthManager(AuthManagerEnvironment environment)
    : environment_(std::move(environment)) {
    // Missing hooks get defaults, so later code calls endpoints and printLine without testing
    // them. The crash-report hook stays optional and is tested in setCrashUser.
    if (!environment_.endpoints)
        environment_.endpoints = [] { return client::VeltoAPIEndpoints::current(); };
    if (!environment_.printLine)
        environment_.printLine = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    if (environment_.startNetworkMonitor) betterauth::OnlineManager::shared().startMonitoring();

    auto baseURL = environment_.endpoints().betterAuthURL;
    std::string scheme = appURLScheme(environment_.bundleIdentifier) + "://";
    std::string service = (environment_.bundleIdentifier.empty() ? std::string("app.velto.Velto")
                                                                 : environment_.bundleIdentifier) +
                          ".auth";
    authClient_ = BetterAuthClient::make(baseURL, scheme, service,
                                         betterauth::CookieStorage::defaultCookiePrefixes(),
                                         betterauth::SessionOptions{300.0, 5.0, true, false}, {},
                                         nullptr, environment_.authEnvironment);

    std::weak_ptr<bool> alive = alive_;
    // Subscribed last, since the handler uses authClient_ and the environment's hooks, which must
    // be in place by then.
    sessionSubscription_ = authClient_->session().observeData(
        [this, alive](const std::optional<betterauth::Session>& session) {
            if (alive.lock()) handleSessionChange(session);
        });
}

AuthManager::~AuthManager() {
    *alive_ = false;
    sessionSubscription_.cancel();
    std::vector<rt::TaskHandle<void>> tasks;
    {
        std::lock_guard lock(tasksMutex_);
        tasks.swap(tasks_);
    }
    // The tasks hold a plain this, so they are joined before the members go. Both loops run
    // without tasksMutex_, which handleSignedIn takes as well. Cancelling them all first keeps one
    // join from delaying the next task's cancellation.
    for (auto& task : tasks) task.cancel();
    for (auto& task : tasks) task.join();
}

bool AuthManager::isAuthenticated() const {
    std::lock_guard lock(mutex_);
    return isAuthenticated_;
}

bool AuthManager::isLoading() const {
    std::lock_guard lock(mutex_);
    return isLoading_;
}

bool AuthManager::isInitialized() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

std::optional<AuthError> AuthManager::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::vector<betterauth::Account> AuthManager::linkedAccounts() const {
    std::lock_guard lock(mutex_);
    return linkedAccounts_;
}

std::optional<std::string> AuthManager::userName() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->user.name;
}

std::optional<std::string> AuthManager::userEmail() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->user.email;
}

std::optional<std::string> AuthManager::userImage() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->user.image;
}

std::optional<std::string> AuthManager::accountId() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->user.id;
}

// The first linked account counts as primary. This is absent after a sign-in until
// fetchLinkedAccounts has stored its answer.
std::optional<std::string> AuthManager::primaryProvider() const {
    std::lock_guard lock(mutex_);
    if (linkedAccounts_.empty()) return std::nullopt;
    return linkedAccounts_.front().provider;
}

// Ids only grow and the map is ordered by them, so notify calls observers in the order they were
// added.
rt::Subscription AuthManager::observeChanges(std::function<void()> observer) {
    std::lock_guard lock(observersMutex_);
    auto id = nextObserver_++;
    (*observers_)[id] = std::make_shared<std::function<void()>>(std::move(observer));
    std::weak_ptr<std::map<std::uint64_t, std::shared_ptr<std::function<void()>>>> weak =
        observers_;
    // The weak reference is tried before this is touched, so cancelling after the manager has been
    // destroyed does nothing.
    return rt::Subscription([this, weak, id] {
        if (auto map = weak.lock()) {
            std::lock_guard lock(observersMutex_);
            map->erase(id);
        }
    });
}

// Calls a copy of the list with the lock released, so an observer may add or cancel observers from
// inside its call. One cancelled during a round can still be called in that round.
void AuthManager::notify() {
    std::vector<std::shared_ptr<std::function<void()>>> observers;
    {
        std::lock_guard lock(observersMutex_);
        for (auto& [id, fn] : *observers_) observers.push_back(fn);
    }
    for (auto& fn : observers) (*fn)();
}

void AuthManager::setCrashUser(const std::optional<CrashReportingUser>& user) {
    if (environment_.setCrashReportingUser) environment_.setCrashReportingUser(user);
}

// Compares the incoming session with the stored one under the lock, then acts outside it. A first
// sign-in and a change of user both lead to handleSignedIn; a renewed token for the same user only
// drops the client, which authenticatedClient builds again on demand; an unchanged token just
// replaces the stored session.
void AuthManager::handleSessionChange(const std::optional<betterauth::Session>& session) {
    bool was;
    bool otherUser;
    {
        std::lock_guard lock(mutex_);
        was = isAuthenticated_;
        // Someone else signed in with no sign-out between: the former account's client, linked
        // accounts and crash-report user are not theirs. The syncs tell accounts apart by the
        // client each sign-in hands out, so it goes with the user it was for, at once.
        otherUser = was && session && session_ && session_->user.id != session->user.id;
        if (otherUser || (!session && was))
            clearAccountLocked();
        else if (session && !was)
            ++sessionGeneration_;
        // The same account signed in anew: its client goes with the old cookie.
        else if (session && session_ && session->session.token != session_->session.token)
            client_.reset();
        isAuthenticated_ = session.has_value();
        session_ = session;
    }
    // The former user is removed before handleSignedIn names the new one; the other way round
    // would erase the new user.
    if (otherUser || (!session && was)) setCrashUser(std::nullopt);
    if (session && (!was || otherUser)) handleSignedIn(*session);
    notify();
}

void AuthManager::handleSignedIn(const betterauth::Session& session) {
    setUpAPIClient();
    setCrashUser(CrashReportingUser{session.user.id, session.user.email, session.user.name});
    std::lock_guard lock(tasksMutex_);
    // Finished handles are dropped at each sign-in, so the list does not grow with every one.
    std::erase_if(tasks_, [](const rt::TaskHandle<void>& t) { return t.isFinished(); });
    // The destructor clears this flag before it takes the list under the same mutex, so no task is
    // added after it has collected those to join.
    if (!*alive_) return;
    tasks_.push_back(rt::Task::detached([this] { fetchLinkedAccounts(); }));
}

// The caller holds mutex_ and sets isAuthenticated_ and session_ itself. The new generation makes
// a fetch still under way discard its answer.
void AuthManager::clearAccountLocked() {
    client_.reset();
    linkedAccounts_.clear();
    ++sessionGeneration_;
}

// Observers hear twice: once as loading starts and once when it ends. isInitialized_ means that
// the first refresh has returned, not that a session was found.
void AuthManager::initialize() {
    {
        std::lock_guard lock(mutex_);
        isLoading_ = true;
    }
    notify();
    authClient_->session().refresh();
    {
        std::lock_guard lock(mutex_);
        isLoading_ = false;
        isInitialized_ = true;
    }
    notify();
}

// Returns the current session's client, building it if a renewed token dropped it. Either the
// session store or isAuthenticated_ is enough to go on; it throws notAuthenticated when both say
// no.
std::shared_ptr<const client::Client> AuthManager::authenticatedClient() {
    bool hasSession = authClient_->session().data().has_value();
    {
        std::lock_guard lock(mutex_);
        if (!hasSession && !isAuthenticated_) throw AuthError(AuthError::Kind::notAuthenticated);
        if (client_) return client_;
    }
    setUpAPIClient();
    std::lock_guard lock(mutex_);
    // The lock was released during the set-up, and a sign-out in that gap clears client_ again, so
    // it is tested once more.
    if (!client_) throw AuthError(AuthError::Kind::notAuthenticated);
    return client_;
}

void AuthManager::setUpAPIClient() {
    auto serverURL = environment_.endpoints().apiServerURL;
    // Weak, so that an API client still held by a running request does not keep the auth client
    // alive; once that is gone, no cookie is given.
    std::weak_ptr<betterauth::BetterAuthClient> weak = authClient_;
    // A client is handed out for one session and sends only that session's cookie: the jar is
    // shared, and a sign-in as someone else stores their cookie before the session changes
    // hands out their client, while a run may still be sending with this one. Bound to the
    // session cookie of its making (or, made before the stored cookies were read, of its first
    // request).
    struct Bound {
        std::mutex mutex;
        std::optional<std::string> sessionToken;
    };
    auto bound = std::make_shared<Bound>();
    bound->sessionToken = authClient_->sessionCookieHeader().sessionToken;
    auto middleware = std::make_shared<client::VeltoAuthCookieMiddleware>(
        [weak, bound]() -> std::optional<std::string> {
            auto auth = weak.lock();
            if (!auth) return std::nullopt;
            auto now = auth->sessionCookieHeader();
            std::lock_guard lock(bound->mutex);
            if (!bound->sessionToken) bound->sessionToken = now.sessionToken;
            // Compares optionals, so a vanished cookie fails as a changed one does: a client bound
            // to token A throws when the jar holds token B and also when it holds none.
            if (bound->sessionToken && now.sessionToken != bound->sessionToken)
                throw AuthError(AuthError::Kind::notAuthenticated);
            return now.header;
        });
    auto api = std::make_shared<const client::Client>(
        serverURL, client::Configuration{}, std::make_shared<client::URLSessionTransport>(),
        std::vector<std::shared_ptr<const client::ClientMiddleware>>{middleware});
    std::lock_guard lock(mutex_);
    client_ = std::move(api);
}

// Goes by the manager's own state first, so no cookie is handed out while signed out, even if the
// storage still has one.
std::optional<std::string> AuthManager::getCookieString() const {
    if (!isAuthenticated()) return std::nullopt;
    return authClient_->cookieString();
}

// Checks the known codes first. Anything else becomes a networkError with the recovery suggestion,
// else the server's message, else "Unknown error".
AuthError AuthManager::mapError(const BetterAuthApiError& error) {
    if (error.hasCode(BetterAuthErrorCode::invalidEmailOrPassword) ||
        error.hasCode(BetterAuthErrorCode::userNotFound) ||
        error.hasCode(BetterAuthErrorCode::credentialAccountNotFound))
        return AuthError(AuthError::Kind::invalidCredentials);
    if (error.hasCode(BetterAuthErrorCode::sessionExpired))
        return AuthError(AuthError::Kind::sessionExpired);
    if (auto suggestion = error.recoverySuggestion()) return AuthError::networkError(*suggestion);
    return AuthError::networkError(error.message.value_or("Unknown error"));
}

// Blocks until the provider's flow ends. Success does not set isAuthenticated_ here: the session
// reaches the manager through handleSessionChange.
void AuthManager::signInWithSocial(const std::string& provider) {
    // A newer sign-in replaces this one (the browser layer ends the older wait): only the newest
    // one's end clears the loading state, and a cancelled one leaves no error.
    std::uint64_t attempt;
    {
        std::lock_guard lock(mutex_);
        attempt = ++signInAttempt_;
        isLoading_ = true;
        error_.reset();
    }
    notify();
    betterauth::SignInSocialRequest request{provider};
    request.callbackURL = appURLScheme(environment_.bundleIdentifier) + "://auth-callback";
    auto end = [&](std::optional<AuthError> error) {
        {
            std::lock_guard lock(mutex_);
            // If attempt 1 is waiting when attempt 2 starts, signInAttempt_ is 2, so the end of
            // attempt 1 returns here and leaves attempt 2's loading state and error alone.
            if (attempt != signInAttempt_) return;
            error_ = std::move(error);
            isLoading_ = false;
        }
        notify();
    };
    // Each failure is recorded and then rethrown to the caller. Cancellation is caught ahead of
    // std::exception so that it is not recorded as a network error.
    try {
        authClient_->signIn().social(request);
    } catch (const rt::CancellationError&) {
        end(std::nullopt);
        throw;
    } catch (const BetterAuthApiError& e) {
        end(mapError(e));
        throw;
    } catch (const std::exception& e) {
        end(AuthError::networkError(rt::describe(e)));
        throw;
    }
    end(std::nullopt);
}

void AuthManager::signInWithApple() {
    signInWithSocial("apple");
}

void AuthManager::signOut() {
    try {
        authClient_->signOut();
    } catch (...) {
        // The local session ends whatever the server says.
    }
    if (auto cookies = authClient_->cookieStorage()) cookies->removeCookies(rt::Date());
    {
        std::lock_guard lock(mutex_);
        clearAccountLocked();
        isAuthenticated_ = false;
        session_.reset();
        error_.reset();
    }
    setCrashUser(std::nullopt);
    // Called with mutex_ released, as handleSessionChange locks it. The state is already signed
    // out by now, so a change reported from here does not clear the account a second time.
    authClient_->session().updateSession(std::nullopt);
    notify();
}

// Notes the generation before the request, which runs without the lock, and stores the answer only
// if the generation is still the same. When signed out it empties the list and makes no request.
void AuthManager::fetchLinkedAccounts() {
    std::uint64_t generation;
    bool signedIn;
    {
        std::lock_guard lock(mutex_);
        generation = sessionGeneration_;
        signedIn = isAuthenticated_;
        if (!signedIn) linkedAccounts_.clear();
    }
    if (!signedIn) {
        notify();
        return;
    }
    // An answer for a session that has ended (the person signed out, or in as someone else,
    // while it was on its way) is not the present account's.
    const auto stillCurrent = [&] {
        std::lock_guard lock(mutex_);
        return generation == sessionGeneration_;
    };
    try {
        auto accounts = authClient_->listAccounts().data;
        if (!stillCurrent()) return;
        std::string providers;
        for (const auto& a : accounts) {
            if (!providers.empty()) providers += ", ";
            providers += "\"" + a.provider + "\"";
        }
        // Two accounts give, for example, Fetched 2 linked accounts: ["github", "google"].
        environment_.printLine("📋 Fetched " + std::to_string(accounts.size()) +
                               " linked accounts: [" + providers + "]");
        std::lock_guard lock(mutex_);
        // Tested again under the lock that guards the store, because the session may have changed
        // since stillCurrent released it.
        if (generation != sessionGeneration_) return;
        linkedAccounts_ = std::move(accounts);
    } catch (const std::exception& e) {
        if (!stillCurrent()) return;
        environment_.printLine("⚠️ Failed to fetch linked accounts: " + rt::describe(e));
        std::lock_guard lock(mutex_);
        if (generation != sessionGeneration_) return;
        // A failed fetch leaves an empty list, not the former one, so primaryProvider is absent
        // until a later fetch succeeds.
        linkedAccounts_.clear();
    }
    notify();
}

bool AuthManager::handleOpenURL(const std::string& url) {
    return betterauth::OAuthHandler::handleCallback(url);
}

}  // namespace velto
