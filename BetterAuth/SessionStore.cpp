/*
 * Keeps the current session, fetches it from the server and tells observers of changes. Signals,
 * polling and focus checks all end in refresh, which runs one request at a time and asks again
 * when another call came in meanwhile. An epoch counter marks replies that have been overtaken, so
 * they are dropped. publishMutex_ puts changes and their notices in order, while mutex_ guards the
 * fields; where both are held, publishMutex_ is taken first.
 */
#include "BetterAuth/SessionStore.h"

#include "BetterAuth/OnlineManager.h"
#include "runtime/Task.h"
#include "runtime/Text.h"

namespace betterauth {

// Built on the first call and kept, so the returned reference stays valid. A signal added here
// makes new stores refresh on it.
const std::vector<Signal>& SessionStore::listenedSignals() {
    static const std::vector<Signal> signals = {Signal::signout,
                                                Signal::passkeyVerifyAuthentication,
                                                Signal::signIn,
                                                Signal::signUp,
                                                Signal::deleteUser,
                                                Signal::updateUser,
                                                Signal::verifyEmail,
                                                Signal::phoneNumberVerify,
                                                Signal::magicLinkVerify,
                                                Signal::twoFactor,
                                                Signal::emailOtpVerifyEmail};
    return signals;
}

// An empty clock or isOnline is replaced by the shared default, so later code calls both without a
// null check.
SessionStore::SessionStore(std::shared_ptr<HTTPClientProtocol> httpClient, SessionOptions options,
                           Environment environment)
    : httpClient_(std::move(httpClient)),
      options_(options),
      clock_(environment.clock ? std::move(environment.clock)
                               : velto::rt::ContinuousClock::shared()),
      isOnline_(environment.isOnline ? std::move(environment.isOnline)
                                     : [] { return OnlineManager::shared().isOnline(); }),
      logger_("app.velto.BetterAuth", "session") {}

std::shared_ptr<SessionStore> SessionStore::make(std::shared_ptr<HTTPClientProtocol> httpClient,
                                                 SessionOptions options, Environment environment) {
    // The shared pointer must own the store before polling starts, because scheduleTick relies on
    // weak_from_this, which is empty while a constructor runs.
    std::shared_ptr<SessionStore> store(
        new SessionStore(std::move(httpClient), options, std::move(environment)));
    // Held weakly, so the subscription does not keep the store alive and a late signal finds
    // nothing to refresh.
    std::weak_ptr<SessionStore> weak = store;
    store->signalSubscription_ = SignalBus::shared().listen(listenedSignals(), [weak](Signal) {
        if (auto s = weak.lock()) s->refresh();
    });
    store->startPolling();
    return store;
}

SessionStore::~SessionStore() {
    signalSubscription_.cancel();
    std::lock_guard lock(mutex_);
    polling_ = false;
    if (pollTimer_) pollTimer_->cancel();
}

// Returns a copy taken under the lock, so the caller's value does not change with later updates.
std::optional<Session> SessionStore::data() const {
    std::lock_guard lock(mutex_);
    return data_;
}

bool SessionStore::isPending() const {
    std::lock_guard lock(mutex_);
    return isPending_;
}

std::optional<BetterAuthError> SessionStore::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

velto::rt::Date SessionStore::lastSessionRequest() const {
    std::lock_guard lock(mutex_);
    return lastSessionRequest_;
}

// Calls the observer at once with the current session and again on each publish. publishMutex_ is
// held throughout, so no publish falls between registration and that first call. The subscription
// may outlive the store.
velto::rt::Subscription SessionStore::observeData(
    std::function<void(const std::optional<Session>&)> observer) {
    std::lock_guard publish(publishMutex_);
    auto fn =
        std::make_shared<std::function<void(const std::optional<Session>&)>>(std::move(observer));
    auto id = nextObserver_++;
    dataObservers_[id] = fn;
    (*fn)(data());
    std::weak_ptr<SessionStore> weak = weak_from_this();
    return velto::rt::Subscription([weak, id] {
        if (auto s = weak.lock()) {
            std::lock_guard publish(s->publishMutex_);
            s->dataObservers_.erase(id);
        }
    });
}

// Unlike observeData, this makes no first call and passes no value.
velto::rt::Subscription SessionStore::observeChanges(std::function<void()> observer) {
    std::lock_guard publish(publishMutex_);
    auto id = nextObserver_++;
    changeObservers_[id] = std::make_shared<std::function<void()>>(std::move(observer));
    std::weak_ptr<SessionStore> weak = weak_from_this();
    return velto::rt::Subscription([weak, id] {
        if (auto s = weak.lock()) {
            std::lock_guard publish(s->publishMutex_);
            s->changeObservers_.erase(id);
        }
    });
}

// Callers hold publishMutex_ and write the new value only after this returns, so observers hear of
// a change before it happens.
void SessionStore::willChange() {
    auto observers = changeObservers_;  // an observer may end its own subscription
    for (auto& [id, fn] : observers) (*fn)();
}

// Without an epoch, publish moves the counter on, so this session wins over a reply still on its
// way.
void SessionStore::updateSession(std::optional<Session> session) {
    publish(session, std::nullopt);
}

bool SessionStore::publish(const std::optional<Session>& session,
                           std::optional<std::uint64_t> epoch) {
    {
        std::lock_guard ordered(publishMutex_);
        {
            std::lock_guard lock(mutex_);
            // A request sent at epoch 4 is dropped if updateSession has since moved the counter to
            // 5: nothing is stored and no observer is called.
            if (epoch && *epoch != epoch_) return false;
            if (!epoch) ++epoch_;
        }
        willChange();
        auto observers = dataObservers_;
        // Observers get the new session as the argument, but data_ is written afterwards, so
        // data() called from one still gives the previous session.
        for (auto& [id, fn] : observers) (*fn)(session);
        std::lock_guard lock(mutex_);
        data_ = session;
    }
    // The session's token stays out of the log; the user id is private.
    if (session)
        logger_.debug("Session updated: user " + velto::rt::privateValue(session->user.id));
    else
        logger_.debug("Session updated: nil");
    return true;
}

bool SessionStore::isCurrent(std::uint64_t epoch) const {
    std::lock_guard lock(mutex_);
    return epoch == epoch_;
}

void SessionStore::setPending(bool pending) {
    std::lock_guard publish(publishMutex_);
    willChange();
    std::lock_guard lock(mutex_);
    isPending_ = pending;
}

void SessionStore::setError(std::optional<BetterAuthError> error) {
    std::lock_guard publish(publishMutex_);
    willChange();
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

// Runs the request on the calling thread and returns when no further round is due. A call made
// meanwhile returns at once and leaves the work to the running one.
void SessionStore::refresh() {
    {
        std::lock_guard lock(mutex_);
        if (isRefreshing_) {
            // Still one request at a time, but what asks now (a sign-in that has just stored its
            // cookie, a sign-out) postdates the request out: its answer would undo the change,
            // so it is set aside and the session asked for once more when it arrives.
            refreshAgain_ = true;
            ++epoch_;
            logger_.debug("Session refresh already in progress, skipping");
            return;
        }
        // Leaving here changes nothing: session, error and last request time stay as they were.
        if (!options_.refetchWhenOffline && !isOnline_()) {
            logger_.debug("Skipping refresh: offline and refetchWhenOffline is false");
            return;
        }
        isRefreshing_ = true;
    }
    setPending(true);
    for (;;) {
        std::uint64_t epoch;
        {
            std::lock_guard lock(mutex_);
            refreshAgain_ = false;
            epoch = epoch_;
            lastSessionRequest_ = clock_->wallNow();
        }
        requestSession(epoch);
        std::lock_guard ordered(publishMutex_);
        std::lock_guard lock(mutex_);
        // Two calls during one request move the epoch from 7 to 9 but set one flag, so a single
        // further request goes out, carrying 9.
        if (refreshAgain_) continue;
        // Both flags drop together, so a refresh asked for from here on sends its own request.
        willChange();
        isPending_ = false;
        isRefreshing_ = false;
        return;
    }
}

void SessionStore::requestSession(std::uint64_t epoch) {
    // Without the stored cookies, and without a session cookie of this run, the server would
    // answer "no session" for someone who has one.
    auto cookies = httpClient_->cookieStorage();
    if (cookies && !cookies->loadStoredCookies() && !cookies->getSessionCookie()) {
        logger_.error("Stored cookies cannot be read; session refresh skipped (session preserved)");
        setError(BetterAuthError::libError(
            BetterAuthLibraryError("The stored session cannot be read from the keychain")));
        return;
    }
    try {
        auto reply =
            httpClient_->request<std::optional<Session>, EmptyContext>(BetterAuthRoute::getSession);
        // A reply with no session is a success too, and clears both session and error. An
        // overtaken reply leaves the error alone.
        if (publish(reply.data, epoch)) setError(std::nullopt);
    } catch (const BetterAuthApiError& e) {
        if (!isCurrent(epoch)) return;
        // Only these two statuses clear the session; a 500, for instance, keeps it and records the
        // error.
        if (e.status == 401 || e.status == 403) {
            // The epoch may have moved since isCurrent released the lock, so publish checks it
            // again.
            if (!publish(std::nullopt, epoch)) return;
            logger_.debug("Session cleared due to auth error: " + std::to_string(*e.status));
        } else {
            logger_.error("API error during session refresh (session preserved): " +
                          e.message.value_or("unknown"));
        }
        setError(BetterAuthError::apiError(e));
    } catch (const BetterAuthLibraryError& e) {
        if (!isCurrent(epoch)) return;
        logger_.error("Library error during session refresh (session preserved): " +
                      e.message.value_or("unknown"));
        setError(BetterAuthError::libError(e));
    } catch (...) {
        if (!isCurrent(epoch)) return;
        auto error = BetterAuthError::unknownError(std::current_exception());
        logger_.error("Network error during session refresh (session preserved): " +
                      error.asUnknownError()->localizedDescription);
        setError(std::move(error));
    }
}

void SessionStore::refreshOnFocus() {
    if (!options_.refetchOnWindowFocus) {
        logger_.debug("Skipping focus refresh: refetchOnWindowFocus disabled");
        return;
    }
    double elapsed = clock_->wallNow() - lastSessionRequest();
    // With a window of 10, a focus 4 after the last request stops here and one at exactly 10 goes
    // on. Requests from polls and signals count as well.
    if (elapsed < options_.rateLimitWindow) {
        logger_.debug("Rate limiting focus refresh: " + velto::rt::text::durationText(elapsed) +
                      " < " + velto::rt::text::durationText(options_.rateLimitWindow));
        return;
    }
    if (!data()) {
        logger_.debug("Skipping focus refresh: no session");
        return;
    }
    refresh();
}

// Does nothing without a session, whereas refresh itself can find a new one.
void SessionStore::refetch() {
    if (data()) refresh();
}

void SessionStore::startPolling() {
    if (options_.refetchInterval <= 0) {
        logger_.debug("Session polling disabled (refetchInterval = 0)");
        return;
    }
    logger_.debug("Starting session polling with interval: " +
                  velto::rt::text::durationText(options_.refetchInterval));
    {
        std::lock_guard lock(mutex_);
        // Must be set before scheduleTick, which cancels its new timer when polling_ is false.
        polling_ = true;
    }
    scheduleTick();
}

void SessionStore::scheduleTick() {
    std::weak_ptr<SessionStore> weak = weak_from_this();
    auto deadline = clock_->now() + velto::rt::seconds(options_.refetchInterval);
    auto timer = clock_->schedule(deadline, [weak] {
        auto store = weak.lock();
        if (!store) return;
        {
            std::lock_guard lock(store->mutex_);
            if (!store->polling_) return;
        }
        // The next tick is booked before this one's refresh starts, so a slow request does not
        // push it back. The refresh gets its own task because it waits for the reply.
        store->scheduleTick();
        velto::rt::Task::detached([weak] {
            auto s = weak.lock();
            if (!s) return;
            if (s->data())
                s->refresh();
            else
                s->logger_.debug("Skipping poll: no session");
        });
    });
    std::lock_guard lock(mutex_);
    // stopPolling may have run after the timer was scheduled but before it was stored, and could
    // not cancel it then, so that is done here.
    if (!polling_) {
        timer->cancel();
        return;
    }
    pollTimer_ = std::move(timer);
}

void SessionStore::stopPolling() {
    {
        std::lock_guard lock(mutex_);
        polling_ = false;
        if (pollTimer_) pollTimer_->cancel();
        pollTimer_.reset();
    }
    logger_.debug("Session polling stopped");
}

// Stopping first cancels the stored timer before a new one takes its place.
void SessionStore::restartPolling() {
    stopPolling();
    startPolling();
}

}  // namespace betterauth
