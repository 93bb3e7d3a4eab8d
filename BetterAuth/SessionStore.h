#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "BetterAuth/Contexts.h"
#include "BetterAuth/Errors.h"
#include "BetterAuth/HTTPClient.h"
#include "BetterAuth/Models.h"
#include "runtime/Clock.h"
#include "runtime/Logger.h"
#include "runtime/Subscription.h"

namespace betterauth {

// The signed-in session as observable state, kept current by polling, focus refreshes and the
// account signals. One refresh at a time: a refresh that starts while one runs returns at once.
// Only an error reply of status 401 or 403 clears the session; other failures keep it and
// publish the error, as does a refresh while the stored cookies cannot be read (the server is
// then not asked). Calls block while the server answers: make them from a task.
struct SessionStoreEnvironment {
    std::shared_ptr<velto::rt::Clock> clock;  // the continuous clock when none
    std::function<bool()> isOnline;           // OnlineManager::shared() when none
};

class SessionStore : public std::enable_shared_from_this<SessionStore> {
public:
    using Environment = SessionStoreEnvironment;
    static const std::vector<Signal>& listenedSignals();

    // Subscribes to the signal bus and starts polling.
    static std::shared_ptr<SessionStore> make(std::shared_ptr<HTTPClientProtocol> httpClient,
                                              SessionOptions options, Environment environment = {});
    ~SessionStore();
    SessionStore(const SessionStore&) = delete;
    SessionStore& operator=(const SessionStore&) = delete;

    std::optional<Session> data() const;
    bool isPending() const;
    std::optional<BetterAuthError> error() const;
    velto::rt::Date lastSessionRequest() const;
    const SessionOptions& options() const { return options_; }

    // The current value at once, then every assigned value (also an equal one) before the
    // store holds it.
    velto::rt::Subscription observeData(
        std::function<void(const std::optional<Session>&)> observer);
    // Called before `data`, `isPending` or `error` changes.
    velto::rt::Subscription observeChanges(std::function<void()> observer);

    void refresh();
    void refreshOnFocus();
    void refetch();
    void updateSession(std::optional<Session> session);
    void startPolling();
    void stopPolling();
    void restartPolling();

private:
    SessionStore(std::shared_ptr<HTTPClientProtocol> httpClient, SessionOptions options,
                 Environment environment);
    void scheduleTick();
    void setPending(bool pending);
    void setError(std::optional<BetterAuthError> error);
    void willChange();
    // One session request and its outcome; an outcome no longer current (`epoch_` moved on while
    // the request was out) is dropped.
    void requestSession(std::uint64_t epoch);
    bool publish(const std::optional<Session>& session, std::optional<std::uint64_t> epoch);
    bool isCurrent(std::uint64_t epoch) const;

    std::shared_ptr<HTTPClientProtocol> httpClient_;
    SessionOptions options_;
    std::shared_ptr<velto::rt::Clock> clock_;
    std::function<bool()> isOnline_;
    velto::rt::Logger logger_;

    mutable std::mutex mutex_;
    std::optional<Session> data_;
    bool isPending_ = false;
    std::optional<BetterAuthError> error_;
    bool isRefreshing_ = false;
    // Moves whenever the session is set directly or a refresh is asked for while one is out: the
    // answer on its way then reflects an older state of the cookies than what asked.
    std::uint64_t epoch_ = 0;
    bool refreshAgain_ = false;
    velto::rt::Date lastSessionRequest_ = velto::rt::Date::fromTimeIntervalSince1970(-6.2e10);
    std::shared_ptr<velto::rt::TimerHandle> pollTimer_;
    bool polling_ = false;

    // Serialises publications, so observers see values in the order they are assigned.
    std::recursive_mutex publishMutex_;
    std::uint64_t nextObserver_ = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void(const std::optional<Session>&)>>>
        dataObservers_;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> changeObservers_;
    velto::rt::Subscription signalSubscription_;
};

}  // namespace betterauth
